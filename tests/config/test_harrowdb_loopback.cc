// The database client, the dispatcher and the cache against the simulator on loopback:
// initial synchronisation, pushed profiles reaching the active trie, clears, reconnection,
// the generation query, and malformed input that must not stop the client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "config/cfg_dispatcher.h"
#include "config/config_cache.h"
#include "config/harrowdb_client.h"
#include "platform/harrowdb/frame.h"
#include "platform/harrowdb/sim_server.h"
#include "support/log_capture.h"

namespace {

using quendel::CfgMsgDispatcher;
using quendel::ConfigQueue;
using quendel::HarrowdbClient;

// Reads the number of each matching value back out of bytes 8 to 11 of the returned id, lowest
// byte first: 05 00 00 00 gives 5. An empty set means that no pattern in the active trie matches.
std::set<uint32_t> match(const std::string& name) {
  UuidSet ids;
  ConfigCache::GetInstance()->GetActiveTrie()->getMatchingUUIDs(name, ids);
  std::set<uint32_t> out;
  for (const Uuid& u : ids) out.insert(u[8] | (u[9] << 8) | (u[10] << 16) | (u[11] << 24));
  return out;
}

// Polls `cond` every 5 ms for up to 10 s.
bool eventually(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One more look after the deadline, so a condition that came true during the last sleep still
  // counts.
  return cond();
}

// A context profile (id N : 7) with one FQDN value, pN.big.example.test with number N, and a
// display name of `padding` bytes: a few of them make a store larger than a frame.
std::string bigProfile(uint32_t n, size_t padding = 150000) {
  // The four backslashes in the source are two in the command, which stand for one in the pattern:
  // the dots are literal there, as in p1\.big\.example\.test. The padding goes into the display
  // name, so it adds size without changing what matches.
  return "set CONTEXT_PROFILE id { left: " + std::to_string(n) + " right: 7 } generation: 1 " +
         "display_name: \"" + std::string(padding, 'd') + "\" attribute { key: \"DOMAIN_NAME\" " +
         "value { text: \"p" + std::to_string(n) + "\\\\.big\\\\.example\\\\.test\" number: " +
         std::to_string(n) + " } }";
}

std::string bigName(uint32_t n) { return "p" + std::to_string(n) + ".big.example.test"; }

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, because a byte from 0x80 up held in a signed char would shift to a negative index.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// One frame of transaction `id` with `updates` barrier updates, as given.
std::string transactionFrame(uint64_t id, int updates, bool more, std::optional<uint64_t> count,
                             bool initialSync = false) {
  velorn::kiv::harrowdb::WireMsg msg;
  auto* t = msg.mutable_transaction();
  t->set_txn_id(id);
  for (int i = 0; i < updates; ++i) {
    auto* u = t->add_update();
    u->set_object_type(110);
    velorn::kiv::harrowdb::BarrierMsg barrier;
    // Ids start at 1 and differ, so the updates of one frame are about different barriers.
    barrier.mutable_id()->set_left(static_cast<uint64_t>(i + 1));
    barrier.set_barrier(1);
    u->set_object_body(barrier.SerializeAsString());
  }
  if (more) t->set_more(true);
  // The count is taken from the caller and not from the number of updates, so a test can build a
  // frame that contradicts itself, such as one update with a count of 2. Without a value the field
  // stays unset, which differs from a count of 0.
  if (count) t->set_update_count(*count);
  if (initialSync) t->set_initial_sync(true);
  // The result includes the frame header, so several of these can simply be joined into one
  // stretch of the stream.
  return kiv::harrowdb::encodeFrame(msg);
}

const char* kProfile =
    "set CONTEXT_PROFILE id { left: 1 right: 2 } generation: 7 attribute { key: \"DOMAIN_NAME\" "
    "value { text: \".*\\\\.example\\\\.com\" number: 5 } }";

class LoopbackTest : public ::testing::Test {
 protected:
  // Three threads take part in each test: the test itself, the loop that runs the client's
  // connection, and the dispatcher that empties the queue the client fills. The environment is set
  // before the client is made, because the client gets no endpoint as an argument.
  void SetUp() override {
    server = std::make_unique<kiv::harrowdb::SimServer>();
    server->setLogFunction([](const std::string&) {});
    setenv("HARROWDB_ENDPOINT", server->endpoint().c_str(), 1);
    // Short enough for a stalled frame to be given up within a test. The value appears in a log
    // line that the bad input test expects, so the two must change together.
    setenv("HARROWDB_FRAME_TIMEOUT_MS", "200", 1);
    // Both levels are process-wide, which is why TearDown sets them again. The tests look for log
    // lines, so lowering the levels here can make them miss what they wait for.
    daemonLogLevel = 5;
    kiv::Logger::logLevel = 5;
    queue = std::make_shared<ConfigQueue>();
    client = std::make_shared<HarrowdbClient>(provider, queue);
    dispatcher = std::make_shared<CfgMsgDispatcher>(queue, client);
    // The lambda holds its own reference, so the dispatcher outlives run() whatever the fixture
    // does with its pointer.
    dispatcherThread = std::thread([d = dispatcher] { d->run(); });
    client->start();
    ioThread = std::thread([this] { provider.Run(1); });
  }
  // The order matters. The client is told to stop first, as the source of new entries, then the
  // dispatcher is stopped and joined before its object is released. The loop is joined before the
  // queue is drained, so nothing can add an entry behind the drain, and the simulator goes after
  // its client.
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
    // The cache is a singleton, so profiles left in it would match in the next test. This thread
    // may change it here because the dispatcher's thread has been joined. Compile and Commit are
    // needed after the removal to replace the active trie that match() reads.
    ConfigCache* cache = ConfigCache::GetInstance();
    pb_clear();
    ASSERT_TRUE(cache->Compile());
    cache->Commit();
    cache->dirty = false;
    daemonLogLevel = 4;
    kiv::Logger::logLevel = 4;
  }
  // Takes the profiles out of the cache but does not rebuild the trie; the caller has to follow it
  // with Compile and Commit.
  void pb_clear() {
    ConfigCache* cache = ConfigCache::GetInstance();
    for (const Uuid& id : cache->ProfileIds()) cache->RemoveProfile(id);
  }
  // Compares the first two characters alone, so a reply with more text after "ok" passes. A failed
  // assertion ends this helper and not the calling test, which goes on with the failure recorded.
  void run(const std::string& command) {
    std::string reply = server->execute(command);
    ASSERT_EQ(reply.compare(0, 2, "ok"), 0) << command << ": " << reply;
  }
  // The dispatcher has handled every entry queued so far.
  void settle() {
    ASSERT_TRUE(eventually([&] { return queue->size() == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // Declared first, hence built before the other members and destroyed after them, so it can take
  // in lines from the whole life of the client and the dispatcher.
  kivtest::LogCapture log;
  std::unique_ptr<kiv::harrowdb::SimServer> server;
  kiv::AsioKivProvider provider{kiv::AsioKivProvider::Options{}, ""};
  // Entries are raw pointers owned by whoever pops them, which is why TearDown deletes the ones
  // left over.
  std::shared_ptr<ConfigQueue> queue;
  std::shared_ptr<HarrowdbClient> client;
  std::shared_ptr<CfgMsgDispatcher> dispatcher;
  std::thread dispatcherThread, ioThread;
};

TEST_F(LoopbackTest, ProfileGenerationBarrierThenClearThenResync) {
  // Without this wait the profile could arrive as part of the initial sync, and the "delta update"
  // line checked further down would not be written.
  ASSERT_TRUE(server->waitForSyncs(1, std::chrono::seconds(10)));
  // The initial synchronisation asks for the layer-7 generation.
  ASSERT_TRUE(eventually([&] { return server->stats().objectRequests >= 1; }));

  ConfigCache* cache = ConfigCache::GetInstance();
  // Relative to the current value because the cache outlives each test and TearDown does not reset
  // its generation. A fixed number could already be there from an earlier test.
  const uint64_t gen = cache->generation.load() + 100;
  // One transaction for all three objects, so the pattern, the generation and the barrier are
  // handled together. Once the pattern matches, the trie's generation can be compared without
  // another wait for it.
  run("begin");
  run(kProfile);
  run("set LCP_L7 id { left: 9 } generation: " + std::to_string(gen));
  run("set BARRIER id { left: 1 } barrier: 42");
  run("commit");
  ASSERT_TRUE(eventually([&] { return match("www.example.com") == std::set<uint32_t>{5}; }));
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
  // The stored profile has the same id as the first one, so its pattern replaces the old one
  // instead of joining it.
  EXPECT_TRUE(match("www.example.com").empty());
  EXPECT_TRUE(log.contains("harrowdb channel status turns to DOWN"));
  // One line for the first connection and one for the reconnection; a third would mean that the
  // client had dropped a good connection.
  EXPECT_EQ(log.count("harrowdb channel status turns to UP"), 2u);
  // Updates from an initial sync are logged without the word "delta", so this line cannot be
  // satisfied by the one checked before the drop.
  EXPECT_TRUE(log.contains("received update of object CONTEXT_PROFILE"));
  EXPECT_TRUE(eventually([&] { return server->stats().objectRequests >= 2; }));
  EXPECT_TRUE(eventually([&] { return log.contains("First boot, get Lcp_L7 generation number"); }));

  // In the log line the id is printed as bytes, lowest first in each half: left 1 becomes
  // 01000000-0000-0000 and right 2 becomes 0200-000000000000.
  run("clear CONTEXT_PROFILE id { left: 1 right: 2 }");
  ASSERT_TRUE(eventually([&] { return match("www.example.net").empty(); }));
  EXPECT_TRUE(
      log.contains("deleting context profile 01000000-0000-0000-0200-000000000000 (1 : 2)"));
}

// A store larger than one frame reaches the client whole, as a delta and as the initial sync
// after a drop: every profile still matches after the resync, and the one removed while the
// client was away is gone.
TEST_F(LoopbackTest, AStoreLargerThanAFrameSurvivesADrop) {
  ASSERT_TRUE(server->waitForSyncs(1, std::chrono::seconds(10)));
  // Forty display names of 150000 bytes are 6000000 bytes, above the frame limit of 4194304, while
  // each profile fits a frame by itself.
  const uint32_t kProfiles = 40;  // 6 MB
  run("begin");
  for (uint32_t n = 1; n <= kProfiles; ++n) run(bigProfile(n));
  run("commit");
  auto matches = [&](uint32_t n) { return match(bigName(n)) == std::set<uint32_t>{n}; };
  // The profiles come in one transaction, so after the last one matches the others are checked
  // without waiting.
  ASSERT_TRUE(eventually([&] { return matches(kProfiles); }));
  for (uint32_t n = 1; n <= kProfiles; ++n) EXPECT_TRUE(matches(n)) << n;

  // Held in an open transaction, the clear reaches the client only through the sync.
  run("begin");
  run("clear CONTEXT_PROFILE id { left: 1 right: 7 }");
  run("drop");
  ASSERT_TRUE(server->waitForSyncs(2, std::chrono::seconds(30)));
  // No clear has been sent at this point. The client must notice that the sync lacks profile 1 and
  // remove it by itself.
  ASSERT_TRUE(eventually([&] { return match(bigName(1)).empty(); }));
  run("commit");
  // A later change, to know that the transaction before it has been handled too.
  run("set CONTEXT_PROFILE id { left: 99 right: 7 } attribute { key: \"DOMAIN_NAME\" "
      "value { text: \"later\\\\.example\\\\.test\" number: 99 } }");
  ASSERT_TRUE(eventually([&] { return match("later.example.test") == std::set<uint32_t>{99}; }));
  EXPECT_TRUE(match(bigName(1)).empty());
  for (uint32_t n = 2; n <= kProfiles; ++n) EXPECT_TRUE(matches(n)) << n;
  const auto stats = server->stats();
  // The transaction count includes the sync. If both large ones take two frames, that is two
  // frames more than transactions, which is the least this accepts.
  EXPECT_GE(stats.frames, stats.transactions + 2);  // the delta and the sync took several each
  // Complements the checks on the patterns: a sync given up halfway would write this line even if
  // a later attempt repaired the result.
  EXPECT_FALSE(log.contains("initial sync incomplete"));
}

TEST_F(LoopbackTest, SampleProfileFile) {
  ASSERT_TRUE(server->waitForSyncs(1, std::chrono::seconds(10)));
  run(std::string("load ") + KIV_SOURCE_DIR + "/tools/harrowdb_sim/sample_profiles.txt");
  ASSERT_TRUE(eventually([&] { return match("www.example.com") == std::set<uint32_t>{1}; }));
  EXPECT_EQ(match("a.b.example.org"), std::set<uint32_t>{2});
  EXPECT_EQ(match("mail.example.net"), std::set<uint32_t>{3});
  EXPECT_TRUE(eventually([&] { return dispatcher->ids(); }));
  // The cache belongs to the dispatcher's thread: the profiles go the way they came.
  run("clear CONTEXT_PROFILE id { left: 1 right: 1 }");
  run("clear CONTEXT_PROFILE id { left: 2 right: 1 }");
  // The two names are polled together because the clears are separate commands, and the second may
  // be handled after the first has taken effect.
  EXPECT_TRUE(eventually([&] {
    return match("www.example.com").empty() && match("mail.example.net").empty();
  }));
}

TEST_F(LoopbackTest, IdsToggleReachesTheExportedByte) {
  ASSERT_TRUE(server->waitForSyncs(1, std::chrono::seconds(10)));
  run("set SECURITY_FEATURE_TOGGLE id { left: 3 } feature { feature_id: 4 enabled: true }");
  ASSERT_TRUE(eventually([&] { return dispatcher->ids(); }));
  EXPECT_TRUE(_lumoIdsEnabled);
  // Removing the object must turn the feature off as well; no update with enabled set to false is
  // sent.
  run("clear SECURITY_FEATURE_TOGGLE id { left: 3 }");
  ASSERT_TRUE(eventually([&] { return !dispatcher->ids(); }));
  EXPECT_FALSE(_lumoIdsEnabled);
}

TEST_F(LoopbackTest, BadInputGivesAnErrorLineAndTheClientGoesOn) {
  ASSERT_TRUE(server->waitForSyncs(1, std::chrono::seconds(10)));
  struct Row {
    const char* injection;
    const char* line;
    // False for messages that are wrong inside a sound frame: they can be skipped, since the next
    // frame's start is known. True where the framing itself fails, because the client then cannot
    // tell where the next frame begins and has to start over on a new connection.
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
  // The initial sync awaited above is the first. Each row that reconnects adds one, and the total
  // is compared at the end.
  uint64_t syncs = 1;
  uint32_t number = 10;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.injection);
    run(row.injection);
    ASSERT_TRUE(eventually([&] { return log.contains(row.line); })) << row.line;
    if (row.reconnects) {
      // Waiting for the new sync also keeps the next command from reaching a simulator that has no
      // client.
      ASSERT_TRUE(server->waitForSyncs(++syncs, std::chrono::seconds(10)));
    }
    // Still served: a new pattern arrives.
    ++number;
    // The number goes up before use, so the first row asks for n11.example.org. A fresh name for
    // each row means that a match cannot be left over from the row before.
    std::string name = "n" + std::to_string(number) + ".example.org";
    run("set CONTEXT_PROFILE id { left: 1 right: 2 } attribute { key: \"DOMAIN_NAME\" value { "
        "text: \"n" +
        std::to_string(number) + "\\\\.example\\\\.org\" number: " + std::to_string(number) +
        " } }");
    ASSERT_TRUE(eventually([&] { return match(name) == std::set<uint32_t>{number}; })) << name;
  }
  // Two rows reconnect, so the total is 3. A higher number would mean that a row marked as
  // harmless had cost the connection.
  EXPECT_EQ(server->stats().syncs, syncs);
}

TEST_F(LoopbackTest, FailedGenerationQueryIsAWarning) {
  ASSERT_TRUE(server->waitForSyncs(1, std::chrono::seconds(10)));
  // Set before the drop, because the query to be failed is the one that follows the next initial
  // sync.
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
    // The client lives in an inner block so that it is destroyed while the loop still runs; the
    // loop is stopped and joined after it.
    kiv::harrowdb::HarrowDbClient client("lumo", kiv::net::Endpoint(""), provider, nullptr, true,
                                         true, false);
    std::atomic<uint32_t> code{0};
    client.StartAsync();
    client.GetObjects(
        {},
        [&](const std::list<velorn::kiv::harrowdb::TypedObjectMsg>&, const kiv::rpc::Status& s) {
          code = s.code;
        },
        0);
    // The request is made without a connection, and its callback must still come, with a status,
    // instead of being left pending.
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
    // The settings stay with the simulator from row to row, so the successful case goes first. In
    // the last row no answer comes, and the code is produced by the client's own limit of 100 ms.
    for (const Row& row : {Row{"fail-get 0", 0, 0, 1}, Row{"fail-get 13", 0, 13, 0},
                           Row{"ignore-get on", 100, kiv::rpc::kStatusDeadlineExceeded, 0}}) {
      SCOPED_TRACE(row.setup);
      ASSERT_EQ(server.execute(row.setup), "ok");
      // The callback does not run on the test's thread, so the result is passed under a lock, and
      // the optional tells "not yet" from a result of code 0.
      std::mutex m;
      std::optional<std::pair<uint32_t, size_t>> got;
      velorn::kiv::harrowdb::ObjectRequestMsg req;
      // The store holds two objects of different types. The first row expects one, so an answer
      // that ignored the requested type would fail.
      req.set_object_type(251);
      client.GetObjects(
          {req},
          [&](const std::list<velorn::kiv::harrowdb::TypedObjectMsg>& objects,
              const kiv::rpc::Status& s) {
            std::lock_guard<std::mutex> lock(m);
            got = std::make_pair(s.code, objects.size());
          },
          row.timeoutMs);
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
  // Stored before the client exists, so it could reach the client through an initial sync alone.
  // One update at the end, not two, shows that it did not.
  ASSERT_EQ(server.execute("set BARRIER id { left: 1 } barrier: 1"), "ok");
  kiv::AsioKivProvider provider{kiv::AsioKivProvider::Options{}, ""};
  std::atomic<int> updates{0}, ends{0};
  std::thread io([&] { provider.Run(1); });
  {
    // The second of the three flags is false here and true for the other clients, and it is what
    // turns the initial sync off.
    kiv::harrowdb::HarrowDbClient client("t", kiv::net::Endpoint(server.endpoint()), provider,
                                         nullptr, true, false, false);
    velorn::kiv::harrowdb::MonitorStatementMsg st;
    st.mutable_statement()->set_object_type(110);
    client.SetMonitorCallbacks(
        0, [&](const velorn::kiv::harrowdb::MonitorUpdateMsg&) { ++updates; }, [&] { ++ends; },
        true);
    ASSERT_TRUE(client.UpdateMonitors({st}, {}, 0, true));
    client.StartAsync();
    // waitForSyncs would not do, as no sync takes place. Without some wait, the second barrier
    // could be stored before the simulator has the monitor, and the change would pass the client
    // by.
    ASSERT_TRUE(eventually([&] { return server.stats().synced == 1; }));
    ASSERT_EQ(server.execute("set BARRIER id { left: 2 } barrier: 2"), "ok");
    EXPECT_TRUE(eventually([&] { return ends.load() == 1; }));
    EXPECT_EQ(updates.load(), 1);
    EXPECT_EQ(server.stats().syncs, 0u);
  }
  provider.Stop();
  io.join();
}

// The platform client of one test, with a monitor on barriers and context profiles that
// records every update ('u') and transaction end ('e') in order.
struct RecordingClient {
  // Callbacks and monitors are in place before StartAsync, so the record begins with the first
  // connection. Channel changes are recorded in the same string, 'U' for up and 'D' for down: a
  // connection followed by a sync of an empty store reads "Ue".
  explicit RecordingClient(const std::string& endpoint) {
    io = std::thread([this] { provider.Run(1); });
    client.reset(new kiv::harrowdb::HarrowDbClient("t", kiv::net::Endpoint(endpoint), provider,
                                                   nullptr, true, true, false));
    client->SetChannelStatusCallback([this](bool up) {
      std::lock_guard<std::mutex> lock(m);
      events += up ? 'U' : 'D';
    });
    client->SetMonitorCallbacks(
        0,
        [this](const velorn::kiv::harrowdb::MonitorUpdateMsg&) {
          std::lock_guard<std::mutex> lock(m);
          events += 'u';
        },
        [this] {
          std::lock_guard<std::mutex> lock(m);
          events += 'e';
        },
        true);
    std::list<velorn::kiv::harrowdb::MonitorStatementMsg> statements(2);
    statements.front().mutable_statement()->set_object_type(110);
    statements.back().mutable_statement()->set_object_type(129);
    client->UpdateMonitors(statements, {}, 0, true);
    client->StartAsync();
  }
  // The client is destroyed while the loop still runs, then the loop is stopped and joined. The
  // mutex and the record are members, so they outlast every callback that uses them.
  ~RecordingClient() {
    client.reset();
    provider.Stop();
    io.join();
  }
  // Reading and emptying happen under one lock, so an event that arrives meanwhile lands in this
  // result or in the next one and is not lost.
  std::string take() {
    std::lock_guard<std::mutex> lock(m);
    return std::exchange(events, std::string());
  }
  // Finds the text anywhere in what has come since the last take(). It does not notice extra
  // events around it, so tests that care compare the whole of take() afterwards.
  bool waitFor(const std::string& wanted) {
    return eventually([&] {
      std::lock_guard<std::mutex> lock(m);
      return events.find(wanted) != std::string::npos;
    });
  }

  kiv::AsioKivProvider provider{kiv::AsioKivProvider::Options{}, ""};
  std::thread io;
  std::unique_ptr<kiv::harrowdb::HarrowDbClient> client;
  std::mutex m;
  std::string events;
};

// The simulator sends what does not fit one frame in several; the client delivers it as one
// transaction, whose end comes after its last update.
TEST(HarrowDbStandIn, TransactionsLargerThanAFrameArriveWhole) {
  unsetenv("HARROWDB_ENDPOINT");
  kiv::harrowdb::SimServer server;
  server.setLogFunction([](const std::string&) {});
  const uint32_t kProfiles = 40;
  for (uint32_t n = 1; n <= kProfiles; ++n) ASSERT_EQ(server.execute(bigProfile(n)), "ok");
  RecordingClient client(server.endpoint());
  ASSERT_TRUE(server.waitForSyncs(1, std::chrono::seconds(30)));
  // A single 'e' although the sync takes several frames: an end reported for each frame would put
  // further ones between the updates.
  const std::string sync = "U" + std::string(kProfiles, 'u') + "e";
  ASSERT_TRUE(client.waitFor(sync));
  EXPECT_EQ(client.take(), sync);
  EXPECT_GE(server.stats().frames, 2u);

  ASSERT_EQ(server.execute("begin"), "ok");
  // The longer display name makes each profile differ from the stored one, and 40 of them are
  // again more than a frame holds.
  for (uint32_t n = 1; n <= kProfiles; ++n) ASSERT_EQ(server.execute(bigProfile(n, 160000)), "ok");
  ASSERT_EQ(server.execute("commit"), "ok");
  const std::string delta = std::string(kProfiles, 'u') + "e";
  ASSERT_TRUE(client.waitFor(delta));
  EXPECT_EQ(client.take(), delta);
  const auto stats = server.stats();
  EXPECT_EQ(stats.syncs, 1u);
  EXPECT_EQ(stats.transactions, 2u);
  // At least two frames for the sync and two for the delta.
  EXPECT_GE(stats.frames, 4u);
}

// What cannot go in a frame at all is refused where it comes in, or answered as a failure; it is
// never dropped in silence.
TEST(HarrowDbStandIn, WhatNoFrameCanCarryIsRefusedOrAFailure) {
  unsetenv("HARROWDB_ENDPOINT");
  kiv::harrowdb::SimServer server;
  server.setLogFunction([](const std::string&) {});
  // The padding is 5242880 bytes, above the 4194304 that a frame may hold. The search at position
  // 0 tests for a prefix, leaving the rest of the message open.
  EXPECT_EQ(server.execute(bigProfile(1, 5u << 20)).rfind("error: an object of ", 0), 0u);
  // The refusal must come before the object is stored, or each later sync would contain something
  // that cannot be sent.
  EXPECT_NE(server.execute("status").find(" objects=0 "), std::string::npos);
  // Twenty characters are "set CONTEXT_PROFILE " with its last space; what remains is the text of
  // the object, which is what raw expects after its two arguments.
  EXPECT_EQ(server.execute("raw CONTEXT_PROFILE 7 " + bigProfile(1, 5u << 20).substr(20)),
            "error: the update does not fit a frame");

  // Each of these fits a frame, but all 40 together do not. The sync copes by splitting, whereas
  // the answer to the request below has to be a failure with an empty list and not a part of the
  // objects.
  for (uint32_t n = 1; n <= 40; ++n) ASSERT_EQ(server.execute(bigProfile(n)), "ok");
  RecordingClient client(server.endpoint());
  ASSERT_TRUE(server.waitForSyncs(1, std::chrono::seconds(30)));
  std::mutex m;
  std::optional<std::pair<uint32_t, size_t>> got;
  velorn::kiv::harrowdb::ObjectRequestMsg req;
  req.set_object_type(129);
  client.client->GetObjects(
      {req},
      [&](const std::list<velorn::kiv::harrowdb::TypedObjectMsg>& objects,
          const kiv::rpc::Status& s) {
        std::lock_guard<std::mutex> lock(m);
        got = std::make_pair(s.code, objects.size());
      },
      30000);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(m);
    return got.has_value();
  }));
  EXPECT_EQ(got->first, 8u);
  EXPECT_EQ(got->second, 0u);
}

// A transaction that does not arrive whole never gets its end: the client gives the connection
// up and starts again from an initial sync.
TEST(HarrowDbStandIn, ATransactionCutOffIsNeverEnded) {
  unsetenv("HARROWDB_ENDPOINT");
  // Set before the client is made, and repeated in the text of the last row's log line.
  setenv("HARROWDB_FRAME_TIMEOUT_MS", "200", 1);
  kiv::harrowdb::SimServer server;
  server.setLogFunction([](const std::string&) {});
  kivtest::LogCapture log;
  RecordingClient client(server.endpoint());
  ASSERT_TRUE(server.waitForSyncs(1, std::chrono::seconds(10)));
  // The first sync has to be over, or its events would mix with those of the first row.
  ASSERT_TRUE(client.waitFor("Ue"));
  struct Row {
    std::string frames;
    const char* line;
    const char* events;  // the client's events up to the new sync's end
  };
  // Updates are delivered as they arrive, so those before the break are recorded, with no 'e'
  // after them. In the first row 900 promises more and 901 follows: the one 'u' belongs to 900,
  // and nothing of 901 is delivered. In the last row nothing follows the two updates, and the time
  // limit ends the wait.
  const Row rows[] = {
      {transactionFrame(900, 1, true, std::nullopt) + transactionFrame(901, 1, false, 1),
       "harrowdb transaction 900 cut off by transaction 901", "uDUe"},
      {transactionFrame(902, 1, false, 2), "harrowdb transaction 902 incomplete: 1 of 2 updates",
       "uDUe"},
      {transactionFrame(903, 2, true, std::nullopt),
       "harrowdb transaction 903 incomplete for 200 ms (2 updates so far)", "uuDUe"},
  };
  uint64_t syncs = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    // Empties the record, so that the comparison below covers this row's events and no others.
    client.take();
    ASSERT_EQ(server.execute("inject bytes " + hex(row.frames)), "ok");
    ASSERT_TRUE(server.waitForSyncs(++syncs, std::chrono::seconds(10)));
    // The end of the new sync closes the row. An 'e' before the 'D' would not disturb this wait,
    // but it would fail the exact comparison that follows.
    ASSERT_TRUE(client.waitFor("DUe"));
    EXPECT_EQ(client.take(), row.events);
    EXPECT_TRUE(log.contains(row.line));
  }
  unsetenv("HARROWDB_FRAME_TIMEOUT_MS");
}

// Accepts one connection at a time on loopback for a test that plays the database itself.
class BareDatabase {
 public:
  BareDatabase() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which lets the system pick a free one; getsockname below reads back
    // which it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Listening starts in the constructor, so a client can connect before the test calls accept().
    listen(listener, 4);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~BareDatabase() {
    if (peer >= 0) close(peer);
    close(listener);
  }
  std::string endpoint() const { return "tcp://127.0.0.1:" + std::to_string(port); }
  // The next client connection, waited for up to 10 s.
  bool accept() {
    // The wait is bounded, so a client that does not come back fails the test instead of blocking
    // it.
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    // The previous connection is closed when the next one is there, so the one descriptor is not
    // leaked on a reconnection.
    if (peer >= 0) close(peer);
    peer = ::accept(listener, nullptr, nullptr);
    return peer >= 0;
  }
  bool send(const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a signal that
    // would end the process. A partial write also counts as failure, which suits the small frames
    // sent here.
    return ::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

 private:
  int listener = -1;
  int peer = -1;
  uint16_t port = 0;
};

// A database that answers the monitors with an ordinary transaction instead of the initial sync
// (as when it could not send its store): the client takes nothing from it and connects again.
TEST(HarrowDbStandIn, NoOtherTransactionIsTakenForTheInitialSync) {
  unsetenv("HARROWDB_ENDPOINT");
  BareDatabase database;
  kivtest::LogCapture log;
  RecordingClient client(database.endpoint());
  ASSERT_TRUE(database.accept());
  // The frame is complete and well formed, and lacks nothing but the mark of an initial sync.
  ASSERT_TRUE(database.send(transactionFrame(5, 1, false, std::nullopt)));
  // No 'u' between the letters: the update was held back and not delivered before the connection
  // was given up.
  ASSERT_TRUE(client.waitFor("UD"));
  EXPECT_TRUE(log.contains("harrowdb transaction 5 came before the initial synchronisation"));
  ASSERT_TRUE(database.accept());
  ASSERT_TRUE(database.send(transactionFrame(6, 2, false, 2, true)));
  // The record has not been emptied since the start, so this covers the whole history: refused
  // connection, new one, two updates and their end.
  ASSERT_TRUE(client.waitFor("UDUuue"));
  EXPECT_EQ(client.take(), "UDUuue");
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
          // The count goes up before the throw, so the failed call is included in the two updates
          // expected below.
          if (++updates == 1) throw std::runtime_error("boom");
        },
        [&] { ++ends; }, true);
    ASSERT_TRUE(client.UpdateMonitors({st}, {}, 0, true));
    velorn::kiv::harrowdb::MonitorStatementMsg typeless;
    // A statement without an object type is refused, and the monitor registered just before must
    // go on working, as the updates below show.
    EXPECT_FALSE(client.UpdateMonitors({typeless}, {}, 0, true));
    client.StartAsync();
    ASSERT_TRUE(server.waitForSyncs(1, std::chrono::seconds(10)));
    // Both barriers go in one transaction, so the exception comes in the middle of it: the second
    // update and the end must still be delivered.
    ASSERT_EQ(server.execute("begin"), "ok");
    ASSERT_EQ(server.execute("set BARRIER id { left: 1 } barrier: 1"), "ok");
    ASSERT_EQ(server.execute("set BARRIER id { left: 2 } barrier: 2"), "ok");
    ASSERT_EQ(server.execute("commit"), "ok");
    // Two ends: one for the initial sync, which has no updates because the store is empty, and one
    // for the committed transaction.
    EXPECT_TRUE(eventually([&] { return updates.load() == 2 && ends.load() == 2; }));
    EXPECT_TRUE(log.contains("exception in monitor update callback: boom"));
  }
  provider.Stop();
  io.join();
}

}  // namespace
