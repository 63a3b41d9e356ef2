// quendel::HarrowdbClient: database updates to items, monitor statements, the transaction
// and synchronisation state, the generation reply and the endpoint text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config_cache.h"
#include "config/harrowdb_client.h"
#include "support/log_capture.h"

namespace {

namespace pb = velorn::kiv::harrowdb;
using quendel::ConfigQueue;
using quendel::ConfigQueueEntry;
using quendel::HarrowdbClient;

// Wraps a code the way an update's operation field carries it. Rows for barriers, toggles and
// layer-7 objects use the same wrapper. In this file 7 stands for set and 8 for clear.
std::string opBytes(uint32_t code) {
  pb::ContextProfileOpMsg op;
  op.mutable_op()->set_op_code(code);
  return op.SerializeAsString();
}

pb::UuidMsg uuidMsg(uint64_t left, uint64_t right) {
  pb::UuidMsg id;
  id.set_left(left);
  id.set_right(right);
  return id;
}

// With full false the body holds only the id, which is how a cleared profile looks in the new
// object body. The full form adds one FQDN value and a generation, so the two can be told apart in
// the item that results.
std::string profileBody(uint64_t left, uint64_t right, bool full) {
  pb::ContextProfileMsg p;
  *p.mutable_id() = uuidMsg(left, right);
  if (full) {
    auto* a = p.add_attribute();
    a->set_key("DOMAIN_NAME");
    auto* v = a->add_value();
    v->set_text("www\\.example\\.com");
    v->set_number(5);
    p.set_generation(3);
  }
  return p.SerializeAsString();
}

// Works for message types that have an id field. The body carries nothing else, which is enough
// for the client to build the item's key.
template <typename Msg>
std::string objectBody(uint64_t left) {
  Msg m;
  *m.mutable_id() = uuidMsg(left, 0);
  return m.SerializeAsString();
}

// Used both as an object body and as an operation; the parse of either has to fail and give no
// item.
const std::string kUnparsable("\x0a\xff\xff\xff\xff\x0f", 6);

// A nullopt leaves the field unset. The client treats a missing operation, body or old body as
// cases of their own, so the helper must not turn them into empty strings.
pb::MonitorUpdateMsg update(uint32_t type, std::optional<uint32_t> op,
                            std::optional<std::string> body, std::optional<std::string> old) {
  pb::MonitorUpdateMsg u;
  u.set_object_type(type);
  if (op) u.set_operation(opBytes(*op));
  if (body) u.set_object_body(*body);
  if (old) u.set_old_object_body(*old);
  return u;
}

class HarrowdbClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variables are set before the client is built, so that the environment the tests are
    // started from can't decide the endpoint or make the address lookup fail.
    unsetenv("HARROWDB_ENDPOINT");
    setenv("PQUTIL_MGMT_IP", "127.0.0.1", 1);
    unsetenv("PQUTIL_FAIL");
    // Several expected lines are logged below the usual level; TearDown puts both levels back to
    // 4.
    daemonLogLevel = 6;
    kiv::Logger::logLevel = 6;
    queue = std::make_shared<ConfigQueue>();
    client = std::make_shared<HarrowdbClient>(provider, queue);
  }
  void TearDown() override {
    ConfigQueueEntry* e = nullptr;
    while (queue->tryPop(e)) delete e;
    client.reset();
    daemonLogLevel = 4;
    kiv::Logger::logLevel = 4;
  }
  // Takes the next entry without waiting and gives null when the queue is empty. The caller owns
  // the result, so the tests wrap it in a unique_ptr.
  ConfigQueueEntry* popEntry() {
    ConfigQueueEntry* e = nullptr;
    return queue->tryPop(e) ? e : nullptr;
  }

  // Declared before the queue and the client, so it is constructed first and destroyed last and
  // outlives the client that was built on it.
  kiv::AsioKivProvider provider{kiv::AsioKivProvider::Options{}, ""};
  std::shared_ptr<ConfigQueue> queue;
  std::shared_ptr<HarrowdbClient> client;
};

TEST_F(HarrowdbClientTest, UpdatesBecomeItems) {
  const uint32_t CP = quendel::OBJECT_TYPE_CONTEXT_PROFILE, BAR = quendel::OBJECT_TYPE_BARRIER,
                 TOG = quendel::OBJECT_TYPE_SECURITY_FEATURE_TOGGLE,
                 L7 = quendel::OBJECT_TYPE_LCP_L7;
  // The clear rows pass idOnly as the new body and full as the old one, so a mix-up of the two
  // shows in the item's body.
  const std::string full = profileBody(1, 2, true), idOnly = profileBody(1, 2, false);
  const std::string key = uuidMsg(1, 2).SerializeAsString();
  const std::string bar = objectBody<pb::BarrierMsg>(4),
                    tog = objectBody<pb::SecurityFeatureToggleMsg>(6),
                    l7 = objectBody<pb::LcpL7Msg>(8);
  struct Row {
    const char* name;
    pb::MonitorUpdateMsg update;
    bool synced;                     // initialSyncDone before the update
    std::optional<ConfigItem> item;  // the one item expected, or none
    const char* line;                // a log line expected
  };
  // An update gives one item or none. A profile clear needs both bodies: the new one supplies the
  // key, the old one the item's body. A toggle clear without an old body gives nothing either. A
  // barrier becomes a SET whatever its operation says, even with none at all. An unknown type or
  // op code, or a part that can't be parsed, is logged and dropped.
  const std::vector<Row> rows = {
      {"profile set", update(CP, 7, full, std::nullopt), false,
       ConfigItem(CP, key, ConfigItem::SET, full),
       "Received QFW ContextProfileMsg msg, ID: 01000000-0000-0000-0200-000000000000, op: 7"},
      {"profile clear with old body: key from the new body, body the old one",
       update(CP, 8, idOnly, full), false, ConfigItem(CP, key, ConfigItem::CLEAR, full),
       "QFW ContextProfileMsg msg details: (Operation CLEAR)"},
      {"profile clear without old body", update(CP, 8, idOnly, std::nullopt), false, std::nullopt,
       "No old_object_body in CLEAR ContextProfileMsg"},
      {"profile clear without object body", update(CP, 8, std::nullopt, full), false, std::nullopt,
       "received update of object CONTEXT_PROFILE (empty value)"},
      {"profile with an unknown op code", update(CP, 99, full, full), false, std::nullopt,
       "op: 99"},
      {"barrier clear becomes a set", update(BAR, 8, bar, std::nullopt), true,
       ConfigItem(BAR, uuidMsg(4, 0).SerializeAsString(), ConfigItem::SET, bar),
       "received delta update of object BARRIER"},
      {"barrier without operation", update(BAR, std::nullopt, bar, std::nullopt), false,
       ConfigItem(BAR, uuidMsg(4, 0).SerializeAsString(), ConfigItem::SET, bar),
       "Received BARRIER msg: id {"},
      {"layer-7 generation", update(L7, 7, l7, std::nullopt), false,
       ConfigItem(L7, uuidMsg(8, 0).SerializeAsString(), ConfigItem::SET, l7),
       "Received LCP L7 msg: "},
      {"toggle set", update(TOG, 7, tog, std::nullopt), true,
       ConfigItem(TOG, uuidMsg(6, 0).SerializeAsString(), ConfigItem::SET, tog),
       "type: 195 - SECURITY_FEATURE_TOGGLE, op: 7"},
      {"toggle clear", update(TOG, 8, tog, tog), false,
       ConfigItem(TOG, uuidMsg(6, 0).SerializeAsString(), ConfigItem::CLEAR, tog),
       "Security Feature msg details: (Operation CLEAR)"},
      {"toggle clear without old body", update(TOG, 8, tog, std::nullopt), false, std::nullopt,
       "No old_object_body in CLEAR Security Feature msg"},
      {"invalid type", update(0, 7, full, std::nullopt), false, std::nullopt,
       "received INVALID type msg from HarrowDB"},
      {"unmonitored type", update(77, 7, full, std::nullopt), false, std::nullopt,
       "received update of object UNKNOWN (ObjTypeToString)"},
      {"unparsable profile body", update(CP, 7, kUnparsable, std::nullopt), false, std::nullopt,
       "unable to parse the object body of harrowdb CONTEXT_PROFILE update"},
      {"unparsable barrier body", update(BAR, 7, kUnparsable, std::nullopt), false, std::nullopt,
       "unable to parse the object body of harrowdb BARRIER update"},
      {"unparsable operation",
       [&] {
         // update() can only encode a valid operation, so this row overwrites the field
         // afterwards. Both bodies are good, which leaves the operation as the sole reason for the
         // failure.
         auto u = update(TOG, std::nullopt, tog, tog);
         u.set_operation(kUnparsable);
         return u;
       }(),
       false, std::nullopt, "unable to parse the operation of harrowdb SECURITY_FEATURE_TOGGLE"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kivtest::LogCapture log;
    // Items pile up in pendingItems until a transaction ends, and no row ends one, so the list is
    // emptied by hand. The sync flag is set for each row too, which makes the rows independent of
    // their order.
    client->pendingItems.clear();
    client->initialSyncDone = row.synced;
    client->onObjectUpdate(row.update);
    if (row.item) {
      ASSERT_EQ(client->pendingItems.size(), 1u);
      const ConfigItem& got = client->pendingItems.front();
      EXPECT_EQ(got.type, row.item->type);
      EXPECT_EQ(got.op, row.item->op);
      EXPECT_EQ(got.key, row.item->key);
      EXPECT_EQ(got.body, row.item->body);
    } else {
      EXPECT_TRUE(client->pendingItems.empty());
    }
    EXPECT_TRUE(log.contains(row.line)) << row.line;
  }
}

TEST_F(HarrowdbClientTest, TransactionEndsQueueEntriesAndTrackTheInitialSync) {
  // The two numbers are read only for 'e' steps; the others just change the client's state.
  struct Step {
    char event;       // 'u' up, 'd' down, 'p' a profile update, 'e' transaction end
    int initialSync;  // for 'e': the entry's flag,
    size_t items;     // and its item count
  };
  const Step up{'u', 0, 0}, down{'d', 0, 0}, profile{'p', 0, 0};
  // Each transaction end queues an entry, even an empty one. The first end after an up report is
  // the initial sync, later ones are deltas, and an end with no channel up is never a sync. In the
  // second cut-off case one item is lost with the channel and two arrive on the next, so the entry
  // holds 2 items, not 3.
  const std::vector<Step> steps = {
      {'e', 0, 0}, up, {'e', 1, 0}, {'e', 0, 0}, down, {'e', 0, 0}, up, {'e', 1, 0}, {'e', 0, 0},
      // A sync cut off by a down report that still ends: no initial sync, and what came of it
      // was dropped with the channel.
      down, up, profile, down, {'e', 0, 0},
      // Cut off without an end: its item is gone, the next connection's sync holds its own.
      up, profile, down, up, profile, profile, {'e', 1, 2},
      // A delta cut off the same way.
      profile, down, up, {'e', 1, 0}};
  const pb::MonitorUpdateMsg profileSet =
      update(quendel::OBJECT_TYPE_CONTEXT_PROFILE, 7, profileBody(1, 2, true), std::nullopt);
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    if (steps[i].event == 'u') client->onChannelStatus(true);
    if (steps[i].event == 'd') client->onChannelStatus(false);
    if (steps[i].event == 'p') client->onObjectUpdate(profileSet);
    // Up, down and update steps must not queue anything. If one did, the next end would pop the
    // wrong entry or the check after the loop would find one left over.
    if (steps[i].event != 'e') continue;
    client->onTransactionEnd();
    std::unique_ptr<ConfigQueueEntry> e(popEntry());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->command, 0u);
    EXPECT_EQ(e->items.size(), steps[i].items);
    EXPECT_EQ(e->initialSync, steps[i].initialSync == 1);
  }
  EXPECT_EQ(popEntry(), nullptr);
}

// A channel that goes down before the initial sync ended says so, and so does one that cuts a
// later transaction off; neither leaves anything to apply.
TEST_F(HarrowdbClientTest, ACutOffSyncOrTransactionIsAWarningAndNothingIsApplied) {
  kivtest::LogCapture log;
  const pb::MonitorUpdateMsg profileSet =
      update(quendel::OBJECT_TYPE_CONTEXT_PROFILE, 7, profileBody(1, 2, true), std::nullopt);
  // Two updates arrive but no transaction end, so the sync is incomplete. The warning gives the
  // number received, and both items are dropped.
  client->onChannelStatus(true);
  client->onObjectUpdate(profileSet);
  client->onObjectUpdate(profileSet);
  client->onChannelStatus(false);
  EXPECT_TRUE(log.contains("harrowdb initial sync incomplete when the channel went down (2 "
                           "updates received); stored profiles are kept"));
  EXPECT_TRUE(client->pendingItems.empty());

  client->onChannelStatus(true);
  // This end completes the second connection's sync with no items. The update after it therefore
  // belongs to a later transaction, and losing the channel now gives the other warning, with a
  // count of 1.
  client->onTransactionEnd();
  client->onObjectUpdate(profileSet);
  // Removes the first half's warning, or the check below that "initial sync incomplete" is absent
  // would fail.
  log.take();
  client->onChannelStatus(false);
  EXPECT_TRUE(log.contains("harrowdb transaction cut off when the channel went down; 1 updates "
                           "dropped until the next initial sync"));
  EXPECT_FALSE(log.contains("initial sync incomplete"));
  EXPECT_TRUE(client->pendingItems.empty());
  // The one entry in the queue is the empty sync; neither down report added another.
  std::unique_ptr<ConfigQueueEntry> sync(popEntry());
  ASSERT_TRUE(sync);
  EXPECT_TRUE(sync->initialSync);
  EXPECT_TRUE(sync->items.empty());
  EXPECT_EQ(popEntry(), nullptr);
}

TEST_F(HarrowdbClientTest, ATransactionsItemsGoTogetherInOrder) {
  // The updates come as barrier, profile, layer-7, which is not the order in which start()
  // registers the types (129, 110, 195, 251). The item list must follow arrival, and the end of
  // the transaction must leave nothing pending.
  client->onChannelStatus(true);
  client->onObjectUpdate(
      update(quendel::OBJECT_TYPE_BARRIER, 7, objectBody<pb::BarrierMsg>(1), std::nullopt));
  client->onObjectUpdate(
      update(quendel::OBJECT_TYPE_CONTEXT_PROFILE, 7, profileBody(1, 2, true), std::nullopt));
  client->onObjectUpdate(
      update(quendel::OBJECT_TYPE_LCP_L7, 7, objectBody<pb::LcpL7Msg>(1), std::nullopt));
  client->onTransactionEnd();
  std::unique_ptr<ConfigQueueEntry> e(popEntry());
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->initialSync);
  std::vector<uint32_t> types;
  for (const auto& item : e->items) types.push_back(item.type);
  EXPECT_EQ(types, (std::vector<uint32_t>{110, 129, 251}));
  EXPECT_TRUE(client->pendingItems.empty());
}

TEST_F(HarrowdbClientTest, StartRegistersFourStatementsAndDropsWaitingEntries) {
  queue->push(new ConfigQueueEntry());  // deleted by start (LeakSanitizer would tell)
  client->start();
  EXPECT_EQ(queue->size(), 0u);
  ASSERT_EQ(client->monitorStatements.size(), 4u);
  // Copied into a vector so that each statement can be checked by its position, which is the order
  // of registration.
  std::vector<pb::MonitorStatementMsg> st(client->monitorStatements.begin(),
                                          client->monitorStatements.end());
  EXPECT_EQ(st[0].statement().object_type(), 129u);
  EXPECT_EQ(st[1].statement().object_type(), 110u);
  EXPECT_EQ(st[2].statement().object_type(), 195u);
  EXPECT_EQ(st[3].statement().object_type(), 251u);
  pb::ContextProfileOpMsg select;
  ASSERT_TRUE(select.ParseFromString(st[0].statement().select().op()));
  EXPECT_EQ(select.op().op_code(), 1u);
  // The has_ checks tell a field set to false from one that is absent. Profiles and toggles ask
  // for existing objects, barriers refuse them explicitly, and the layer-7 statement leaves the
  // field unset.
  EXPECT_TRUE(st[0].has_include_existing() && st[0].include_existing());
  EXPECT_TRUE(st[1].has_include_existing() && !st[1].include_existing());
  EXPECT_FALSE(st[2].statement().has_select());
  EXPECT_TRUE(st[2].include_existing());
  EXPECT_FALSE(st[3].has_include_existing());
  // The layer-7 statement wraps its select code in a RuleOpMsg, where the profile statement uses a
  // ContextProfileOpMsg.
  pb::RuleOpMsg rule;
  ASSERT_TRUE(rule.ParseFromString(st[3].statement().select().op()));
  EXPECT_EQ(rule.op().op_code(), 1u);
  // Stopping keeps the statements registered; only the work of the client ends.
  client->stop();
  EXPECT_EQ(client->monitorStatements.size(), 4u);
}

TEST_F(HarrowdbClientTest, GenerationReply) {
  ConfigCache* cache = ConfigCache::GetInstance();
  // Far enough above the current value to count as a raise. It also lets the rows name the
  // unchanged generation as base - 1000.
  const uint64_t base = cache->generation.load() + 1000;
  // Builds a reply object as the client receives it, with the layer-7 message serialized inside.
  // Without an argument the message parses but has no generation.
  auto object = [](std::optional<uint64_t> generation) {
    pb::LcpL7Msg m;
    m.mutable_id()->set_left(1);
    if (generation) m.set_generation(*generation);
    pb::TypedObjectMsg t;
    t.set_object(m.SerializeAsString());
    return t;
  };
  struct Row {
    const char* name;
    uint32_t status;
    std::list<pb::TypedObjectMsg> objects;
    uint64_t generationAfter;
    bool dirtyAfter;
    const char* line;  // expected, or null for no line at all
  };
  // Only a good status with exactly one object that has a generation raises the cache's value and
  // makes it dirty. The failed row carries a usable object, so the status has to be checked as
  // well. The row that succeeds must stay last, since after it the generation is base and the
  // other rows' expectation would no longer hold.
  const std::vector<Row> rows = {
      {"failed", 14, {object(base)}, base - 1000, false, "Get Lcp_L7 generation number failed."},
      {"none", 0, {}, base - 1000, false, "Lcp_L7 generation number msg empty."},
      {"two",
       0,
       {object(base), object(base)},
       base - 1000,
       false,
       "Lcp_L7 generation number msg empty."},
      {"without generation", 0, {object(std::nullopt)}, base - 1000, false, nullptr},
      {"one", 0, {object(base)}, base, true, "First boot, get Lcp_L7 generation number"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Reset for each row, so that dirtyAfter shows what this reply did.
    cache->dirty = false;
    kivtest::LogCapture log;
    kiv::rpc::Status status;
    status.code = row.status;
    client->onLcpL7GenerationReply(row.objects, status);
    EXPECT_EQ(cache->generation.load(), row.generationAfter);
    EXPECT_EQ(cache->dirty.load(), row.dirtyAfter);
    if (row.line) {
      EXPECT_TRUE(log.contains(row.line));
    } else {
      EXPECT_TRUE(log.take().empty());
    }
  }
  // The last row leaves the process-wide cache dirty. The raised generation stays, which is why
  // tests take their values relative to the current one.
  cache->dirty = false;
}

// Uses no fixture, so it sets up the environment itself. The endpoint is made from the management
// address with a fixed scheme and port, and a lookup that throws must leave it empty without the
// exception leaving the client.
TEST(HarrowdbClientEndpoint, FromTheManagementAddressOrEmpty) {
  unsetenv("HARROWDB_ENDPOINT");
  kiv::AsioKivProvider provider{kiv::AsioKivProvider::Options{}, ""};
  auto queue = std::make_shared<ConfigQueue>();
  {
    setenv("PQUTIL_MGMT_IP", "10.1.2.3", 1);
    unsetenv("PQUTIL_FAIL");
    kivtest::LogCapture log;
    HarrowdbClient client(provider, queue);
    EXPECT_EQ(client.endpointText(), "tcp://10.1.2.3:2480");
    EXPECT_EQ(log.count("Capturing exception from PQUtil::Init"), 0u);
  }
  // The two values make the lookup fail at different points. Either way the exception is logged
  // once, and asking for the endpoint text doesn't log it again. The address is still set from
  // above, so the failure comes from PQUTIL_FAIL alone.
  for (const char* failure : {"init", "address"}) {
    SCOPED_TRACE(failure);
    setenv("PQUTIL_FAIL", failure, 1);
    kivtest::LogCapture log;
    HarrowdbClient client(provider, queue);
    EXPECT_EQ(client.endpointText(), "");
    EXPECT_EQ(log.count("Capturing exception from PQUtil::Init"), 1u);
  }
  // The environment belongs to the whole process; a failure left switched on would reach clients
  // built by later tests.
  unsetenv("PQUTIL_FAIL");
  unsetenv("PQUTIL_MGMT_IP");
}

// The numbers are written out rather than taken from the constants, so a changed constant is
// noticed. 0 has a text of its own, while 130, right next to a known type, gets the unknown one.
TEST(HarrowdbObjectTypes, Texts) {
  EXPECT_EQ(quendel::ObjTypeToString(129), "CONTEXT_PROFILE");
  EXPECT_EQ(quendel::ObjTypeToString(110), "BARRIER");
  EXPECT_EQ(quendel::ObjTypeToString(195), "SECURITY_FEATURE_TOGGLE");
  EXPECT_EQ(quendel::ObjTypeToString(251), "LCP_L7");
  EXPECT_EQ(quendel::ObjTypeToString(0), "OBJECT_TYPE_INVALID");
  EXPECT_EQ(quendel::ObjTypeToString(130), "UNKNOWN (ObjTypeToString)");
}

TEST(HarrowdbUuid, HalvesAreLittleEndianFirstHalfFirst) {
  // The lowest byte of the left half comes first: 0x0807060504030201 gives 01 02 up to 08, and the
  // right half goes on with 09 up to 10 (hex). Unset halves read as 0 in protobuf, so an empty
  // message gives the all-zero id.
  Uuid id = quendel::UuidFromMsg(uuidMsg(0x0807060504030201ull, 0x100f0e0d0c0b0a09ull));
  EXPECT_EQ(UuidToString(id), "01020304-0506-0708-090a-0b0c0d0e0f10");
  EXPECT_EQ(UuidToString(quendel::UuidFromMsg(pb::UuidMsg())),
            "00000000-0000-0000-0000-000000000000");
}

}  // namespace
