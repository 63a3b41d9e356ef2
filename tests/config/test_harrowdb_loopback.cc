// The database client, the dispatcher and the cache against the simulator on loopback:
// initial synchronisation, pushed profiles reaching the active trie, clears, reconnection,
// the generation query, and malformed input that must not stop the client.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "config/cfg_dispatcher.h"
#include "config/config_cache.h"
#include "config/harrowdb_client.h"
#include "platform/harrowdb/sim_server.h"
#include "support/log_capture.h"

namespace {

using quendel::CfgMsgDispatcher;
using quendel::ConfigQueue;
using quendel::HarrowdbClient;

// Looks the name up in the trie that is active at this moment and turns each id back into its
// value number, stored little-endian in bytes 8 to 11. Number 300 (0x12c) sits there as 2c 01 00
// 00.
std::set<uint32_t> match(const std::string& name) {
  UuidSet ids;
  ConfigCache::GetInstance()->GetActiveTrie()->getMatchingUUIDs(name, ids);
  std::set<uint32_t> out;
  for (const Uuid& u : ids) out.insert(u[8] | (u[9] << 8) | (u[10] << 16) | (u[11] << 24));
  return out;
}

// Polls `cond` every 5 ms for up to 10 s.
bool eventually(const std::function<bool()>& cond) {
  // A steady clock keeps the limit at 10 s even if the system time is changed meanwhile.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return cond();
}

// Backslashes are escaped twice, once for C++ and once for the quoted text of the command: four in
// the source are two in the command and one in the pattern, which ends up as .*\.example\.com with
// number 5.
const char* kProfile =
    "set CONTEXT_PROFILE id { left: 1 right: 2 } generation: 7 attribute { key: \"DOMAIN_NAME\" "
    "value { text: \".*\\\\.example\\\\.com\" number: 5 } }";

// Runs the whole chain in one process: the simulator sends to the client, the client fills the
// queue, and the dispatcher thread empties it into the process-wide ConfigCache. Tests drive the
// server with text commands and watch the far end through match(), the log and the server's
// counters. Since the work happens on other threads, results have to be polled with eventually().
class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server comes first because its endpoint is known only once it exists, and the client
    // learns of it through the environment variable set below, before the client is built.
    server = std::make_unique<kiv::harrowdb::SimServer>();
    server->setLogFunction([](const std::string&) {});
    setenv("HARROWDB_ENDPOINT", server->endpoint().c_str(), 1);
    // Keeps the wait for an incomplete frame short. The bad input test expects this same 200 ms in
    // its log line.
    setenv("HARROWDB_FRAME_TIMEOUT_MS", "200", 1);
    // Tests look for log lines that need the higher level. Both levels are global, so TearDown
    // sets them back to 4.
    daemonLogLevel = 5;
    kiv::Logger::logLevel = 5;
    queue = std::make_shared<ConfigQueue>();
    client = std::make_shared<HarrowdbClient>(provider, queue);
    dispatcher = std::make_shared<CfgMsgDispatcher>(queue, client);
    // The lambda holds its own shared_ptr, so the dispatcher stays alive for as long as run() is
    // executing.
    dispatcherThread = std::thread([d = dispatcher] { d->run(); });
    client->start();
    ioThread = std::thread([this] { provider.Run(1); });
  }
  // Takes the chain down from the producing end. The client and dispatcher are released while the
  // I/O loop still runs; then the loop is stopped and joined. After that no thread of the fixture
  // touches the queue or the cache any more, so both can be cleaned up from here.
  void TearDown() override {
    client->stop();
    dispatcher->stop();
    dispatcherThread.join();
    dispatcher.reset();
    client.reset();
    provider.Stop();
    ioThread.join();
    // A transaction can still end between the exit command and the stop of the loop.
    quendel::ConfigQueueEntry* late = nullptr;
    while (queue->tryPop(late)) delete late;
    server.reset();
    unsetenv("HARROWDB_ENDPOINT");
    unsetenv("HARROWDB_FRAME_TIMEOUT_MS");
    // The cache is a singleton and outlives the fixture. Removing the profile is not enough:
    // Compile and Commit are needed to replace the active trie, or the next test would still match
    // the old patterns.
    ConfigCache* cache = ConfigCache::GetInstance();
    pb_clear();
    ASSERT_TRUE(cache->Compile());
    cache->Commit();
    cache->dirty = false;
    daemonLogLevel = 4;
    kiv::Logger::logLevel = 4;
  }
  // Removes the profile with id (1, 2), the one that several tests set. A test that stores
  // profiles under other ids has to clear them itself.
  void pb_clear() {
    velorn::kiv::harrowdb::UuidMsg id;
    id.set_left(1);
    id.set_right(2);
    ConfigCache::GetInstance()->RemoveProfile(quendel::UuidFromMsg(id));
  }
  // Accepts a reply that begins with "ok", so a command may append details. A failed ASSERT leaves
  // this helper but not the calling test.
  void run(const std::string& command) {
    std::string reply = server->execute(command);
    ASSERT_EQ(reply.compare(0, 2, "ok"), 0) << command << ": " << reply;
  }
  // The dispatcher has handled every entry queued so far.
  void settle() {
    ASSERT_TRUE(eventually([&] { return queue->size() == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // Declared first and so destroyed last: the capture is in place before the provider is built and
  // remains until the other members are gone.
  kivtest::LogCapture log;
  std::unique_ptr<kiv::harrowdb::SimServer> server;
  // Declared ahead of the client that uses it, so it would outlive the client even without the
  // explicit resets in TearDown.
  kiv::AsioKivProvider provider{kiv::AsioKivProvider::Options{}, ""};
  std::shared_ptr<ConfigQueue> queue;
  std::shared_ptr<HarrowdbClient> client;
  std::shared_ptr<CfgMsgDispatcher> dispatcher;
  std::thread dispatcherThread, ioThread;
};

TEST_F(LoopbackTest, ProfileGenerationBarrierThenClearThenResync) {
  // Changes made before the first synchronisation has finished could reach the client as part of
  // it, and the check for a delta update below would then fail.
  ASSERT_TRUE(server->waitForSyncs(1, std::chrono::seconds(10)));
  // The initial synchronisation asks for the layer-7 generation.
  ASSERT_TRUE(eventually([&] { return server->stats().objectRequests >= 1; }));

  ConfigCache* cache = ConfigCache::GetInstance();
  // Lies 100 above the current value, so finding it in the active trie later proves that this push
  // was applied and not one left from an earlier test.
  const uint64_t gen = cache->generation.load() + 100;
  // Between begin and commit the three objects form one transaction: the profile, its generation
  // and the barrier that marks the point up to which the configuration has been applied.
  run("begin");
  run(kProfile);
  run("set LCP_L7 id { left: 9 } generation: " + std::to_string(gen));
  run("set BARRIER id { left: 1 } barrier: 42");
  run("commit");
  ASSERT_TRUE(eventually([&] { return match("www.example.com") == std::set<uint32_t>{5}; }));
  // Polled separately, as the barrier line may be written a moment after the new trie starts to
  // answer.
  EXPECT_TRUE(eventually([&] { return log.contains("Realized lumo config of barrier 42"); }));
  EXPECT_EQ(cache->GetActiveTrie()->generation, gen);
  EXPECT_TRUE(log.contains("received delta update of object CONTEXT_PROFILE"));

  // A dropped connection is followed by a new initial sync: a profile stored while the
  // client is away (it reconnects after 100 ms) reaches it only through that sync. The
  // sync is followed by another generation query.
  run("drop");
  run("set CONTEXT_PROFILE id { left: 1 right: 2 } attribute { key: \"DOMAIN_NAME\" "
      "value { text: \"www\\\\.example\\\\.net\" number: 6 } }");
  ASSERT_TRUE(server->waitForSyncs(2, std::chrono::seconds(10)));
  ASSERT_TRUE(eventually([&] { return match("www.example.net") == std::set<uint32_t>{6}; }));
  // The second profile reuses id (1, 2), so it replaces the first one; the old pattern must not
  // survive next to the new one.
  EXPECT_TRUE(match("www.example.com").empty());
  EXPECT_TRUE(log.contains("harrowdb channel status turns to DOWN"));
  // One line for the first connection and one for the reconnection after the drop. A higher count
  // would mean that the channel flapped.
  EXPECT_EQ(log.count("harrowdb channel status turns to UP"), 2u);
  EXPECT_TRUE(log.contains("received update of object CONTEXT_PROFILE"));
  EXPECT_TRUE(eventually([&] { return server->stats().objectRequests >= 2; }));
  EXPECT_TRUE(eventually([&] { return log.contains("First boot, get Lcp_L7 generation number"); }));

  run("clear CONTEXT_PROFILE id { left: 1 right: 2 }");
  ASSERT_TRUE(eventually([&] { return match("www.example.net").empty(); }));
  // The id is printed byte by byte with both halves little-endian: left 1 gives 01000000-0000-0000
  // and right 2 gives 0200-000000000000.
  EXPECT_TRUE(
      log.contains("deleting context profile 01000000-0000-0000-0200-000000000000 (1 : 2)"));
}

TEST_F(LoopbackTest, SampleProfileFile) {
  ASSERT_TRUE(server->waitForSyncs(1, std::chrono::seconds(10)));
  run(std::string("load ") + KIV_SOURCE_DIR + "/tools/harrowdb_sim/sample_profiles.txt");
  // This lookup polls while the next two run once, so the test relies on the three patterns
  // becoming active together.
  ASSERT_TRUE(eventually([&] { return match("www.example.com") == std::set<uint32_t>{1}; }));
  EXPECT_EQ(match("a.b.example.org"), std::set<uint32_t>{2});
  EXPECT_EQ(match("mail.example.net"), std::set<uint32_t>{3});
  EXPECT_TRUE(eventually([&] { return dispatcher->ids(); }));
  // The cache belongs to the dispatcher's thread: the profiles go the way they came.
  run("clear CONTEXT_PROFILE id { left: 1 right: 1 }");
  // pb_clear() does not know these ids. The profiles have to be gone before the test ends, or they
  // would stay in the shared cache for the tests that follow.
  run("clear CONTEXT_PROFILE id { left: 2 right: 1 }");
  EXPECT_TRUE(eventually([&] {
    return match("www.example.com").empty() && match("mail.example.net").empty();
  }));
}

TEST_F(LoopbackTest, IdsToggleReachesTheExportedByte) {
  ASSERT_TRUE(server->waitForSyncs(1, std::chrono::seconds(10)));
  run("set SECURITY_FEATURE_TOGGLE id { left: 3 } feature { feature_id: 4 enabled: true }");
  // Once ids() has changed, the exported byte is read a single time, so the dispatcher must not
  // publish its own flag before that byte.
  ASSERT_TRUE(eventually([&] { return dispatcher->ids(); }));
  EXPECT_TRUE(_lumoIdsEnabled);
  // Clearing the toggle object has to switch the feature off again, without an explicit enabled:
  // false.
  run("clear SECURITY_FEATURE_TOGGLE id { left: 3 }");
  ASSERT_TRUE(eventually([&] { return !dispatcher->ids(); }));
  EXPECT_FALSE(_lumoIdsEnabled);
}

TEST_F(LoopbackTest, BadInputGivesAnErrorLineAndTheClientGoesOn) {
  ASSERT_TRUE(server->waitForSyncs(1, std::chrono::seconds(10)));
  struct Row {
    const char* injection;
    const char* line;
    // True where the client can no longer tell where the next frame begins, or will not read it,
    // and has to start over with a new connection and a new synchronisation.
    bool reconnects;
  };
  const Row rows[] = {
      {"inject garbage 64", "is not a known message; dropped", false},
      {"inject nobody", "is not a known message; dropped", false},
      {"inject badbody CONTEXT_PROFILE",
       "unable to parse the object body of harrowdb CONTEXT_PROFILE update", false},
      {"inject badbody BARRIER", "unable to parse the object body of harrowdb BARRIER update",
       false},
      {"inject badoperation SECURITY_FEATURE_TOGGLE",
       "unable to parse the operation of harrowdb SECURITY_FEATURE_TOGGLE", false},
      {"inject badop CONTEXT_PROFILE 99", "op: 99", false},
      {"raw 0 7 -", "received INVALID type msg from HarrowDB", false},
      {"raw 77 7 id { left: 1 }", "received delta update of object UNKNOWN (ObjTypeToString)",
       false},
      {"inject oversize", "exceeds the limit of 4194304 bytes", true},
      // Out of step: announces 4096 bytes and sends one.
      {"inject bytes 00001000ff", "harrowdb frame incomplete for 200 ms", true},
  };
  // The initial synchronisation is already counted. Each row that reconnects adds one, so the two
  // such rows bring the total to 3.
  uint64_t syncs = 1;
  // Raised before each use: the first row stores number 11 under n11.example.org, the next 12
  // under n12. A fresh name and number per row rule out a match left by an earlier update.
  uint32_t number = 10;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.injection);
    run(row.injection);
    // Waits until the bad input has been reported, so that the following profile really tests the
    // state after it.
    ASSERT_TRUE(eventually([&] { return log.contains(row.line); })) << row.line;
    if (row.reconnects) {
      ASSERT_TRUE(server->waitForSyncs(++syncs, std::chrono::seconds(10)));
    }
    // Still served: a new pattern arrives.
    ++number;
    std::string name = "n" + std::to_string(number) + ".example.org";
    run("set CONTEXT_PROFILE id { left: 1 right: 2 } attribute { key: \"DOMAIN_NAME\" value { "
        "text: \"n" +
        std::to_string(number) + "\\\\.example\\\\.org\" number: " + std::to_string(number) +
        " } }");
    ASSERT_TRUE(eventually([&] { return match(name) == std::set<uint32_t>{number}; })) << name;
  }
  // An exact count also proves the negative: none of the rows marked false cost the client its
  // connection.
  EXPECT_EQ(server->stats().syncs, syncs);
}

TEST_F(LoopbackTest, FailedGenerationQueryIsAWarning) {
  ASSERT_TRUE(server->waitForSyncs(1, std::chrono::seconds(10)));
  // Set before the drop, because the query to be failed is the one the client sends after its
  // second synchronisation.
  run("fail-get 13");
  run("drop");
  ASSERT_TRUE(server->waitForSyncs(2, std::chrono::seconds(10)));
  EXPECT_TRUE(eventually([&] { return log.contains("Get Lcp_L7 generation number failed."); }));
}

TEST(HarrowDbStandIn, NoEndpointMeansNoConnectionAndRequestsFail) {
  unsetenv("HARROWDB_ENDPOINT");
  kiv::AsioKivProvider provider{kiv::AsioKivProvider::Options{}, ""};
  kivtest::LogCapture log;
  std::thread io([&] { provider.Run(1); });
  {
    // The inner scope destroys the client while the I/O loop is still running; the provider is
    // stopped and joined afterwards. The other tests below follow the same order.
    kiv::harrowdb::HarrowDbClient client("lumo", kiv::net::Endpoint(""), provider, nullptr, true,
                                         true, false);
    std::atomic<uint32_t> code{0};
    client.StartAsync();
    // Even without a connection the callback has to run, with an error status. The timeout is 0
    // and the expected code is "unavailable", not "deadline exceeded". code starts at 0, so the
    // wait below ends only after the callback.
    client.GetObjects(
        {},
        [&](const std::list<velorn::kiv::harrowdb::TypedObjectMsg>&, const kiv::rpc::Status& s) {
          code = s.code;
        },
        0);
    EXPECT_TRUE(eventually([&] { return code.load() == kiv::rpc::kStatusUnavailable; }));
    EXPECT_TRUE(log.contains("is not tcp://HOST:PORT; not connecting"));
  }
  provider.Stop();
  io.join();
}

TEST(HarrowDbStandIn, ObjectRequests) {
  unsetenv("HARROWDB_ENDPOINT");
  kiv::harrowdb::SimServer server;
  server.setLogFunction([](const std::string&) {});
  // Two objects of different types are stored, but the request below names one type and expects a
  // single object back.
  ASSERT_EQ(server.execute("set LCP_L7 id { left: 9 } generation: 12"), "ok");
  ASSERT_EQ(server.execute("set BARRIER id { left: 1 } barrier: 3"), "ok");
  kiv::AsioKivProvider provider{kiv::AsioKivProvider::Options{}, ""};
  std::thread io([&] { provider.Run(1); });
  {
    kiv::harrowdb::HarrowDbClient client("t", kiv::net::Endpoint(server.endpoint()), provider,
                                         nullptr, true, true, false);
    client.StartAsync();
    ASSERT_TRUE(server.waitForSyncs(1, std::chrono::seconds(10)));
    struct Row {
      const char* setup;
      uint32_t timeoutMs;
      uint32_t code;
      size_t objects;
    };
    // The rows cover an answer with the object, an error whose code is passed through without
    // objects, and no answer at all. In the last case the client's own 100 ms limit has to finish
    // the call.
    for (const Row& row : {Row{"fail-get 0", 0, 0, 1}, Row{"fail-get 13", 0, 13, 0},
                           Row{"ignore-get on", 100, kiv::rpc::kStatusDeadlineExceeded, 0}}) {
      SCOPED_TRACE(row.setup);
      ASSERT_EQ(server.execute(row.setup), "ok");
      std::mutex m;
      // Empty until the callback has run, which keeps "no answer yet" apart from a real result
      // with code 0.
      std::optional<std::pair<uint32_t, size_t>> got;
      velorn::kiv::harrowdb::ObjectRequestMsg req;
      req.set_object_type(251);
      client.GetObjects(
          {req},
          [&](const std::list<velorn::kiv::harrowdb::TypedObjectMsg>& objects,
              const kiv::rpc::Status& s) {
            std::lock_guard<std::mutex> lock(m);
            got = std::make_pair(s.code, objects.size());
          },
          row.timeoutMs);
      // The callback refers to m and got, which belong to this round of the loop, so the round
      // must not end before the callback has run.
      ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(m);
        return got.has_value();
      }));
      EXPECT_EQ(got->first, row.code);
      EXPECT_EQ(got->second, row.objects);
    }
  }
  provider.Stop();
  io.join();
}

TEST(HarrowDbStandIn, WithoutInitialSyncOnlyChangesArrive) {
  unsetenv("HARROWDB_ENDPOINT");
  kiv::harrowdb::SimServer server;
  server.setLogFunction([](const std::string&) {});
  // Stored before the client connects. With the sixth constructor argument false, this object must
  // not be delivered.
  ASSERT_EQ(server.execute("set BARRIER id { left: 1 } barrier: 1"), "ok");
  kiv::AsioKivProvider provider{kiv::AsioKivProvider::Options{}, ""};
  std::atomic<int> updates{0}, ends{0};
  std::thread io([&] { provider.Run(1); });
  {
    kiv::harrowdb::HarrowDbClient client("t", kiv::net::Endpoint(server.endpoint()), provider,
                                         nullptr, true, false, false);
    velorn::kiv::harrowdb::MonitorStatementMsg st;
    st.mutable_statement()->set_object_type(110);
    client.SetMonitorCallbacks(
        0, [&](const velorn::kiv::harrowdb::MonitorUpdateMsg&) { ++updates; }, [&] { ++ends; },
        true);
    // Monitors and callbacks are registered before StartAsync, so no change can arrive without a
    // receiver.
    ASSERT_TRUE(client.UpdateMonitors({st}, {}, 0, true));
    client.StartAsync();
    // The count of synchronisations is expected to stay 0 here, so readiness is read from synced
    // instead of through waitForSyncs.
    ASSERT_TRUE(eventually([&] { return server.stats().synced == 1; }));
    ASSERT_EQ(server.execute("set BARRIER id { left: 2 } barrier: 2"), "ok");
    EXPECT_TRUE(eventually([&] { return ends.load() == 1; }));
    // Checked after the end callback, when the updates of that transaction have been delivered. A
    // count of 2 would mean that barrier 1 had come through as well.
    EXPECT_EQ(updates.load(), 1);
    EXPECT_EQ(server.stats().syncs, 0u);
  }
  provider.Stop();
  io.join();
}

TEST(HarrowDbStandIn, CallbackExceptionsAreCaughtAndDeliveryGoesOn) {
  kiv::harrowdb::SimServer server;
  server.setLogFunction([](const std::string&) {});
  unsetenv("HARROWDB_ENDPOINT");
  kiv::AsioKivProvider provider{kiv::AsioKivProvider::Options{}, ""};
  kivtest::LogCapture log;
  std::atomic<int> updates{0}, ends{0};
  std::thread io([&] { provider.Run(1); });
  {
    kiv::harrowdb::HarrowDbClient client("t", kiv::net::Endpoint(server.endpoint()), provider,
                                         nullptr, true, true, false);
    velorn::kiv::harrowdb::MonitorStatementMsg st;
    st.mutable_statement()->set_object_type(110);
    client.SetMonitorCallbacks(
        0,
        [&](const velorn::kiv::harrowdb::MonitorUpdateMsg&) {
          // Throws on the first update alone, so the second shows whether delivery continues after
          // an exception.
          if (++updates == 1) throw std::runtime_error("boom");
        },
        [&] { ++ends; }, true);
    ASSERT_TRUE(client.UpdateMonitors({st}, {}, 0, true));
    velorn::kiv::harrowdb::MonitorStatementMsg typeless;
    // A statement without an object type is refused; the valid monitor registered above stays in
    // force.
    EXPECT_FALSE(client.UpdateMonitors({typeless}, {}, 0, true));
    client.StartAsync();
    ASSERT_TRUE(server.waitForSyncs(1, std::chrono::seconds(10)));
    ASSERT_EQ(server.execute("begin"), "ok");
    ASSERT_EQ(server.execute("set BARRIER id { left: 1 } barrier: 1"), "ok");
    ASSERT_EQ(server.execute("set BARRIER id { left: 2 } barrier: 2"), "ok");
    ASSERT_EQ(server.execute("commit"), "ok");
    // The end callback is due twice, for the initial synchronisation and for the transaction. The
    // exception may cost neither the second update nor the end of its transaction.
    EXPECT_TRUE(eventually([&] { return updates.load() == 2 && ends.load() == 2; }));
    EXPECT_TRUE(log.contains("exception in monitor update callback: boom"));
  }
  provider.Stop();
  io.join();
}

}  // namespace
