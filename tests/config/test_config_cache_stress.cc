// Six readers match against the active trie while the dispatcher's sequence (profile change,
// generation raise, compile, commit) runs on another thread, a loader swaps tries in and an
// I/O thread touches the dirty flag. Meant for the ThreadSanitizer build; bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/config_cache.h"

namespace {

Uuid id(uint32_t n) {
  Uuid u{};
  u[8] = static_cast<unsigned char>(n);
  u[9] = static_cast<unsigned char>(n >> 8);
  u[10] = static_cast<unsigned char>(n >> 16);
  return u;
}

TEST(ConfigCacheStress, ReadersMatchWhileCommitsReplaceTheTrie) {
  ConfigCache* cache = ConfigCache::GetInstance();
  constexpr int kCommits = 300;
  constexpr int kReaders = 6;
  const Uuid profileId{{0xaa, 0xbb}};
  std::atomic<bool> done{false};
  std::atomic<long> matches{0}, inconsistent{0};

  // A compiled trie of generation g holds probe\.example\.com for id g and .*\.example\.com
  // for id g + 100000; a loaded trie has generation 0 and holds id 7 only.
  auto reader = [&] {
    while (!done.load()) {
      std::shared_ptr<quendel::TrieRegexInterface> trie = cache->GetActiveTrie();
      const uint64_t g = trie->generation;
      UuidSet out;
      trie->getMatchingUUIDs("probe.example.com", out);
      UuidSet expected;
      if (g > 0) {
        expected = {id(static_cast<uint32_t>(g)), id(static_cast<uint32_t>(g + 100000))};
      } else if (!out.empty()) {
        expected = {id(7)};
      }
      if (out != expected) inconsistent.fetch_add(1);
      matches.fetch_add(1);
    }
  };
  auto loader = [&] {
    for (int i = 0; i < 20 && !done.load(); ++i) {
      auto loaded = std::make_shared<quendel::TrieRegexInterface>(0);
      loaded->addExpression(R"(probe\.example\.com)", id(7));
      cache->ReplaceActiveTrie(loaded);
      std::this_thread::yield();
    }
  };
  auto io = [&] {
    while (!done.load()) {
      cache->dirty = true;
      (void)cache->generation.load();
      std::this_thread::yield();
    }
  };

  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) threads.emplace_back(reader);
  threads.emplace_back(loader);
  threads.emplace_back(io);

  const uint64_t base = cache->generation + 1;
  for (int c = 0; c < kCommits; ++c) {
    const uint64_t g = base + static_cast<uint64_t>(c);
    auto* entry = new ContextProfileEntry(profileId);
    entry->AddAttribute(OxilFirewall::COxilFWL7Attribute(
        OxilFirewall::FW_ATTR_KEY_DOMAIN_NAME, id(static_cast<uint32_t>(g)), R"(probe\.example\.com)",
        OxilFirewall::FW_ATTR_OP_EQUALS));
    entry->AddAttribute(OxilFirewall::COxilFWL7Attribute(
        OxilFirewall::FW_ATTR_KEY_DOMAIN_NAME, id(static_cast<uint32_t>(g + 100000)),
        R"(.*\.example\.com)", OxilFirewall::FW_ATTR_OP_EQUALS));
    cache->SetProfile(profileId, entry);
    cache->UpdateGenerationNumber(g);
    cache->dirty = true;
    ASSERT_TRUE(cache->Compile());
    cache->Commit();
    cache->ClearDirty();
  }
  // On a loaded machine the commits can all be done before a reader has run once.
  while (matches.load() == 0) std::this_thread::yield();
  done = true;
  for (auto& t : threads) t.join();

  EXPECT_EQ(inconsistent.load(), 0);
  EXPECT_GT(matches.load(), 0);
  ASSERT_TRUE(cache->Compile());
  cache->Commit();
  EXPECT_EQ(cache->GetActiveTrie()->generation, base + kCommits - 1);
  EXPECT_TRUE(cache->RemoveProfile(profileId));
}

}  // namespace
