// Object bodies, old bodies and operations of every monitored type through the database
// client's handlers and the dispatcher. Input: byte 0 picks the type, byte 1 the op code,
// byte 2 splits the rest into object body and old body (0xff: no old body).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "config/cfg_dispatcher.h"
#include "config/harrowdb_client.h"
#include "logging/logger.h"

namespace {

void quiet(int, const char*) {}

struct Harness {
  Harness() {
    kiv::setLogSink(&quiet);
    daemonLogLevel = 6;
    kiv::Logger::logLevel = 6;
    setenv("PQUTIL_MGMT_IP", "127.0.0.1", 1);
    queue = std::make_shared<quendel::ConfigQueue>();
    client = std::make_shared<quendel::HarrowdbClient>(provider, queue);
    dispatcher = std::make_unique<quendel::CfgMsgDispatcher>(queue, nullptr);
  }
  kiv::AsioKivProvider provider{kiv::AsioKivProvider::Options{}, ""};
  std::shared_ptr<quendel::ConfigQueue> queue;
  std::shared_ptr<quendel::HarrowdbClient> client;
  std::unique_ptr<quendel::CfgMsgDispatcher> dispatcher;
};

const uint32_t kTypes[] = {0, 110, 129, 195, 251, 77};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* h = new Harness;
  if (size < 3) return 0;
  velorn::kiv::harrowdb::MonitorUpdateMsg update;
  update.set_object_type(kTypes[data[0] % 6]);
  velorn::kiv::harrowdb::ContextProfileOpMsg op;
  op.mutable_op()->set_op_code(data[1] & 0x80 ? data[1] : 7 + (data[1] & 1));
  update.set_operation(op.SerializeAsString());
  const char* rest = reinterpret_cast<const char*>(data) + 3;
  size_t restLen = size - 3;
  if (data[2] == 0xff) {
    update.set_object_body(rest, restLen);
  } else {
    size_t split = restLen * data[2] / 255;
    update.set_object_body(rest, split);
    update.set_old_object_body(rest + split, restLen - split);
  }
  h->client->initialSyncDone = data[1] & 0x40;
  h->client->onObjectUpdate(update);
  h->client->onTransactionEnd();
  quendel::ConfigQueueEntry* entry = nullptr;
  while (h->queue->tryPop(entry)) {
    std::unique_ptr<quendel::ConfigQueueEntry> owned(entry);
    h->dispatcher->processConfigUpdate(*owned);
  }
  return 0;
}
