// Six workers classify at once while a seventh thread reads statistics and versions and
// registers attributes and tunings: the interface's concurrency contract (run under TSan too).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/nrdpi.h"
#include "engine_test_packets.h"

using namespace enginetest;

namespace {

// One HTTP and one DNS conversation per client port, so every worker has flows to classify.
std::vector<std::vector<uint8_t>> conversation(int worker) {
  std::vector<std::vector<uint8_t>> frames;
  for (int c = 0; c < 50; ++c) {
    // Worker i gets clients 10.1.i.1 to 10.1.i.50, so no two workers ever share a flow.
    Endpoint cl{"10.1." + std::to_string(worker) + "." + std::to_string(c + 1), 40000};
    Endpoint http{"192.0.2.80", 80};
    FrameSpec s;
    s.src = cl;
    s.dst = http;
    s.tcpFlags = 0x02;
    s.seq = 1;
    frames.push_back(frame(s));
    s.src = http;
    s.dst = cl;
    s.tcpFlags = 0x12;
    s.seq = 900;
    frames.push_back(frame(s));
    s.src = cl;
    s.dst = http;
    s.tcpFlags = 0x18;
    s.seq = 2;
    s.payload = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
    frames.push_back(frame(s));
    s.payload.clear();
    s.tcpFlags = 0x11;
    // The request is 28 bytes long and began at sequence 2, so the FIN sits at 30, directly after
    // it.
    s.seq = 2 + 28;
    frames.push_back(frame(s));
    FrameSpec d;
    d.src = {cl.ip, 53000};
    d.dst = {"192.0.2.53", 53};
    d.l4 = 17;
    // The length is passed explicitly because the message contains NUL bytes; built from the bare
    // literal, the string would end at the first one.
    d.payload = std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                            "\x03www\x04test\x00\x00\x01\x00\x01",
                            12 + 15);
    frames.push_back(frame(d));
  }
  return frames;
}

TEST(EngineThreads, SixWorkersWhileStatisticsAreRead) {
  nrdpi_engine_t* engine = nrdpi_engine_create(
      "fm_flow_table_alloc_mode=1;injection_mode=packet;nb_workers=6;nb_flows=600;");
  ASSERT_NE(engine, nullptr);
  nrdpi_bundle_t* bundle = nrdpi_bundle_create_from_file(engine, nullptr);
  ASSERT_NE(bundle, nullptr);
  ASSERT_EQ(nrdpi_bundle_signature_enable_all(bundle), 0);
  ASSERT_EQ(nrdpi_bundle_activate(bundle), 0);

  // Set to the full count before any thread starts. Every way out of a worker must decrement it,
  // the failed create included, or the reading loop below never ends.
  std::atomic<int> running{6};
  std::atomic<uint64_t> classified{0}, results{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 6; ++i) {
    workers.emplace_back([&, i] {
      nrdpi_worker_t* w = nrdpi_worker_create(engine);
      if (w == nullptr) {
        running--;
        return;
      }
      auto frames = conversation(i);
      for (int round = 0; round < 100; ++round) {
        for (size_t k = 0; k < frames.size(); ++k) {
          // Ten consecutive frames share a timestamp. A round spans offsets 0 to 24 and the next
          // one starts 1000 later, so a worker's clock never runs backwards.
          struct timeval tv = at(1000 + round * 1000 + long(k / 10));
          if (nrdpi_worker_pdu_set(w, frames[k].data(), uint32_t(frames[k].size()), &tv, 1, 2,
                                   uint32_t(k)) != 0)
            continue;
          nrdpi_result_t* r = nullptr;
          int rc;
          // A return of 1 means another result is waiting for the same frame; 0 or a negative
          // value moves on to the next frame.
          while ((rc = nrdpi_worker_process(w, nullptr, &r)) >= 0) {
            if (r != nullptr) {
              results++;
              const nrdpi_path_t* p = nrdpi_result_path_get(r);
              const uint16_t* f = nrdpi_result_flags_get(r);
              if (p && f && (*f & NRDPI_FLAG_CLASSIFIED) && p->count >= 4) classified++;
              uint32_t proto;
              int attr, len, flags;
              const void* value;
              while (nrdpi_result_attr_getnext(r, &proto, &attr, &value, &len, &flags) == 0) {
              }
            }
            if (rc != 1) break;
          }
          for (int e = 0; e < 100; ++e)
            if (nrdpi_flow_expire_next(w, &tv, &r) != 0) break;
        }
      }
      // Destroying before decrementing keeps the main thread reading while workers are torn down,
      // not only while they classify.
      nrdpi_worker_destroy(w);
      running--;
    });
  }

  const char* const attrs[][2] = {{"http", "method"}, {"dns", "query"}, {"dns", "header_raw"},
                                  {"ssl", "protocol_version"}, {"smb", "version"}};
  uint64_t reads = 0;
  while (running.load() > 0) {
    uint32_t pools = 0;
    for (int p = 1; p <= 5; ++p) pools += nrdpi_engine_pool_get_used(engine, p);
    (void)pools;
    EXPECT_LE(nrdpi_engine_flow_table_allocated_get_count(engine), 6u * 600u);
    EXPECT_GT(nrdpi_engine_malloc_get_size(engine), 0u);
    nrdpi_engine_malloc_get_total_size(engine);
    EXPECT_NE(nrdpi_engine_version_get_string(engine), nullptr);
    EXPECT_NE(nrdpi_bundle_version_get_string(bundle), nullptr);
    // The five pairs come round again and again on a bundle already in use, so registering an
    // attribute that is already registered has to return 0 as well.
    const auto& a = attrs[reads % 5];
    EXPECT_EQ(nrdpi_bundle_attr_register(bundle, a[0], a[1]), 0);
    EXPECT_EQ(nrdpi_bundle_tune_set(bundle, "http", "max_header_size", int(reads % 1000)), 0);
    ++reads;
    std::this_thread::yield();
  }
  for (auto& t : workers) t.join();
  EXPECT_GT(reads, 0u);
  // Each of the 100 rounds sends 250 frames (50 clients, 5 frames each), so this asks for at least
  // one result per frame on average. A worker that could not be created leaves 25000 results
  // missing and fails here.
  EXPECT_GE(results.load(), 6u * 100u * 250u);
  EXPECT_GT(classified.load(), 0u);
  // Checked after the join, when every worker is destroyed but the engine still exists: no flow
  // may remain accounted to it.
  EXPECT_EQ(nrdpi_engine_pool_get_used(engine, 5), 0u);
  EXPECT_EQ(nrdpi_engine_flow_table_allocated_get_count(engine), 0u);
  nrdpi_bundle_destroy(bundle);
  nrdpi_engine_destroy(engine);
}

}  // namespace
