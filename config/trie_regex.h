// FQDN trie: expressions stored label by label from right to left; string labels match a name
// label by equality, regex labels (Boost.Regex, compiled once when their node is made) by a
// whole-label match. A trie is filled on one thread, then published through ConfigCache and
// only read; it is destroyed on whichever thread drops the last shared pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "config/regex_interface.h"

struct TrieNode;

namespace quendel {

class TrieRegexInterface : public RegexInterface {
 public:
  // Longest expression accepted, in labels, and longest regex label accepted, in bytes.
  static constexpr std::size_t kMaxLabels = 127;
  static constexpr std::size_t kMaxRegexLabelBytes = 255;

  // `flags`: Boost.Regex syntax options for every regex label; the daemon always passes 0.
  explicit TrieRegexInterface(uint32_t flags);
  ~TrieRegexInterface() override;
  TrieRegexInterface(const TrieRegexInterface&) = delete;
  TrieRegexInterface& operator=(const TrieRegexInterface&) = delete;

  bool addExpression(const std::string& expression, const Uuid& uuid) override;
  void deleteExpression(const std::string& expression, const Uuid& uuid) override;
  void getMatchingUUIDs(const std::string& fqdn, UuidSet& out) const override;
  void dumpExpressionUUIDTable(ExpressionUUIDTable& table) const override;

  // Whether a label is compiled as a regex rather than compared as text.
  static bool isRegexLabel(const std::string& label);

  // Configuration generation the trie was compiled for; 0 until ConfigCache::Compile stamps it.
  // Written only before publication.
  uint64_t generation;

 private:
  uint32_t flags;
  std::unique_ptr<TrieNode> root;
};

}  // namespace quendel
