// ConfigCache: profiles, generation, compile and commit, replacement of the active trie.
// The cache is one per process, so every test leaves it without profiles.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config_cache.h"
#include "support/log_capture.h"

namespace {

using OxilFirewall::COxilFWL7Attribute;

// Stores n in bytes 8 and 9, low byte first, where matchActive reads it back: 300 becomes 0x2C,
// 0x01. Numbers above 65535 would lose their upper bits and collide.
Uuid id(uint32_t n) {
  Uuid u{};
  u[8] = static_cast<unsigned char>(n);
  u[9] = static_cast<unsigned char>(n >> 8);
  return u;
}

// Both arguments must stay within 0 to 7, because TearDown removes just those 64 ids. The fixed
// last byte keeps profile ids distinct from the attribute ids made by id().
Uuid profileId(unsigned char a, unsigned char b) {
  Uuid u{};
  u[0] = a;
  u[1] = b;
  u[15] = 0x77;
  return u;
}

// The pattern is a regular expression, so a literal dot has to be escaped.
COxilFWL7Attribute fqdn(uint32_t n, const std::string& pattern) {
  return COxilFWL7Attribute(OxilFirewall::FW_ATTR_KEY_DOMAIN_NAME, id(n), pattern,
                            OxilFirewall::FW_ATTR_OP_EQUALS);
}

// Returns a heap entry that SetProfile takes over. The cache frees it on replacement, so a test
// must not delete it.
ContextProfileEntry* profile(const Uuid& pid, std::initializer_list<COxilFWL7Attribute> attrs) {
  auto* entry = new ContextProfileEntry(pid);
  for (const auto& a : attrs) entry->AddAttribute(a);
  return entry;
}

// Looks a name up in the trie that is active now and turns the matched ids back into the numbers
// given to id(). Stored but uncommitted profiles do not show up here, and the ordered set makes
// the result independent of hash order.
std::set<uint32_t> matchActive(const std::string& name) {
  UuidSet out;
  ConfigCache::GetInstance()->GetActiveTrie()->getMatchingUUIDs(name, out);
  std::set<uint32_t> ids;
  for (const Uuid& u : out) ids.insert(u[8] | (u[9] << 8));
  return ids;
}

class ConfigCacheTest : public ::testing::Test {
 protected:
  ConfigCache* cache = ConfigCache::GetInstance();

  // Removing the profiles alone would leave their patterns in the active trie, so an empty one is
  // compiled and committed as well. The generation is not reset, since it can only rise, and tests
  // therefore have to work from its current value.
  void TearDown() override {
    // RemoveProfile returns false for an id that is not stored, so trying the whole range does no
    // harm.
    for (unsigned a = 0; a < 8; ++a)
      for (unsigned b = 0; b < 8; ++b) cache->RemoveProfile(profileId(a, b));
    ASSERT_EQ(cache->ProfileCount(), 0u);
    ASSERT_TRUE(cache->Compile());
    cache->Commit();
    cache->dirty = false;
  }
};

TEST_F(ConfigCacheTest, OneInstanceForConcurrentFirstCallers) {
  std::vector<std::future<ConfigCache*>> calls;
  // std::launch::async gives each call its own thread. The default policy could defer the calls
  // and run them one after another inside get().
  for (int i = 0; i < 4; ++i) calls.push_back(std::async(std::launch::async, ConfigCache::GetInstance));
  for (auto& c : calls) EXPECT_EQ(c.get(), cache);
  EXPECT_NE(cache->GetActiveTrie(), nullptr);
}

TEST_F(ConfigCacheTest, GenerationIsOnlyRaised) {
  kivtest::LogCapture logs;
  daemonLogLevel = kiv::LVL_DEBUG;
  kiv::Logger::logLevel = kiv::LVL_DEBUG;
  // Earlier tests in the same process may have raised the generation, so the expectations are
  // relative to this value.
  const uint64_t start = cache->generation;
  cache->UpdateGenerationNumber(start + 5);
  EXPECT_EQ(cache->generation, start + 5);
  EXPECT_TRUE(logs.contains("Updated generation number from " + std::to_string(start) + " to " +
                            std::to_string(start + 5)));
  // An equal number, a lower one still above the start, and zero must each be refused without
  // changing the generation.
  for (uint64_t lower : {start + 5, start + 1, uint64_t{0}}) {
    cache->UpdateGenerationNumber(lower);
    EXPECT_EQ(cache->generation, start + 5);
    EXPECT_TRUE(logs.contains("No generation update required from " + std::to_string(start + 5) +
                              " to " + std::to_string(lower) + "."));
  }
  const uint64_t top = uint64_t{1} << 63;  // unsigned compare: larger than any small value
  cache->UpdateGenerationNumber(top);
  EXPECT_EQ(cache->generation, top);
  cache->UpdateGenerationNumber(1);
  EXPECT_EQ(cache->generation, top);
  daemonLogLevel = kiv::LVL_INFO;
  kiv::Logger::logLevel = kiv::LVL_INFO;

  // An empty compile takes the generation and matches nothing.
  ASSERT_TRUE(cache->Compile());
  cache->Commit();
  // Compile stamps the current generation into the trie it builds, and Commit makes that trie the
  // active one.
  EXPECT_EQ(cache->GetActiveTrie()->generation, top);
  EXPECT_TRUE(matchActive("web.example.com").empty());
}

TEST_F(ConfigCacheTest, ProfilesStoredReplacedAndRemoved) {
  // Bytes {1, 2} and {2, 1} give the same hash, so storing, finding and removing p1 must not touch
  // p2.
  const Uuid p1 = profileId(1, 2), p2 = profileId(2, 1);  // same XOR
  ASSERT_EQ(UuidXorHash()(p1), UuidXorHash()(p2));
  cache->SetProfile(p1, profile(p1, {fqdn(1, R"(a\.com)")}));
  cache->SetProfile(p2, profile(p2, {fqdn(2, R"(b\.com)"), fqdn(3, R"(c\.com)")}));
  EXPECT_EQ(cache->ProfileCount(), 2u);
  ASSERT_NE(cache->FindProfile(p1), nullptr);
  ASSERT_NE(cache->FindProfile(p2), nullptr);
  EXPECT_EQ(cache->FindProfile(p1)->AttributeCount(), 1u);
  EXPECT_EQ(cache->FindProfile(p2)->AttributeCount(), 2u);

  // Replacing frees the earlier entry (the sanitizer build checks) and keeps the count.
  cache->SetProfile(p1, profile(p1, {fqdn(4, R"(d\.com)"), fqdn(4, R"(d\.com)")}));
  EXPECT_EQ(cache->ProfileCount(), 2u);
  EXPECT_EQ(cache->FindProfile(p1)->AttributeCount(), 1u);  // equal attributes held once

  // p2 contributes two attributes and p1 one after its replacement, hence 3. The attribute that p1
  // held first must be gone.
  std::set<COxilFWL7Attribute> collected;
  cache->FindProfile(p2)->CollectAttributes(collected);
  cache->FindProfile(p1)->CollectAttributes(collected);
  EXPECT_EQ(collected.size(), 3u);

  EXPECT_FALSE(cache->RemoveProfile(profileId(3, 3)));
  EXPECT_EQ(cache->ProfileCount(), 2u);
  EXPECT_TRUE(cache->RemoveProfile(p1));
  EXPECT_EQ(cache->FindProfile(p1), nullptr);
  EXPECT_NE(cache->FindProfile(p2), nullptr);
}

TEST_F(ConfigCacheTest, CommitPublishesAndEarlierCopiesStayUsable) {
  const Uuid p1 = profileId(1, 1);
  // web.example.com matches both the exact pattern and the wildcard, so a lookup must return both
  // ids.
  cache->SetProfile(p1, profile(p1, {fqdn(1, R"(web\.example\.com)"), fqdn(2, R"(.*\.example\.com)")}));
  // The generation is raised before Compile. Raised afterwards, it would be missing from the trie
  // and the comparison below would fail.
  cache->UpdateGenerationNumber(cache->generation + 1);
  ASSERT_TRUE(cache->Compile());
  cache->Commit();
  EXPECT_EQ(matchActive("web.example.com"), (std::set<uint32_t>{1, 2}));
  EXPECT_EQ(cache->GetActiveTrie()->generation, cache->generation.load());

  // The shared pointer keeps this trie alive across the next commit, so a reader that already
  // holds it goes on matching the old patterns while new lookups see the new ones.
  auto held = cache->GetActiveTrie();
  cache->SetProfile(p1, profile(p1, {fqdn(3, R"(mail\.example\.com)")}));
  ASSERT_TRUE(cache->Compile());
  cache->Commit();
  UuidSet old;
  held->getMatchingUUIDs("web.example.com", old);
  EXPECT_EQ(old.size(), 2u);
  EXPECT_TRUE(matchActive("web.example.com").empty());
  EXPECT_EQ(matchActive("mail.example.com"), (std::set<uint32_t>{3}));
}

TEST_F(ConfigCacheTest, ClearDirtyKeepsARaiseThatMissedTheCompile) {
  cache->dirty = true;
  ASSERT_TRUE(cache->Compile());
  cache->Commit();
  cache->ClearDirty();
  EXPECT_FALSE(cache->dirty);

  // The generation rises between Compile and Commit, so the committed trie carries the older
  // number. ClearDirty must then leave the flag set, or the change would never be compiled.
  cache->dirty = true;
  ASSERT_TRUE(cache->Compile());
  cache->UpdateGenerationNumber(cache->generation + 1);  // the I/O thread's generation reply
  cache->dirty = true;
  cache->Commit();
  cache->ClearDirty();
  EXPECT_TRUE(cache->dirty);
  EXPECT_LT(cache->GetActiveTrie()->generation, cache->generation.load());
  // This compile picks up the raised generation. Trie and cache agree again, and the flag can be
  // cleared.
  ASSERT_TRUE(cache->Compile());
  cache->Commit();
  cache->ClearDirty();
  EXPECT_FALSE(cache->dirty);
  EXPECT_EQ(cache->GetActiveTrie()->generation, cache->generation.load());
}

TEST_F(ConfigCacheTest, RefusedPatternKeepsTheActiveTrieAndEmptiesStaging) {
  kivtest::LogCapture logs;
  const Uuid good = profileId(1, 1), bad = profileId(2, 2);
  cache->SetProfile(good, profile(good, {fqdn(1, R"(a\.com)")}));
  ASSERT_TRUE(cache->Compile());
  cache->Commit();

  // The bracket is never closed, so this pattern cannot be compiled as a regular expression.
  cache->SetProfile(bad, profile(bad, {fqdn(2, R"(.*[\.example\.com)")}));
  // A valid profile next to the bad one shows that a failed compile publishes nothing, not even
  // the patterns that are in order.
  cache->SetProfile(profileId(3, 3), profile(profileId(3, 3), {fqdn(5, R"(e\.com)")}));
  EXPECT_FALSE(cache->Compile());
  EXPECT_TRUE(logs.contains("failed to compile regex .*[\\.example\\.com"));
  EXPECT_EQ(matchActive("a.com"), (std::set<uint32_t>{1}));
  EXPECT_TRUE(matchActive("e.com").empty());

  // Once the bad profile is gone, the next trie holds exactly the stored patterns, and
  // nothing of the half-built one.
  cache->RemoveProfile(bad);
  cache->RemoveProfile(good);
  ASSERT_TRUE(cache->Compile());
  cache->Commit();
  EXPECT_TRUE(matchActive("a.com").empty());
  EXPECT_EQ(matchActive("e.com"), (std::set<uint32_t>{5}));
  ExpressionUUIDTable table;
  // Counting the expressions finds leftovers that a lookup by name would not reveal. Only the
  // pattern of profile (3, 3) may remain.
  cache->GetActiveTrie()->dumpExpressionUUIDTable(table);
  EXPECT_EQ(table.size(), 1u);
}

TEST_F(ConfigCacheTest, ReplacedTrieStaysActiveUntilTheNextCommit) {
  const Uuid p1 = profileId(1, 1);
  cache->SetProfile(p1, profile(p1, {fqdn(1, R"(a\.com)")}));
  ASSERT_TRUE(cache->Compile());
  cache->Commit();

  auto loaded = std::make_shared<quendel::TrieRegexInterface>(0);
  ASSERT_TRUE(loaded->addExpression(R"(loaded\.org)", id(9)));
  // ReplaceActiveTrie exchanges the caller's pointer with the active one, so the new trie's
  // address has to be saved before the call.
  auto* loadedRaw = loaded.get();
  cache->ReplaceActiveTrie(loaded);
  EXPECT_EQ(cache->GetActiveTrie().get(), loadedRaw);
  ASSERT_NE(loaded, nullptr);  // the caller now holds the previous trie
  UuidSet previous;
  loaded->getMatchingUUIDs("a.com", previous);
  EXPECT_EQ(previous.size(), 1u);
  EXPECT_EQ(matchActive("loaded.org"), (std::set<uint32_t>{9}));

  std::shared_ptr<quendel::TrieRegexInterface> none;
  cache->ReplaceActiveTrie(none);  // refused: the cache never holds an empty pointer
  EXPECT_EQ(cache->GetActiveTrie().get(), loadedRaw);

  // Compile builds from the stored profiles alone, so the next commit drops the patterns of the
  // loaded trie and brings a.com back.
  ASSERT_TRUE(cache->Compile());
  cache->Commit();
  EXPECT_TRUE(matchActive("loaded.org").empty());
  EXPECT_EQ(matchActive("a.com"), (std::set<uint32_t>{1}));
}

// Set while the sink runs inside the destructor of the trie that a commit drops.
std::atomic<bool> destroyedWithMutexFree{false};
// Tells a destructor message that never came apart from one that came while the mutex was held.
std::atomic<bool> sawDestroy{false};

// Log sink that reacts to the destructor's message. It runs on the thread that drops the trie, in
// the middle of the destruction, which is the moment at which the mutex has to be free.
void probeSink(int, const char* line) {
  if (std::string(line).find("Destroying Trie.") == std::string::npos) return;
  sawDestroy = true;
  // Another thread must be able to take the cache's mutex while the old trie is destroyed.
  auto done = std::make_shared<std::promise<void>>();
  // The promise is shared with the thread because that thread may outlive this function when the
  // wait below times out.
  auto ready = done->get_future();
  // The thread is detached because joining it would hang if the committing thread held the mutex:
  // the commit would wait for the thread, and the thread for the mutex.
  std::thread([done] {
    ConfigCache::GetInstance()->GetActiveTrie();
    done->set_value();
  }).detach();
  // The bounded wait turns a held mutex into a false result after 5 seconds instead of a deadlock.
  destroyedWithMutexFree = ready.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

TEST_F(ConfigCacheTest, DroppedTrieIsDestroyedOutsideTheMutex) {
  const Uuid p1 = profileId(1, 1);
  cache->SetProfile(p1, profile(p1, {fqdn(1, R"(a\.com)")}));
  ASSERT_TRUE(cache->Compile());
  // The destructor's message must pass the log level to reach the sink, so debug is switched on
  // first. The sink is installed after Compile and removed right after Commit, which keeps the
  // trie dropped in TearDown from triggering it again.
  daemonLogLevel = kiv::LVL_DEBUG;
  kiv::Logger::logLevel = kiv::LVL_DEBUG;
  kiv::setLogSink(&probeSink);
  // Commit drops the last reference to the previous trie, so its destructor runs inside this call.
  // A copy held by the test would delay the destruction and the probe would see nothing.
  cache->Commit();
  kiv::setLogSink(nullptr);
  daemonLogLevel = kiv::LVL_INFO;
  kiv::Logger::logLevel = kiv::LVL_INFO;
  EXPECT_TRUE(sawDestroy);
  EXPECT_TRUE(destroyedWithMutexFree);
}

}  // namespace
