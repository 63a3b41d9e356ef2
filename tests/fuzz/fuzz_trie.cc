// Fuzzes the FQDN trie with expressions and names from the input: lines before the first
// empty line are expressions (the configuration database and the load command hand them in),
// lines after it are names to match. Checks that every accepted expression dumps under its
// own name with its id, that a trie rebuilt from the dump dumps the same, and that deleting
// every pair empties the trie.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/trie_regex.h"

namespace {

Uuid idOf(size_t n) {
  Uuid u{};
  u[8] = static_cast<unsigned char>(n);
  u[9] = static_cast<unsigned char>(n >> 8);
  return u;
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> expressions, names;
  bool inNames = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!inNames && line.empty()) {
      inNames = true;
    } else if (inNames) {
      names.push_back(line);
    } else if (expressions.size() < 64) {
      expressions.push_back(line);
    }
    start = end + 1;
  }

  ExpressionUUIDTable table;
  {
    quendel::TrieRegexInterface trie(0);
    std::vector<size_t> accepted;
    for (size_t i = 0; i < expressions.size(); ++i) {
      if (trie.addExpression(expressions[i], idOf(i))) accepted.push_back(i);
    }
    for (const std::string& name : names) {
      UuidSet out;
      trie.getMatchingUUIDs(name, out);
    }
    trie.dumpExpressionUUIDTable(table);
    for (size_t i : accepted) {
      auto it = table.find(lower(expressions[i]));
      check(it != table.end() && it->second.count(idOf(i)) == 1);
    }

    quendel::TrieRegexInterface copy(0);
    for (const auto& entry : table)
      for (const Uuid& u : entry.second) check(copy.addExpression(entry.first, u));
    ExpressionUUIDTable again;
    copy.dumpExpressionUUIDTable(again);
    check(again == table);

    for (const auto& entry : table)
      for (const Uuid& u : entry.second) copy.deleteExpression(entry.first, u);
    ExpressionUUIDTable empty;
    copy.dumpExpressionUUIDTable(empty);
    check(empty.empty());
  }
  return 0;
}
