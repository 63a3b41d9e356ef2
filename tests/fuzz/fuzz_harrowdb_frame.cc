// Stream bytes from the database: framing, the wire message, then every delivered update
// through the database client and the dispatcher, as the daemon would meet them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "config/cfg_dispatcher.h"
#include "config/harrowdb_client.h"
#include "logging/logger.h"
#include "platform/harrowdb/frame.h"

namespace {

// Drops its lines, so the high levels set below make log calls format their arguments without
// flooding the fuzzer's output.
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
    client->onChannelStatus(true);
  }
  // Declared ahead of the client, which gets it in its constructor: members are built in this
  // order and destroyed in reverse.
  kiv::AsioKivProvider provider{kiv::AsioKivProvider::Options{}, ""};
  std::shared_ptr<quendel::ConfigQueue> queue;
  std::shared_ptr<quendel::HarrowdbClient> client;
  std::unique_ptr<quendel::CfgMsgDispatcher> dispatcher;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and kept for the whole process, so state in the client and dispatcher
  // carries over from one input to the next.
  static Harness* h = new Harness;
  // New for each input, so an unfinished frame at the end of one input cannot join the bytes of
  // the next.
  kiv::harrowdb::FrameDecoder decoder(1 << 16);
  // Feed in two pieces so that partial frames are exercised.
  size_t half = size / 2;
  std::string body;
  for (int piece = 0; piece < 2; ++piece) {
    if (piece == 0)
      decoder.feed(reinterpret_cast<const char*>(data), half);
    else
      decoder.feed(reinterpret_cast<const char*>(data) + half, size - half);
    for (;;) {
      auto r = decoder.next(&body);
      if (r != kiv::harrowdb::FrameDecoder::Result::kFrame) break;
      velorn::kiv::harrowdb::WireMsg msg;
      // Skips this frame only; the frames behind it in the decoder are still read.
      if (!kiv::harrowdb::parseWireMsg(body, &msg) || !msg.has_transaction()) continue;
      for (const auto& u : msg.transaction().update()) h->client->onObjectUpdate(u);
      h->client->onTransactionEnd();
      quendel::ConfigQueueEntry* entry = nullptr;
      while (h->queue->tryPop(entry)) {
        // tryPop hands out a raw pointer, and this frees the entry once it is dispatched.
        std::unique_ptr<quendel::ConfigQueueEntry> owned(entry);
        h->dispatcher->processConfigUpdate(*owned);
      }
    }
  }
  return 0;
}
