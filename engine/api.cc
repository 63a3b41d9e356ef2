// The extern "C" entry points: argument checks and error codes around the engine objects.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "engine/bundle.h"
#include "engine/engine.h"
#include "engine/error.h"
#include "engine/nrdpi.h"
#include "engine/proto/dissector.h"
#include "engine/worker.h"

using namespace kiv::engine;

namespace {

const char kEngineVersion[] = "nrdpi engine 1.0.0";
const char kBundleVersion[] = "nrdpi bundle 1.0.0 (built-in)";
// The largest frame a capture can hold; the IP length fields bound what is decoded.
constexpr uint32_t kMaxPacket = 262144;

// Any time of day is taken (the worker's clock normalises it); only a missing one is refused.
bool validTime(const struct timeval* tv) { return tv != nullptr; }

}  // namespace

extern "C" {

// Returns null on failure, with the reason left as an error code; the parser's text in `why` is
// not passed on. The caller owns the engine and ends it with nrdpi_engine_destroy.
nrdpi_engine_t* nrdpi_engine_create(const char* config) {
  EngineConfig cfg;
  std::string why;
  if (!parseEngineConfig(config, &cfg, &why)) return failNull<nrdpi_engine_t>(NRDPI_ERR_CONFIG);
  nrdpi_engine* e = new (std::nothrow) nrdpi_engine(cfg);
  if (e == nullptr) return failNull<nrdpi_engine_t>(NRDPI_ERR_NO_MEMORY);
  return e;
}

// Workers go first because their destruction locks the engine's mutex and updates its worker
// table; the engine goes last. The lifecycle lock is not held here, since nrdpi_worker_destroy
// takes it and a std::mutex cannot be locked twice by one thread. Worker and bundle handles the
// caller still holds are invalid afterwards.
int nrdpi_engine_destroy(nrdpi_engine_t* engine) {
  if (engine == nullptr) return fail(NRDPI_ERR_INVALID_ARG);
  for (int i = 0; i < engine->config.nbWorkers; ++i) {
    if (engine->workers[i] != nullptr) nrdpi_worker_destroy(engine->workers[i]);
  }
  nrdpi_bundle* b = engine->bundle.exchange(nullptr);
  delete b;
  delete engine;
  return NRDPI_OK;
}

int nrdpi_classification_cache_reset(nrdpi_engine_t* engine) {
  // Nothing is learned across flows; there is no cache to clear.
  if (engine == nullptr) return fail(NRDPI_ERR_INVALID_ARG);
  return NRDPI_OK;
}

// An engine has at most one bundle: a second create fails with NRDPI_ERR_STATE until the first is
// destroyed. The lock makes the check and the store one step, so two callers cannot both find the
// place empty.
nrdpi_bundle_t* nrdpi_bundle_create_from_file(nrdpi_engine_t* engine, const char* path) {
  if (engine == nullptr) return failNull<nrdpi_bundle_t>(NRDPI_ERR_INVALID_ARG);
  // Only the built-in bundle exists.
  if (path != nullptr) return failNull<nrdpi_bundle_t>(NRDPI_ERR_INVALID_ARG);
  std::lock_guard<std::mutex> lock(engine->lifecycle);
  if (engine->currentBundle() != nullptr) return failNull<nrdpi_bundle_t>(NRDPI_ERR_STATE);
  nrdpi_bundle* b = new (std::nothrow) nrdpi_bundle(engine);
  if (b == nullptr) return failNull<nrdpi_bundle_t>(NRDPI_ERR_NO_MEMORY);
  engine->addMemory(sizeof(*b));
  // Stored last and with release order, so a thread that loads the pointer with acquire order sees
  // a fully built bundle.
  engine->bundle.store(b, std::memory_order_release);
  return b;
}

int nrdpi_bundle_signature_enable_all(nrdpi_bundle_t* bundle) {
  if (bundle == nullptr) return fail(NRDPI_ERR_INVALID_ARG);
  bundle->signaturesEnabled.store(true, std::memory_order_release);
  return NRDPI_OK;
}

int nrdpi_bundle_activate(nrdpi_bundle_t* bundle) {
  if (bundle == nullptr) return fail(NRDPI_ERR_INVALID_ARG);
  bundle->activated.store(true, std::memory_order_release);
  return NRDPI_OK;
}

int nrdpi_bundle_gen_attr_register(nrdpi_bundle_t* bundle, const char* attr_name) {
  if (bundle == nullptr) return fail(NRDPI_ERR_INVALID_ARG);
  return bundle->registerGeneralAttribute(attr_name);
}

int nrdpi_bundle_attr_register(nrdpi_bundle_t* bundle, const char* proto_name,
                               const char* attr_name) {
  if (bundle == nullptr) return fail(NRDPI_ERR_INVALID_ARG);
  return bundle->registerAttribute(proto_name, attr_name);
}

int nrdpi_bundle_tune_set(nrdpi_bundle_t* bundle, const char* proto_name, const char* tune_name,
                          int value) {
  if (bundle == nullptr) return fail(NRDPI_ERR_INVALID_ARG);
  return bundle->setTune(proto_name, tune_name, value);
}

// Takes back the memory count added at creation and frees the bundle, after which a new one can be
// created.
int nrdpi_bundle_destroy(nrdpi_bundle_t* bundle) {
  if (bundle == nullptr) return fail(NRDPI_ERR_INVALID_ARG);
  nrdpi_engine* e = bundle->engine;
  {
    std::lock_guard<std::mutex> lock(e->lifecycle);
    nrdpi_bundle* expected = bundle;
    // Clears the engine's pointer only if it still names this bundle, so a different current
    // bundle would stay in place.
    e->bundle.compare_exchange_strong(expected, nullptr);
  }
  e->releaseMemory(sizeof(*bundle));
  delete bundle;
  return NRDPI_OK;
}

// Takes the lowest free slot: with four slots and 0 and 2 in use, the new worker gets 1. When all
// are taken the result is null with NRDPI_ERR_LIMIT. The lock keeps two callers from choosing the
// same slot.
nrdpi_worker_t* nrdpi_worker_create(nrdpi_engine_t* engine) {
  if (engine == nullptr) return failNull<nrdpi_worker_t>(NRDPI_ERR_INVALID_ARG);
  std::lock_guard<std::mutex> lock(engine->lifecycle);
  int slot = -1;
  for (int i = 0; i < engine->config.nbWorkers && slot < 0; ++i)
    if (engine->workers[i] == nullptr) slot = i;
  if (slot < 0) return failNull<nrdpi_worker_t>(NRDPI_ERR_LIMIT);
  nrdpi_worker* w = new (std::nothrow) nrdpi_worker(engine, slot);
  if (w == nullptr) return failNull<nrdpi_worker_t>(NRDPI_ERR_NO_MEMORY);
  // The worker is not yet in the table or the count, so deleting it is all the undoing needed.
  if (!w->init()) {
    delete w;
    return failNull<nrdpi_worker_t>(NRDPI_ERR_NO_MEMORY);
  }
  engine->workers[slot] = w;
  engine->workerCount.fetch_add(1, std::memory_order_relaxed);
  return w;
}

// The slot is emptied under the lock before the worker is freed, so the table does not keep a
// dangling pointer and nrdpi_worker_create can reuse the place. The handle is invalid once this
// returns.
int nrdpi_worker_destroy(nrdpi_worker_t* worker) {
  if (worker == nullptr) return fail(NRDPI_ERR_INVALID_ARG);
  nrdpi_engine* e = worker->engine;
  {
    std::lock_guard<std::mutex> lock(e->lifecycle);
    if (e->workers[worker->slot] == worker) e->workers[worker->slot] = nullptr;
    e->workerCount.fetch_sub(1, std::memory_order_relaxed);
  }
  worker->releaseAll();
  delete worker;
  return NRDPI_OK;
}

// Accepts 1 to 262144 bytes, packet PDUs only, and Ethernet or IP link types. Whatever is wrong,
// the caller gets the same NRDPI_ERR_INVALID_ARG and the worker is left untouched.
int nrdpi_worker_pdu_set(nrdpi_worker_t* worker, const void* data, uint32_t length,
                         const struct timeval* now, int pdu_type, int link_type,
                         uint32_t flow_hash) {
  if (worker == nullptr || data == nullptr || length == 0 || length > kMaxPacket || !validTime(now) ||
      pdu_type != NRDPI_PDU_PACKET ||
      (link_type != NRDPI_LINK_ETHERNET && link_type != NRDPI_LINK_IP))
    return fail(NRDPI_ERR_INVALID_ARG);
  return worker->pduSet(static_cast<const uint8_t*>(data), length, now, link_type, flow_hash);
}

int nrdpi_worker_process(nrdpi_worker_t* worker, void* reserved, nrdpi_result_t** result) {
  (void)reserved;
  if (worker == nullptr || result == nullptr) return fail(NRDPI_ERR_INVALID_ARG);
  return worker->process(result);
}

int nrdpi_flow_expire_next(nrdpi_worker_t* worker, const struct timeval* now,
                           nrdpi_result_t** result) {
  if (worker == nullptr || result == nullptr || !validTime(now))
    return fail(NRDPI_ERR_INVALID_ARG);
  return worker->expireNext(now, result);
}

int nrdpi_worker_pdu_ntuple_get_proto(nrdpi_worker_t* worker, int layer) {
  if (worker == nullptr) return fail(NRDPI_ERR_INVALID_ARG);
  return worker->layerProto(layer);
}

const uint8_t* nrdpi_worker_pdu_ntuple_get_header(nrdpi_worker_t* worker, int layer) {
  if (worker == nullptr) return failNull<const uint8_t>(NRDPI_ERR_INVALID_ARG);
  return worker->layerHeader(layer);
}

// Writes the path as dotted protocol names, using the number for an id without a name: two unnamed
// ids 5 and 9 give "5.9" and the result 3. The result is the length without the NUL. A path that
// does not fit is cut, not refused, and the buffer stays terminated.
int nrdpi_worker_data_path_to_buffer(nrdpi_worker_t* worker, nrdpi_bundle_t* bundle,
                                     char* buffer, size_t size, const nrdpi_path_t* path) {
  (void)worker;
  (void)bundle;
  if (buffer == nullptr || size == 0 || path == nullptr) return fail(NRDPI_ERR_INVALID_ARG);
  size_t used = 0;
  buffer[0] = '\0';
  // Limits the count to the maximum path length, so a larger value cannot lead the loop past the
  // ids array.
  uint32_t count = path->count < NRDPI_PATH_MAX ? path->count : NRDPI_PATH_MAX;
  for (uint32_t i = 0; i < count; ++i) {
    char piece[32];
    const char* name = proto::protoName(path->ids[i]);
    int n = name ? std::snprintf(piece, sizeof(piece), "%s%s", i ? "." : "", name)
                 : std::snprintf(piece, sizeof(piece), "%s%u", i ? "." : "", path->ids[i]);
    if (n < 0) break;
    // snprintf returns the length it wanted to write, which can exceed the piece; at most the 31
    // characters really there are copied.
    size_t len = size_t(n) < sizeof(piece) ? size_t(n) : sizeof(piece) - 1;
    // `used` stays at or below size - 1, so the subtraction cannot wrap. With size 8, 5 characters
    // written and a piece of 5, len becomes 8 - 1 - 5 = 2, leaving the last byte for the NUL.
    if (used + len >= size) len = size - 1 - used;
    std::memcpy(buffer + used, piece, len);
    used += len;
    buffer[used] = '\0';
    if (used + 1 >= size) break;
  }
  return static_cast<int>(used);
}

// The pointer leads into the result itself, so it must not be used after the result is gone.
const uint16_t* nrdpi_result_flags_get(nrdpi_result_t* result) {
  if (result == nullptr) return failNull<const uint16_t>(NRDPI_ERR_INVALID_ARG);
  return &result->flags;
}

const nrdpi_path_t* nrdpi_result_path_get(nrdpi_result_t* result) {
  if (result == nullptr) return failNull<const nrdpi_path_t>(NRDPI_ERR_INVALID_ARG);
  return &result->path;
}

nrdpi_flow_t* nrdpi_result_flow_get(nrdpi_result_t* result) {
  if (result == nullptr) return failNull<nrdpi_flow_t>(NRDPI_ERR_INVALID_ARG);
  return result->flow;
}

// Steps through the attributes with a cursor kept in the result: 0 delivers one, 1 means none are
// left and the outputs are unchanged. The cursor is not rewound here, so a second pass over the
// same result yields nothing. `value` points at the attribute's data without copying it.
int nrdpi_result_attr_getnext(nrdpi_result_t* result, uint32_t* proto_id, int* attr_id,
                              const void** value, int* length, int* flags) {
  if (result == nullptr || proto_id == nullptr || attr_id == nullptr || value == nullptr ||
      length == nullptr || flags == nullptr)
    return fail(NRDPI_ERR_INVALID_ARG);
  if (result->attrNext >= result->attrCount) return 1;
  const proto::Attr& a = result->attrs[result->attrNext++];
  *proto_id = a.protoId;
  *attr_id = a.attrId;
  *value = a.value;
  *length = static_cast<int>(a.length);
  *flags = static_cast<int>(a.flags);
  return 0;
}

// Zero for a null flow comes with NRDPI_ERR_INVALID_ARG recorded, which is how a caller can tell
// the failure.
uint64_t nrdpi_flow_id_get(const nrdpi_flow_t* flow) {
  if (flow == nullptr) {
    fail(NRDPI_ERR_INVALID_ARG);
    return 0;
  }
  return flow->id;
}

// Gives the engine's current bundle at the time of the call; the flow itself is not asked which
// bundle it started under.
nrdpi_bundle_t* nrdpi_flow_bundle_get(const nrdpi_flow_t* flow) {
  if (flow == nullptr || flow->worker == nullptr) return failNull<nrdpi_bundle_t>(NRDPI_ERR_INVALID_ARG);
  return flow->worker->engine->currentBundle();
}

// A null engine reads as 0 here and in the other counters below, without an error being recorded.
uint64_t nrdpi_engine_malloc_get_size(nrdpi_engine_t* engine) {
  return engine ? engine->memNow.load(std::memory_order_relaxed) : 0;
}

uint64_t nrdpi_engine_malloc_get_total_size(nrdpi_engine_t* engine) {
  return engine ? engine->memTotal.load(std::memory_order_relaxed) : 0;
}

uint64_t nrdpi_engine_flow_table_allocated_get_count(nrdpi_engine_t* engine) {
  return engine ? engine->sum(&WorkerCounters::flowsInUse) : 0;
}

// Pools 1 to 4 are per-worker counters added up and narrowed to 32 bits; pool 5 is the number of
// live workers. An unknown pool number gives 0, the same as an empty pool.
uint32_t nrdpi_engine_pool_get_used(nrdpi_engine_t* engine, int pool) {
  if (engine == nullptr) return 0;
  switch (pool) {
    case 1: return static_cast<uint32_t>(engine->sum(&WorkerCounters::flowsInUse));
    case 2: return static_cast<uint32_t>(engine->sum(&WorkerCounters::l7Flows));
    case 3: return static_cast<uint32_t>(engine->sum(&WorkerCounters::closedFlows));
    case 4: return static_cast<uint32_t>(engine->sum(&WorkerCounters::pendingResults));
    case 5: return engine->workerCount.load(std::memory_order_relaxed);
    default: return 0;
  }
}

// The string is a constant of this library and must not be freed; the engine is only checked for
// null.
const char* nrdpi_engine_version_get_string(nrdpi_engine_t* engine) {
  return engine ? kEngineVersion : nullptr;
}

const char* nrdpi_bundle_version_get_string(nrdpi_bundle_t* bundle) {
  return bundle ? kBundleVersion : nullptr;
}

// Read this straight after a call that reported failure: the entry points here do not reset the
// code when they succeed.
int nrdpi_error_get(void) { return lastError(); }

// The bundle is ignored, so error text is available even when no bundle could be created.
const char* nrdpi_error_get_string(nrdpi_bundle_t* bundle, int code) {
  (void)bundle;
  return errorText(code);
}

}  // extern "C"
