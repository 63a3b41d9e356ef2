// The trie against one whole-name regex per expression, over generated expressions and names.
//
// The two agree where an expression's regex labels are its leftmost label only, its string
// labels hold no '.', and a regex label either absorbs further labels (begins with ".*" or
// ".+?") or cannot match a '.' at all. Each such expression E then matches a name exactly
// when the name, as a whole, matches E with every separator read as "\." and every string
// label as its literal text; a leading ".+?" before a literal tail reads as ".*", since the
// tail alone is accepted too. The generator keeps to those expressions.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/regex.hpp>

#include "config/trie_regex.h"

namespace {

Uuid id(uint32_t n) {
  Uuid u{};
  u[8] = static_cast<unsigned char>(n);
  u[9] = static_cast<unsigned char>(n >> 8);
  return u;
}

const std::vector<std::string> kStrings = {"a", "b", "ab", "www", "shop", "x1", "-", "*", "", "mail"};
const std::vector<std::string> kTops = {"com", "org", "net", "a"};
const std::vector<std::string> kRegexes = {
    ".*",     "[^.]+",   ".+?",    ".*ab",     ".+?shop",    "[^.]+b", "mail[^.]+",
    ".*[ab]", "[^.]+[0-9]", ".*shop", ".+?b", "x[^.]+", "(www|mail)[^.]+"};
// Name labels beside the expression alphabet: near misses, case and separators.
const std::vector<std::string> kExtra = {"myshop", "xab", "ab1", "A", "WWW", "q", "shopx",
                                         "mail1", "x", "Ab", "b2"};

std::string escape(const std::string& label) {
  std::string out;
  for (char c : label) {
    if (std::string(".[]{}()\\*+?^$|").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

struct Generated {
  std::string expression;     // as added to the trie
  std::vector<std::string> labels;  // left to right, lower case
  bool leftRegex;
};

class Generator {
 public:
  explicit Generator(unsigned seed) : rng(seed) {}

  Generated expression() {
    Generated g;
    const int count = 1 + pick(4);
    g.leftRegex = pick(10) < 4;
    for (int k = 0; k < count; ++k) {
      std::string label;
      if (k == 0 && g.leftRegex) {
        label = kRegexes[pick(kRegexes.size())];
      } else if (k == count - 1) {
        label = kTops[pick(kTops.size())];
      } else {
        label = kStrings[pick(kStrings.size())];
      }
      g.labels.push_back(label);
    }
    for (size_t k = 0; k < g.labels.size(); ++k) {
      std::string text = g.labels[k];
      if (!g.leftRegex || k > 0) {
        if (pick(8) == 0) for (char& c : text) c = static_cast<char>(std::toupper(c));
      }
      g.expression += (k ? "\\." : "") + text;
    }
    return g;
  }

  // A name built from an expression, with regex labels replaced by likely texts.
  std::string nameFor(const Generated& g) {
    static const std::vector<std::string> fills = {"", "a", "b.c", "xab", "ab", "shop", "myshop",
                                                   "q.myshop", "mail1", "1", "x.b2", "wwwa",
                                                   "A.b", "mail"};
    std::string name;
    if (pick(4) == 0) name = any() + ".";
    for (size_t k = 0; k < g.labels.size(); ++k) {
      std::string part = (k == 0 && g.leftRegex) ? fills[pick(fills.size())] : g.labels[k];
      if (pick(10) == 0) part = any();
      name += (k ? "." : "") + part;
    }
    return name;
  }

  std::string randomName() {
    std::string name;
    const int count = 1 + pick(5);
    for (int k = 0; k < count; ++k) name += (k ? "." : "") + (k == count - 1 ? kTops[pick(kTops.size())] : any());
    return name;
  }

 private:
  std::string any() {
    const size_t n = kStrings.size() + kExtra.size();
    const size_t i = pick(n);
    return i < kStrings.size() ? kStrings[i] : kExtra[i - kStrings.size()];
  }
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }

  std::mt19937 rng;
};

boost::regex reference(const Generated& g) {
  std::string text;
  for (size_t k = 0; k < g.labels.size(); ++k) {
    if (k) text += "\\.";
    const std::string& label = g.labels[k];
    if (k > 0 || !g.leftRegex) {
      text += escape(label);
    } else if (label.size() > 3 && label.compare(0, 3, ".+?") == 0) {
      text += "(?:.*" + label.substr(3) + ")";
    } else {
      text += "(?:" + label + ")";
    }
  }
  return boost::regex(text);
}

TEST(TrieDifferential, AgreesWithOneRegexPerExpression) {
  size_t compared = 0, hits = 0;
  for (unsigned round = 0; round < 150; ++round) {
    Generator gen(round);
    std::vector<Generated> exprs;
    std::vector<boost::regex> regexes;
    quendel::TrieRegexInterface trie(0);
    const int count = 1 + static_cast<int>(round % 40);
    for (int e = 0; e < count; ++e) {
      exprs.push_back(gen.expression());
      regexes.push_back(reference(exprs.back()));
      ASSERT_TRUE(trie.addExpression(exprs.back().expression, id(e)));
    }
    std::vector<std::string> names;
    for (const Generated& g : exprs) {
      for (int k = 0; k < 3; ++k) names.push_back(gen.nameFor(g));
    }
    for (int k = 0; k < 60; ++k) names.push_back(gen.randomName());

    for (const std::string& name : names) {
      std::set<int> expected;
      for (size_t e = 0; e < regexes.size(); ++e) {
        if (boost::regex_match(name, regexes[e])) expected.insert(static_cast<int>(e));
      }
      UuidSet out;
      trie.getMatchingUUIDs(name, out);
      std::set<int> got;
      for (const Uuid& u : out) got.insert(u[8] | (u[9] << 8));
      ++compared;
      hits += got.empty() ? 0 : 1;
      if (got != expected) {
        std::ostringstream why;
        why << "name '" << name << "' round " << round << "\n";
        for (size_t e = 0; e < exprs.size(); ++e) {
          why << "  " << e << (expected.count(static_cast<int>(e)) ? " want " : "      ")
              << (got.count(static_cast<int>(e)) ? "got " : "    ") << exprs[e].expression << "\n";
        }
        ADD_FAILURE() << why.str();
        return;
      }
    }
  }
  // The generator must give both outcomes often enough for the comparison to mean something.
  EXPECT_GT(hits, compared / 10);
  EXPECT_LT(hits, compared * 9 / 10);
}

}  // namespace
