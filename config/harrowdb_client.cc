#include "config/harrowdb_client.h"

#include <boost/bind/bind.hpp>
#include <exception>
#include <new>
#include <type_traits>

#include "common/uuid.h"
#include "config/config_cache.h"
#include "logging/logger.h"
#include "platform/kiv/endpoint.h"
#include "platform/kiv/pqutil.h"

namespace pb = velorn::kiv::harrowdb;

namespace quendel {

namespace {

constexpr uint32_t kSelectAllOp = 1;

template <typename OpMsg>
std::string selectBytes() {
  OpMsg op;
  op.mutable_op()->set_op_code(kSelectAllOp);
  return op.SerializeAsString();
}

// Runs one callback body; an exception must not unwind into the platform's loop.
template <typename Fn>
void guarded(const char* name, Fn&& fn) {
  // A return inside fn leaves only the lambda, so the callbacks below can drop an update early and
  // still end here. Exceptions not derived from std::exception carry no text to log and take the
  // second handler.
  try {
    fn();
  } catch (const std::exception& e) {
    daemonLog(kiv::LVL_ERROR, "harrowdb %s callback failed : %s", name, e.what());
  } catch (...) {
    daemonLog(kiv::LVL_ERROR, "harrowdb %s callback failed", name);
  }
}

// Empties the queue and deletes what it held (Queue::clear would leak the entries).
void drainConfigQueue(ConfigQueue& queue) {
  ConfigQueueEntry* entry = nullptr;
  while (queue.tryPop(entry)) delete entry;
}

// A type without an operation message: each of its updates is a SET, logged by its first line
// only.
struct NoOp {};

// The log texts of one monitored type's updates.
struct UpdateTexts {
  // The first line, once body and operation parsed.
  void (*received)(const UpdateTexts& texts, uint32_t type, const google::protobuf::Message& body,
                   const pb::UuidMsg& id, uint32_t code);
  const char* name;                  // "Received <name> msg: <body>", for receivedBody
  kiv::LibraryLogLevel detailLevel;  // of the SET and CLEAR details lines
  const char* details;               // "<details> details: (Operation SET): <body>"
  const char* clearName;             // "No old_object_body in CLEAR <clearName>"
};

void receivedBody(const UpdateTexts& texts, uint32_t, const google::protobuf::Message& body,
                  const pb::UuidMsg&, uint32_t) {
  daemonLog(kiv::LVL_DEBUG, "Received %s msg: %s", texts.name, body.ShortDebugString().c_str());
}

// A body or operation that does not parse cannot give a key; the update is dropped.
bool parseOrDrop(google::protobuf::Message& msg, const std::string& bytes, const char* what,
                 uint32_t type) {
  if (msg.ParseFromString(bytes)) return true;
  daemonLog(kiv::LVL_ERROR, "unable to parse the %s of harrowdb %s update; dropped", what,
            ObjTypeToString(type).c_str());
  return false;
}

// Turns one update into an item: SET keeps the new body, CLEAR the old one; both are keyed by
// the new body's id. Other op codes give nothing.
template <typename Body, typename Op>
void handleUpdate(const pb::MonitorUpdateMsg& update, const UpdateTexts& texts,
                  std::list<ConfigItem>& items) {
  const uint32_t type = update.object_type();
  Body body;
  if (!parseOrDrop(body, update.object_body(), "object body", type)) return;
  uint32_t code = kUpdateOpSet;
  if constexpr (!std::is_same_v<Op, NoOp>) {
    Op op;
    if (!parseOrDrop(op, update.operation(), "operation", type)) return;
    code = op.op().op_code();
  }
  const std::string key = body.id().SerializeAsString();
  texts.received(texts, type, body, body.id(), code);
  if (code == kUpdateOpClear) {
    if (update.has_old_object_body()) {
      daemonLog(texts.detailLevel, "%s details: (Operation CLEAR): %s", texts.details,
                body.ShortDebugString().c_str());
      items.emplace_back(type, key, ConfigItem::CLEAR, update.old_object_body());
    } else {
      daemonLog(kiv::LVL_ERROR, "No old_object_body in CLEAR %s", texts.clearName);
    }
  } else if (code == kUpdateOpSet) {
    if constexpr (!std::is_same_v<Op, NoOp>)
      daemonLog(texts.detailLevel, "%s details: (Operation SET): %s", texts.details,
                body.ShortDebugString().c_str());
    items.emplace_back(type, key, ConfigItem::SET, update.object_body());
  }
}

struct UpdateHandler {
  uint32_t type;
  void (*handle)(const pb::MonitorUpdateMsg&, const UpdateTexts&, std::list<ConfigItem>&);
  UpdateTexts texts;
};

const UpdateHandler kUpdateHandlers[] = {
    {OBJECT_TYPE_CONTEXT_PROFILE,
     handleUpdate<pb::ContextProfileMsg, pb::ContextProfileOpMsg>,
     {[](const UpdateTexts&, uint32_t, const google::protobuf::Message&, const pb::UuidMsg& id,
         uint32_t code) {
        daemonLog(kiv::LVL_INFO, "Received QFW ContextProfileMsg msg, ID: %s, op: %d",
                  UuidToString(UuidFromMsg(id)).c_str(), static_cast<int>(code));
      },
      nullptr, kiv::LVL_DEBUG, "QFW ContextProfileMsg msg", "ContextProfileMsg"}},
    {OBJECT_TYPE_BARRIER,
     handleUpdate<pb::BarrierMsg, NoOp>,
     {receivedBody, "BARRIER", kiv::LVL_DEBUG, nullptr, nullptr}},
    {OBJECT_TYPE_SECURITY_FEATURE_TOGGLE,
     handleUpdate<pb::SecurityFeatureToggleMsg, pb::SecurityFeatureToggleOpMsg>,
     {[](const UpdateTexts&, uint32_t type, const google::protobuf::Message& body,
         const pb::UuidMsg&, uint32_t code) {
        daemonLog(kiv::LVL_INFO, "Received Security Feature msg ID: %s, type: %d - %s, op: %d",
                  body.ShortDebugString().c_str(), static_cast<int>(type),
                  ObjTypeToString(type).c_str(), static_cast<int>(code));
      },
      nullptr, kiv::LVL_TRACE, "Security Feature msg", "Security Feature msg"}},
    {OBJECT_TYPE_LCP_L7,
     handleUpdate<pb::LcpL7Msg, NoOp>,
     {receivedBody, "LCP L7", kiv::LVL_DEBUG, nullptr, nullptr}},
};

}  // namespace

std::string ObjTypeToString(uint32_t type) {
  switch (type) {
    case OBJECT_TYPE_CONTEXT_PROFILE:
      return "CONTEXT_PROFILE";
    case OBJECT_TYPE_BARRIER:
      return "BARRIER";
    case OBJECT_TYPE_SECURITY_FEATURE_TOGGLE:
      return "SECURITY_FEATURE_TOGGLE";
    case OBJECT_TYPE_LCP_L7:
      return "LCP_L7";
    case OBJECT_TYPE_INVALID:
      return "OBJECT_TYPE_INVALID";
    default:
      return "UNKNOWN (ObjTypeToString)";
  }
}

Uuid UuidFromMsg(const pb::UuidMsg& msg) {
  Uuid id{};
  // Shifting takes the lowest byte first whatever the host's byte order. With left =
  // 0x0807060504030201, id[0] to id[7] become 01, 02 and so on up to 08; right fills id[8] to
  // id[15] the same way.
  uint64_t halves[2] = {msg.left(), msg.right()};
  for (int h = 0; h < 2; ++h)
    for (int i = 0; i < 8; ++i) id[h * 8 + i] = static_cast<unsigned char>(halves[h] >> (8 * i));
  return id;
}

HarrowdbClient::HarrowdbClient(kiv::AsioKivProvider& provider, std::shared_ptr<ConfigQueue> q)
    : queue(std::move(q)) {
  // endpoint is assigned only after both PQUtil calls return. If one throws a std::exception, the
  // error is logged, endpoint keeps its empty default and construction goes on.
  try {
    PQUtil::Init();
    std::string address = PQUtil::GetPQHostMgmtIPOnPQ();
    endpoint = "tcp://" + address + ":2480";
  } catch (const std::exception& e) {
    daemonLog(kiv::LVL_ERROR, "Capturing exception from PQUtil::Init %s\n", e.what());
  }
  daemonLog(kiv::LVL_DEBUG, "Connecting to harrowdb on host end point %s", endpoint.c_str());
  kiv::net::Endpoint ep(endpoint);
  client.reset(new kiv::harrowdb::HarrowDbClient("lumo", ep, provider, nullptr, true, true, false));
}

// The closed client goes first: its destructor waits for a callback in progress and stops
// further ones, so none can touch pendingItems while it is being destroyed.
HarrowdbClient::~HarrowdbClient() { client.reset(); }

// The order matters: the drain removes entries left from before this start, so the dispatcher does
// not take them for new changes, and callbacks and monitors are in place before StartAsync so that
// no early status or update finds them missing.
void HarrowdbClient::start() {
  daemonLog(kiv::LVL_DEBUG, "start");
  drainConfigQueue(*queue);
  registerChannelStatusCallback();
  configureMonitors();
  client->StartAsync();
  daemonLog(kiv::LVL_DEBUG, "registered monitor objects");
}

void HarrowdbClient::registerChannelStatusCallback() {
  client->SetChannelStatusCallback(
      boost::bind(&HarrowdbClient::onChannelStatus, this, boost::placeholders::_1));
}

void HarrowdbClient::configureMonitors() {
  client->SetMonitorCallbacks(
      monitorId, boost::bind(&HarrowdbClient::onObjectUpdate, this, boost::placeholders::_1),
      boost::bind(&HarrowdbClient::onTransactionEnd, this), true);
  std::list<pb::MonitorStatementMsg> statements;
  statements.push_back(makeContextProfileMonitor());
  statements.push_back(makeBarrierMonitor());
  statements.push_back(makeSecurityFeatureToggleMonitor());
  statements.push_back(makeLcpL7Monitor());
  // Kept for stop(), which passes this same list as the statements to remove.
  monitorStatements = statements;
  // The first list is added and the second removed; stop() fills them the other way round. A
  // failure is only logged, and start() still goes on to StartAsync.
  if (!client->UpdateMonitors(statements, std::list<pb::MonitorStatementMsg>(), monitorId, true))
    daemonLog(kiv::LVL_ERROR, "failed to configure monitor msg");
}

pb::MonitorStatementMsg HarrowdbClient::makeContextProfileMonitor() {
  pb::MonitorStatementMsg msg;
  msg.mutable_statement()->set_object_type(OBJECT_TYPE_CONTEXT_PROFILE);
  msg.mutable_statement()->mutable_select()->set_op(selectBytes<pb::ContextProfileOpMsg>());
  msg.set_include_existing(true);
  return msg;
}

pb::MonitorStatementMsg HarrowdbClient::makeBarrierMonitor() {
  pb::MonitorStatementMsg msg;
  msg.mutable_statement()->set_object_type(OBJECT_TYPE_BARRIER);
  msg.mutable_statement()->mutable_select()->set_op(selectBytes<pb::BarrierOpMsg>());
  msg.set_include_existing(false);
  return msg;
}

pb::MonitorStatementMsg HarrowdbClient::makeSecurityFeatureToggleMonitor() {
  pb::MonitorStatementMsg msg;
  msg.mutable_statement()->set_object_type(OBJECT_TYPE_SECURITY_FEATURE_TOGGLE);
  msg.set_include_existing(true);
  return msg;
}

pb::MonitorStatementMsg HarrowdbClient::makeLcpL7Monitor() {
  pb::MonitorStatementMsg msg;
  msg.mutable_statement()->set_object_type(OBJECT_TYPE_LCP_L7);
  msg.mutable_statement()->mutable_select()->set_op(selectBytes<pb::RuleOpMsg>());
  return msg;
}

void HarrowdbClient::onChannelStatus(bool up) {
  if (!up && channelUp) {
    // A transaction without its end is never applied: the next complete initial sync brings
    // the whole store, and until one comes what is stored stays as it is.
    if (!initialSyncDone) {
      daemonLog(kiv::LVL_WARNING,
                "harrowdb initial sync incomplete when the channel went down (%zu updates "
                "received); stored profiles are kept",
                pendingItems.size());
    } else if (!pendingItems.empty()) {
      daemonLog(kiv::LVL_WARNING,
                "harrowdb transaction cut off when the channel went down; %zu updates dropped "
                "until the next initial sync",
                pendingItems.size());
    }
    pendingItems.clear();
  }
  channelUp = up;
  if (!up) initialSyncDone = false;
  daemonLog(kiv::LVL_ERROR, "harrowdb channel status turns to %s", up ? "UP" : "DOWN");
}

void HarrowdbClient::onObjectUpdate(const pb::MonitorUpdateMsg& update) {
  guarded("update", [&] {
    const uint32_t type = update.object_type();
    if (type == OBJECT_TYPE_INVALID) {
      daemonLog(kiv::LVL_ERROR, "received INVALID type msg from HarrowDB");
      return;
    }
    const bool empty = !update.has_object_body();
    if (!initialSyncDone) {
      if (empty)
        daemonLog(kiv::LVL_INFO, "received update of object %s (empty value)",
                  ObjTypeToString(type).c_str());
      else
        daemonLog(kiv::LVL_INFO, "received update of object %s", ObjTypeToString(type).c_str());
    } else {
      if (empty)
        daemonLog(kiv::LVL_INFO, "received delta update of object %s (empty value)",
                  ObjTypeToString(type).c_str());
      else
        daemonLog(kiv::LVL_INFO, "received delta update of object %s",
                  ObjTypeToString(type).c_str());
    }
    if (empty) return;
    for (const UpdateHandler& h : kUpdateHandlers) {
      if (h.type == type) {
        h.handle(update, h.texts, pendingItems);
        break;
      }
    }
  });
}


void HarrowdbClient::onTransactionEnd() {
  guarded("transaction end", [&] {
    // The closed client delivers the connection's whole initial sync as its first transaction,
    // and ends it only once it is complete.
    const bool initialSync = channelUp && !initialSyncDone;
    daemonLog(kiv::LVL_DEBUG, "transaction end");
    ConfigQueueEntry* entry = nullptr;
    try {
      entry = new ConfigQueueEntry();
      entry->command = ConfigQueueEntry::APPLY;
      entry->items = pendingItems;
      entry->initialSync = initialSync;
    } catch (const std::bad_alloc&) {
      delete entry;
      return;
    }
    if (!queue->push(entry)) {
      delete entry;
      return;
    }
    // Only once queued: items that stay pending go with the next transaction, which then still
    // counts as the sync (its own changes come after the store's and are applied in order).
    if (initialSync) initialSyncDone = true;
    pendingItems.clear();
  });
}

void HarrowdbClient::queryLcpL7Generation() {
  std::list<pb::ObjectRequestMsg> requests;
  pb::ObjectRequestMsg request;
  request.set_object_type(OBJECT_TYPE_LCP_L7);
  requests.push_back(request);
  client->GetObjects(requests,
                     boost::bind(&HarrowdbClient::onLcpL7GenerationReply, this,
                                 boost::placeholders::_1, boost::placeholders::_2),
                     0);
}

void HarrowdbClient::onLcpL7GenerationReply(const std::list<pb::TypedObjectMsg>& objects,
                                            const kiv::rpc::Status& status) {
  guarded("generation reply", [&] {
    // Each early return from here on leaves the cache's generation and its dirty flag as they
    // were. The request names no id, so the count test below turns away several objects as well as
    // none.
    if (status.code != 0) {
      daemonLog(kiv::LVL_WARNING, "Get Lcp_L7 generation number failed.");
      return;
    }
    if (objects.size() != 1) {
      daemonLog(kiv::LVL_WARNING, "Lcp_L7 generation number msg empty.");
      return;
    }
    pb::LcpL7Msg msg;
    if (!msg.ParseFromString(objects.front().object())) {
      daemonLog(kiv::LVL_ERROR, "unable to parse the harrowdb LCP_L7 object; generation unchanged");
      return;
    }
    if (!msg.has_generation()) return;
    daemonLog(kiv::LVL_DEBUG, "First boot, get Lcp_L7 generation number %lu",
              static_cast<unsigned long>(msg.generation()));
    ConfigCache* cache = ConfigCache::GetInstance();
    cache->UpdateGenerationNumber(msg.generation());
    cache->dirty = true;
  });
}

void HarrowdbClient::stop() {
  daemonLog(kiv::LVL_DEBUG, "stop");
  // Monitors are removed before the drain; in the opposite order, changes arriving in between
  // would be queued again behind it. The client itself stays alive until the destructor.
  client->UpdateMonitors(std::list<pb::MonitorStatementMsg>(), monitorStatements, monitorId, true);
  drainConfigQueue(*queue);
  daemonLog(kiv::LVL_DEBUG, "unregistered monitor objects");
}

}  // namespace quendel
