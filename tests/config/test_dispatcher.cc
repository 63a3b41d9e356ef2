// quendel::CfgMsgDispatcher: items to the configuration cache, the active trie, the IDS
// switch and the log lines; barriers, compile failures and the loop's commands.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/cfg_dispatcher.h"
#include "config/config_cache.h"
#include "support/log_capture.h"

namespace {

namespace pb = velorn::kiv::harrowdb;
using quendel::CfgMsgDispatcher;
using quendel::ConfigQueue;
using quendel::ConfigQueueEntry;

const uint32_t CP = quendel::OBJECT_TYPE_CONTEXT_PROFILE, BAR = quendel::OBJECT_TYPE_BARRIER,
               TOG = quendel::OBJECT_TYPE_SECURITY_FEATURE_TOGGLE, L7 = quendel::OBJECT_TYPE_LCP_L7;

// Builds an id from its two 64-bit halves. Each half goes to bytes lowest byte first, so
// uuidMsg(1) prints as 01000000-0000-0000-0000-000000000000 and the log lines show the same id as
// (1 : 0). The expected texts in the tables depend on both forms.
pb::UuidMsg uuidMsg(uint64_t left, uint64_t right = 0) {
  pb::UuidMsg id;
  id.set_left(left);
  id.set_right(right);
  return id;
}

// One attribute value. A field that holds nullopt is left out of the protobuf message, which is
// different from a field that is present with a zero or empty value; the rows with invalid values
// need that difference.
struct Value {
  std::optional<std::string> text;
  std::optional<uint32_t> number;
};
// One attribute of a profile. A nullopt key gives an attribute without a key, which the dispatcher
// has to skip with a log line.
struct Attr {
  std::optional<std::string> key;
  std::vector<Value> values;
};

// Turns the nested initializer lists into a profile message with only the fields that were given.
// Generation 0 means that no generation is set, so an item built without one leaves the cache's
// generation as it is.
pb::ContextProfileMsg profile(uint64_t id, std::vector<Attr> attrs, uint64_t generation = 0) {
  pb::ContextProfileMsg p;
  *p.mutable_id() = uuidMsg(id, 0);
  for (const Attr& a : attrs) {
    auto* am = p.add_attribute();
    if (a.key) am->set_key(*a.key);
    for (const Value& v : a.values) {
      auto* vm = am->add_value();
      if (v.text) vm->set_text(*v.text);
      if (v.number) vm->set_number(*v.number);
    }
  }
  if (generation) p.set_generation(generation);
  return p;
}

// The key holds the id alone and the body the whole message, id included. The two matter
// separately: when the body can't be parsed, the id in the key still names the profile, both in
// the error line and in an initial sync.
ConfigItem profileItem(uint32_t op, const pb::ContextProfileMsg& p) {
  return ConfigItem(CP, p.id().SerializeAsString(), op, p.SerializeAsString());
}

// A SET for a profile with a single FQDN pattern. The pattern is a regular expression, so dots are
// escaped, and the number is what match() returns when the pattern hits.
ConfigItem fqdnSet(uint64_t id, const std::string& pattern, uint32_t number) {
  return profileItem(ConfigItem::SET, profile(id, {{"DOMAIN_NAME", {{pattern, number}}}}));
}

// The text "x" and the number 1 need not equal what is stored, because the profile is found by its
// id. The DOMAIN_NAME attribute does have a role: a body with an IDS attribute would be ignored
// for CLEAR too.
ConfigItem fqdnClear(uint64_t id) {
  return profileItem(ConfigItem::CLEAR, profile(id, {{"DOMAIN_NAME", {{"x", 1}}}}));
}

// Each barrier has the same object id, so barriers differ only in their number, and that number is
// what the "Realized" line reports.
ConfigItem barrier(uint64_t n) {
  pb::BarrierMsg b;
  *b.mutable_id() = uuidMsg(1);
  b.set_barrier(n);
  return ConfigItem(BAR, b.id().SerializeAsString(), ConfigItem::SET, b.SerializeAsString());
}

// Each pair is a feature id and its enabled flag, and either can be absent. That lets a row build
// half-filled features, which must not decide the IDS state. A CLEAR needs no features, only the
// id of the toggle object.
ConfigItem toggle(uint32_t op, uint64_t id,
                  std::vector<std::pair<std::optional<uint32_t>, std::optional<bool>>> features) {
  pb::SecurityFeatureToggleMsg t;
  *t.mutable_id() = uuidMsg(id);
  for (const auto& f : features) {
    auto* fm = t.add_feature();
    if (f.first) fm->set_feature_id(*f.first);
    if (f.second) fm->set_enabled(*f.second);
  }
  return ConfigItem(TOG, t.id().SerializeAsString(), op, t.SerializeAsString());
}

// With nullopt the message is well formed but has no generation; the dispatcher then logs that and
// leaves the cache clean.
ConfigItem lcpL7(std::optional<uint64_t> generation) {
  pb::LcpL7Msg m;
  *m.mutable_id() = uuidMsg(9);
  if (generation) m.set_generation(*generation);
  return ConfigItem(L7, m.id().SerializeAsString(), ConfigItem::SET, m.SerializeAsString());
}

// A body that protobuf has to reject. Tests put it in profile and barrier items, where the outcome
// differs: a bad profile is skipped, a bad barrier ends the walk through the entry.
const std::string kUnparsable("\x0a\xff\xff\xff\xff\x0f", 6);

// Value numbers of the ids that the active trie gives for `name`.
std::set<uint32_t> match(const std::string& name) {
  // The value number sits in bytes 8 to 11 of an attribute's id, lowest byte first. Number 5 gives
  // 00000000-0000-0000-0500-000000000000, so u[8] is 5 and the other three bytes add nothing.
  // Reading through GetActiveTrie means that only committed patterns count, not those merely
  // stored in the cache.
  UuidSet ids;
  ConfigCache::GetInstance()->GetActiveTrie()->getMatchingUUIDs(name, ids);
  std::set<uint32_t> out;
  for (const Uuid& u : ids) out.insert(u[8] | (u[9] << 8) | (u[10] << 16) | (u[11] << 24));
  return out;
}

// Drives a dispatcher against the real process-wide cache. The log capture is a member, so it is
// in place before SetUp runs and collects the lines of the whole test.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Many of the expected lines are below the usual level, so both log levels are raised here and
    // put back to 4 in TearDown. The two are separate variables and have to change together.
    daemonLogLevel = 6;
    kiv::Logger::logLevel = 6;
    queue = std::make_shared<ConfigQueue>();
    dispatcher = std::make_unique<CfgMsgDispatcher>(queue, nullptr);
  }
  void TearDown() override {
    // The cache is process-wide: leave it empty and clean for the next test.
    ConfigCache* cache = ConfigCache::GetInstance();
    // The range covers the profile ids the tests use with room to spare; removing an id that isn't
    // stored does no harm. A test that stores a profile above 20 has to widen it, or the profile
    // leaks into later tests.
    for (uint64_t id = 1; id <= 20; ++id) {
      pb::UuidMsg m = uuidMsg(id);
      cache->RemoveProfile(quendel::UuidFromMsg(m));
    }
    // Removing profiles changes only the stored set. The active trie keeps its old patterns until
    // a compile and a commit replace it, so without these steps the next test could still match
    // them.
    ASSERT_TRUE(cache->Compile());
    cache->Commit();
    cache->dirty = false;
    // The queue hands out raw pointers and the one who pops owns the entry, so whatever a test
    // left behind is freed here.
    ConfigQueueEntry* e = nullptr;
    while (queue->tryPop(e)) delete e;
    daemonLogLevel = 4;
    kiv::Logger::logLevel = 4;
  }
  // Calls processConfigUpdate directly, without the queue or a thread, so the effects can be
  // checked as soon as it returns. The result is false when the compile fails; skipped or
  // unparsable items still give true.
  bool apply(std::vector<ConfigItem> items, bool initialSync = false) {
    ConfigQueueEntry entry;
    entry.items.assign(items.begin(), items.end());
    entry.initialSync = initialSync;
    return dispatcher->processConfigUpdate(entry);
  }

  kivtest::LogCapture log;
  std::shared_ptr<ConfigQueue> queue;
  std::unique_ptr<CfgMsgDispatcher> dispatcher;
};

TEST_F(DispatcherTest, ProfileItemsToCacheAndTrie) {
  ConfigCache* cache = ConfigCache::GetInstance();
  // Relative to the current value, because the generation lives in the process-wide cache and
  // earlier tests may have raised it.
  const uint64_t gen = cache->generation.load() + 10;
  struct Row {
    const char* name;
    std::vector<ConfigItem> items;
    const char* probe;           // a name matched against the active trie afterwards
    std::set<uint32_t> matches;  // the value numbers it gives
    size_t profiles;             // profiles stored afterwards
    std::vector<const char*> lines;
  };
  const std::vector<Row> rows = {
      {"set with two values",
       {profileItem(
           ConfigItem::SET,
           profile(1, {{"DOMAIN_NAME", {{"www\\.example\\.com", 1}, {".*\\.example\\.com", 2}}}},
                   gen))},
       "www.example.com",
       {1, 2},
       1,
       {"parsing context profile msg 1 : 0",
        "successfully created context profile 01000000-0000-0000-0000-000000000000(1 : 0)",
        "config cache is dirty, compile new config", "successfully commited config"}},
      {"second profile, number 5",
       {fqdnSet(2, "mail\\.example\\.org", 5)},
       "mail.example.org",
       {5},
       2,
       {}},
      {"set again replaces", {fqdnSet(1, "ftp\\.example\\.com", 3)}, "www.example.com", {}, 2, {}},
      {"IDS profile is ignored for set",
       {profileItem(ConfigItem::SET, profile(1, {{"IDS", {}}, {"DOMAIN_NAME", {{"x\\.com", 9}}}}))},
       "ftp.example.com",
       {3},
       2,
       {"ignoring IDS context profile 01000000-0000-0000-0000-000000000000 (1 : 0)",
        "no config change"}},
      {"IDS profile is ignored for clear",
       {profileItem(ConfigItem::CLEAR, profile(1, {{"IDS", {}}}))},
       "ftp.example.com",
       {3},
       2,
       {"ignoring IDS context profile", "no config change"}},
      {"clear of a profile not stored",
       {fqdnClear(7)},
       "ftp.example.com",
       {3},
       2,
       {"no config change"}},
      {"invalid values and keys are skipped",
       {profileItem(
           ConfigItem::SET,
           profile(3,
                   {{std::nullopt, {{"a\\.com", 1}}},
                    {"APP_ID", {{"b\\.com", 2}}},
                    {"DOMAIN_NAME",
                     {{std::nullopt, 4}, {"c\\.com", std::nullopt}, {"", 6}, {"d\\.com", 7}}}}))},
       "d.com",
       {7},
       3,
       {"ignoring attribute with empty key",
        "container 03000000-0000-0000-0000-000000000000 has invalid attribute value for FQDN "
        "number: 4",
        "has invalid attribute value for FQDN text: \"c\\\\.com\""}},
      {"a set without FQDN values keeps the cache",
       {profileItem(ConfigItem::SET, profile(4, {{"APP_ID", {{"e\\.com", 1}}}}))},
       "d.com",
       {7},
       3,
       {"no config change"}},
      {"clear removes",
       {fqdnClear(1)},
       "ftp.example.com",
       {},
       2,
       {"deleting context profile 01000000-0000-0000-0000-000000000000 (1 : 0)"}},
      {"unparsable body and unknown type are skipped",
       {ConfigItem(CP, uuidMsg(5).SerializeAsString(), ConfigItem::SET, kUnparsable),
        ConfigItem(77, "", ConfigItem::SET, "")},
       "mail.example.org",
       {5},
       2,
       {"Unable to parse the harrowdb context profile (5 : 0)", "no config change"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Empties the capture so that a line logged by an earlier row can't satisfy this one.
    log.take();
    EXPECT_TRUE(apply(row.items));
    EXPECT_EQ(match(row.probe), row.matches);
    EXPECT_EQ(cache->ProfileCount(), row.profiles);
    EXPECT_FALSE(cache->dirty.load());
    for (const char* line : row.lines) EXPECT_TRUE(log.contains(line)) << line;
  }
  // Only the first row carries a generation. The later commits must keep it, so the last trie
  // still has that number.
  EXPECT_EQ(cache->GetActiveTrie()->generation, gen);
}

TEST_F(DispatcherTest, InitialSyncLeavesWhatTheDatabaseHolds) {
  ConfigCache* cache = ConfigCache::GetInstance();
  // A barrier whose body can't be parsed stops the walk, which makes the sync incomplete. What the
  // database holds is then unknown, so nothing may be removed on the strength of that entry.
  const ConfigItem badBarrier(BAR, "", ConfigItem::SET, kUnparsable);
  struct Row {
    const char* name;
    std::vector<ConfigItem> entry;
    bool initialSync;
    std::set<uint32_t> matchesAfter;  // of the stored profiles 1 to 3 (a1/a2/a3.example.com)
    size_t commits;                   // trie rebuilds for the entry
    std::vector<const char*> lines;
  };
  // A profile counts as held when the sync names it, even if its item changes nothing: in the
  // third row profile 3 comes as an IDS set and profile 1 with an unparsable body, and both stay.
  // A readable set with no FQDN values is different and deletes the profile. In the cut-short row
  // the pattern x for profile 2 comes after the bad barrier, so a2 still matches.
  const std::vector<Row> rows = {
      {"a sync without a profile removes it",
       {fqdnSet(1, "a1\\.example\\.com", 1), fqdnSet(3, "a3\\.example\\.com", 3)},
       true,
       {1, 3},
       1,
       {"deleting context profile 02000000-0000-0000-0000-000000000000 (2 : 0)"}},
      {"an empty sync removes every profile",
       {},
       true,
       {},
       1,
       {"deleting context profile 01000000-0000-0000-0000-000000000000 (1 : 0)",
        "deleting context profile 02000000-0000-0000-0000-000000000000 (2 : 0)",
        "deleting context profile 03000000-0000-0000-0000-000000000000 (3 : 0)"}},
      {"a sync that names every profile changes nothing else",
       {barrier(4), fqdnSet(2, "a2\\.example\\.com", 2), lcpL7(std::nullopt),
        profileItem(ConfigItem::SET, profile(3, {{"IDS", {}}})),
        ConfigItem(CP, uuidMsg(1).SerializeAsString(), ConfigItem::SET, kUnparsable)},
       true,
       {1, 2, 3},
       1,
       {"Realized lumo config of barrier 4"}},
      {"a profile left without FQDN values loses its patterns",
       {fqdnSet(1, "a1\\.example\\.com", 1), fqdnSet(2, "a2\\.example\\.com", 2),
        profileItem(ConfigItem::SET, profile(3, {{"APP_ID", {{"a3\\.example\\.com", 3}}}}))},
       true,
       {1, 2},
       1,
       {"deleting context profile 03000000-0000-0000-0000-000000000000 (3 : 0)"}},
      {"a sync cut short keeps every profile",
       {fqdnSet(1, "a1\\.example\\.com", 1), badBarrier, fqdnSet(2, "x\\.example\\.com", 2)},
       true,
       {1, 2, 3},
       1,
       {"initial sync not applied in full; stored profiles are kept"}},
      {"a transaction that is no initial sync removes nothing",
       {fqdnSet(1, "a1\\.example\\.com", 1)},
       false,
       {1, 2, 3},
       1,
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from the same three profiles, whatever the row before removed. This entry
    // isn't an initial sync, so it adds or replaces without deleting.
    ASSERT_TRUE(apply({fqdnSet(1, "a1\\.example\\.com", 1), fqdnSet(2, "a2\\.example\\.com", 2),
                       fqdnSet(3, "a3\\.example\\.com", 3)}));
    const uint64_t generation = cache->generation.load();
    log.take();
    EXPECT_TRUE(apply(row.entry, row.initialSync));
    std::set<uint32_t> got;
    for (const char* name : {"a1.example.com", "a2.example.com", "a3.example.com"})
      for (uint32_t n : match(name)) got.insert(n);
    EXPECT_EQ(got, row.matchesAfter);
    // Each stored profile has one pattern with its own number, so the count of matched numbers
    // must equal the count of profiles. A difference would mean that the cache and the active trie
    // disagree.
    EXPECT_EQ(cache->ProfileCount(), row.matchesAfter.size());
    // One commit for each entry, also when several profiles go at once: the empty sync deletes
    // three and still rebuilds the trie a single time.
    EXPECT_EQ(log.count("successfully commited config"), row.commits);
    EXPECT_FALSE(cache->dirty.load());
    // No item here carries a generation, so deleting profiles and recompiling must not move it.
    EXPECT_EQ(cache->generation.load(), generation);
    for (const char* line : row.lines) EXPECT_TRUE(log.contains(line)) << line;
  }
}

// Pins the byte layout that match() relies on: number 5 has to land in byte 8, the first byte of
// the second half.
TEST_F(DispatcherTest, FqdnAttributeIdCarriesTheValueNumber) {
  ASSERT_TRUE(apply({fqdnSet(1, "www\\.example\\.com", 5)}));
  UuidSet ids;
  ConfigCache::GetInstance()->GetActiveTrie()->getMatchingUUIDs("www.example.com", ids);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(UuidToString(*ids.begin()), "00000000-0000-0000-0500-000000000000");
}

TEST_F(DispatcherTest, Barriers) {
  struct Row {
    std::vector<ConfigItem> items;
    size_t realizedLines;
    const char* line;
  };
  // An entry reports at most one barrier: 7, 3 and 9 together give a single line, for 9. Number 0
  // counts as no barrier. Barriers don't make the cache dirty, so each row also logs that the
  // configuration didn't change.
  const std::vector<Row> rows = {
      {{barrier(7), barrier(3), barrier(9)}, 1, "Realized lumo config of barrier 9"},
      {{barrier(0), barrier(0)}, 0, "no config change"},
      {{}, 0, "no config change"},
  };
  for (const Row& row : rows) {
    log.take();
    EXPECT_TRUE(apply(row.items));
    EXPECT_EQ(log.count("Realized lumo config of barrier"), row.realizedLines);
    EXPECT_TRUE(log.contains(row.line));
    EXPECT_TRUE(log.contains("no config change"));
  }
}

TEST_F(DispatcherTest, UnparsableBarrierEndsTheWalkButWhatCameBeforeIsCommitted) {
  ConfigItem bad(BAR, "", ConfigItem::SET, kUnparsable);
  // The bad barrier sits between two profiles to show where the walk stops. Profile 1 and barrier
  // 5 come before it and take effect, profile 2 comes after it and doesn't, and the call still
  // returns true.
  EXPECT_TRUE(apply(
      {fqdnSet(1, "a\\.example\\.com", 1), barrier(5), bad, fqdnSet(2, "b\\.example\\.com", 2)}));
  EXPECT_TRUE(log.contains("Unable to parse the harrowdb barrier"));
  EXPECT_TRUE(log.contains("successfully commited config"));
  EXPECT_TRUE(log.contains("Realized lumo config of barrier 5"));
  EXPECT_EQ(match("a.example.com"), (std::set<uint32_t>{1}));
  EXPECT_EQ(match("b.example.com"), (std::set<uint32_t>{}));
}

TEST_F(DispatcherTest, IdsSwitch) {
  struct Row {
    const char* name;
    ConfigItem item;
    bool idsAfter;
    const char* uuidAfter;
    const char* line;
  };
  const char* u3 = "03000000-0000-0000-0000-000000000000";
  // The state carries over from row to row. Only a feature with id 4 and an enabled flag counts:
  // in the fourth row no feature has both, so IDS goes off but the stored UUID stays. In the fifth
  // the first {4, nullopt} is passed over, {4, true} decides and the later {4, false} is not
  // looked at. A CLEAR works only from the object whose UUID is stored, and empties it.
  const std::vector<Row> rows = {
      {"on", toggle(ConfigItem::SET, 3, {{4, true}}), true, u3,
       "Lumo: Ids enable update detected, new config = enabled, UUID: "
       "03000000-0000-0000-0000-000000000000"},
      {"same again", toggle(ConfigItem::SET, 3, {{4, true}}), true, u3,
       "IDS mode remains unchanged with newly parsed SecFeatureToggleMsg"},
      {"clear from another object", toggle(ConfigItem::CLEAR, 8, {}), true, u3,
       "Ignore ids status clear for UUID: 08000000-0000-0000-0000-000000000000, stored: "
       "03000000-0000-0000-0000-000000000000"},
      {"no feature 4 turns it off",
       toggle(ConfigItem::SET, 3, {{5, true}, {4, std::nullopt}, {std::nullopt, true}}), false, u3,
       "Resetting status to false, stored UUID: 03000000-0000-0000-0000-000000000000, prev: "
       "03000000-0000-0000-0000-000000000000"},
      {"first qualifying feature decides",
       toggle(ConfigItem::SET, 3, {{4, std::nullopt}, {4, true}, {4, false}}), true, u3,
       "Updating status to : 1, stored UUID: 03000000-0000-0000-0000-000000000000"},
      {"clear from the same object", toggle(ConfigItem::CLEAR, 3, {}), false, "",
       "Clear ids status for UUID: 03000000-0000-0000-0000-000000000000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log.take();
    EXPECT_TRUE(apply({row.item}));
    EXPECT_EQ(dispatcher->ids(), row.idsAfter);
    // The process-wide flag must follow the dispatcher's own state after each item, including
    // those that are ignored.
    EXPECT_EQ(_lumoIdsEnabled, row.idsAfter);
    EXPECT_EQ(dispatcher->toggleId(), row.uuidAfter);
    EXPECT_TRUE(log.contains(row.line)) << row.line;
    EXPECT_TRUE(log.contains("no config change"));  // a toggle never touches the cache
  }
}

TEST_F(DispatcherTest, LayerSevenGeneration) {
  ConfigCache* cache = ConfigCache::GetInstance();
  // Above the current generation, so the first item is a real raise and the second, gen - 1, an
  // older one that must not lower it.
  const uint64_t gen = cache->generation.load() + 5;
  EXPECT_TRUE(apply({lcpL7(gen)}));
  EXPECT_TRUE(log.contains("successfully commited config"));
  EXPECT_EQ(cache->GetActiveTrie()->generation, gen);
  log.take();
  EXPECT_TRUE(apply({lcpL7(gen - 1)}));  // not raised, yet dirty: compiled again
  EXPECT_TRUE(log.contains("successfully commited config"));
  EXPECT_EQ(cache->generation.load(), gen);
  log.take();
  EXPECT_TRUE(apply({lcpL7(std::nullopt)}));
  EXPECT_TRUE(log.contains("LcpL7Msg has no generation number"));
  EXPECT_TRUE(log.contains("no config change"));
}

TEST_F(DispatcherTest, CompileFailureAndRecovery) {
  ConfigCache* cache = ConfigCache::GetInstance();
  ASSERT_TRUE(apply({fqdnSet(1, "good\\.example\\.com", 1)}));
  log.take();
  // The bracket in the pattern is never closed, so the expression can't compile. The failure
  // covers the whole entry, and the barrier in it isn't realized.
  EXPECT_FALSE(apply({fqdnSet(2, ".*[\\.example\\.com", 2), barrier(4)}));
  EXPECT_TRUE(log.contains("failed to compile config"));
  EXPECT_TRUE(
      log.contains("Update runtime status to harrowdb (error, meta info): 4000, failed to compile "
                   "context profile config"));
  // The cache stays dirty so that the compile is tried again, while the active trie is still the
  // last good one and goes on matching.
  EXPECT_TRUE(cache->dirty.load());
  EXPECT_EQ(match("good.example.com"), (std::set<uint32_t>{1}));

  // Still dirty: the next entry compiles again and fails again.
  log.take();
  EXPECT_FALSE(apply({barrier(5)}));
  EXPECT_FALSE(log.contains("Realized lumo config"));

  // Remove the bad profile: committed, and the barrier reports the status cleared.
  log.take();
  EXPECT_TRUE(apply({fqdnClear(2), barrier(6)}));
  EXPECT_TRUE(log.contains("Realized lumo config of barrier 6"));
  EXPECT_TRUE(log.contains("Cleared lumo runtime status"));
  EXPECT_TRUE(log.contains("Update runtime status to harrowdb (error, meta info): 0, "));
  log.take();
  // The cleared status is reported once, on the first barrier after recovery; the next barrier
  // only reports its own number.
  EXPECT_TRUE(apply({barrier(7)}));
  EXPECT_FALSE(log.contains("Cleared lumo runtime status"));
  EXPECT_TRUE(log.contains("Realized lumo config of barrier 7"));
}

// The dispatcher has to remember a failed compile by itself. Here the cache looks clean and the
// entry succeeds, but no compile has succeeded since the failure, so barrier 3 must not be
// reported as realized.
TEST_F(DispatcherTest, FailedCompileWithoutBarrierThenUnchangedEntryIsNotRealized) {
  EXPECT_FALSE(apply({fqdnSet(2, ".*[\\.example\\.com", 2)}));
  ConfigCache::GetInstance()->RemoveProfile(quendel::UuidFromMsg(uuidMsg(2)));
  ConfigCache::GetInstance()->dirty = false;  // as if nothing were left to compile
  log.take();
  EXPECT_TRUE(apply({barrier(3)}));
  EXPECT_TRUE(log.contains("no config change"));
  EXPECT_FALSE(log.contains("Realized lumo config"));
}

TEST_F(DispatcherTest, LoopCommands) {
  struct Row {
    uint32_t command;
    const char* line;
  };
  for (const Row& row : {Row{ConfigQueueEntry::EXIT, nullptr}, Row{5, "unknown config command"}}) {
    log.take();
    // The first pass leaves its last entry in the queue. Without this drain the second pass would
    // apply it first, and behind.example.com would match.
    ConfigQueueEntry* left = nullptr;
    while (queue->tryPop(left)) delete left;
    // This local hides the fixture's apply() for the rest of the loop body.
    auto* apply = new ConfigQueueEntry();
    apply->items.push_back(fqdnSet(1, "loop\\.example\\.com", 1));
    queue->push(apply);
    if (row.command == ConfigQueueEntry::EXIT) {
      // The stop request takes its place in the queue behind the entry already there, so that
      // entry is still applied before the loop ends.
      dispatcher->stop();
    } else {
      auto* odd = new ConfigQueueEntry();
      odd->command = row.command;
      queue->push(odd);
    }
    auto* behind = new ConfigQueueEntry();
    behind->items.push_back(fqdnSet(2, "behind\\.example\\.com", 2));
    queue->push(behind);
    // Everything is queued before the thread starts, which makes the order fixed. An exit or an
    // unknown command ends run(), so join() returns; the second pass also shows that the same
    // dispatcher can run again.
    std::thread t([this] { dispatcher->run(); });
    t.join();
    EXPECT_TRUE(log.contains("starting config dispatcher"));
    EXPECT_TRUE(log.contains("process config update : success"));
    EXPECT_TRUE(log.contains("exiting config dispatcher"));
    if (row.line) {
      EXPECT_TRUE(log.contains(row.line));
    }
    EXPECT_EQ(match("loop.example.com"), (std::set<uint32_t>{1}));
    EXPECT_EQ(match("behind.example.com"), (std::set<uint32_t>{}));
    EXPECT_EQ(queue->size(), 1u);  // the entry behind the exit stays queued (freed by TearDown)
    EXPECT_FALSE(_lumoIdsEnabled);
  }
}

}  // namespace
