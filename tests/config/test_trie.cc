// FQDN trie: label rules, building, matching, dump, delete and destruction.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/regex.hpp>

#include "config/trie_label.h"
#include "config/trie_regex.h"
#include "support/log_capture.h"

namespace {

using quendel::TrieRegexInterface;
using Kind = quendel::LabelShortcut::Kind;

// FQDN attribute ids: 8 zero bytes, the value number little-endian, 4 zero bytes.
Uuid id(uint32_t n) {
  // Fills two of the number bytes, enough for values up to 65535: 300 (0x12c) gives u[8] = 0x2c
  // and u[9] = 0x01.
  Uuid u{};
  u[8] = static_cast<unsigned char>(n);
  u[9] = static_cast<unsigned char>(n >> 8);
  return u;
}

// Reverses id(), so that expected values can be written as plain numbers. Bytes beyond u[9] are
// not looked at.
std::set<uint32_t> numbers(const UuidSet& set) {
  std::set<uint32_t> out;
  for (const Uuid& u : set) out.insert(u[8] | (u[9] << 8));
  return out;
}

std::set<uint32_t> match(const TrieRegexInterface& trie, const std::string& name) {
  UuidSet out;
  trie.getMatchingUUIDs(name, out);
  return numbers(out);
}

// Puts the separator before every label but the first: "a" three times with "." gives a.a.a. With
// an empty label, 300 labels become 299 separators in a row.
std::string joinLabels(const std::string& label, size_t count, const std::string& sep) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += (i ? sep : "") + label;
  return text;
}

struct Expr {
  uint32_t id;
  std::string text;
};

// Adds the expressions in the given order. A refused one is reported through EXPECT and the rest
// are still added, so the failure names the expression and the test goes on.
std::unique_ptr<TrieRegexInterface> build(const std::vector<Expr>& exprs) {
  auto trie = std::make_unique<TrieRegexInterface>(0);
  for (const Expr& e : exprs) EXPECT_TRUE(trie->addExpression(e.text, id(e.id))) << e.text;
  return trie;
}

TEST(TrieWorkedExample, EveryRow) {
  // An escaped dot separates labels while a plain dot belongs to one, so foo.bar\.com has two
  // labels, foo.bar and com. The lone * in expression 6 is not a regex and matches a literal star.
  auto trie = build({{1, R"(web\.example\.com)"},
                     {2, R"(.*\.example\.com)"},
                     {3, R"([^.]+\.example\.org)"},
                     {4, R"(.+?shop\.example\.net)"},
                     {5, R"(mail.+?\.example\.net)"},
                     {6, R"(*\.example\.edu)"},
                     {7, R"(example\.com)"},
                     {8, R"(foo.bar\.com)"}});
  // .* and .+? may span several labels (a.b.example.com gives 2, a.myshop.example.net gives 4),
  // but [^.]+ stays within one (x.y.example.org gives nothing). The rows also expect a leading .+?
  // to match nothing at all, as in shop.example.net, whereas mail.+? needs something after mail.
  // The trailing dot in web.example.com. adds an empty last label that no expression has.
  const struct {
    const char* name;
    std::set<uint32_t> ids;
  } rows[] = {
      {"web.example.com", {1, 2}},   {"a.example.com", {2}},
      {"a.b.example.com", {2}},      {"example.com", {7}},
      {"WEB.example.com", {2}},      {"web.example.com.", {}},
      {"x.example.org", {3}},        {"x.y.example.org", {}},
      {"example.org", {}},           {"shop.example.net", {4}},
      {"myshop.example.net", {4}},   {"sho.example.net", {}},
      {"a.myshop.example.net", {4}}, {"mail1.example.net", {5}},
      {"mail.a.example.net", {5}},   {"mail.example.net", {}},
      {"a.example.edu", {}},         {"*.example.edu", {6}},
      {"foo.bar.com", {8}},          {"x.foo.bar.com", {}},
  };
  for (const auto& row : rows) EXPECT_EQ(match(*trie, row.name), row.ids) << row.name;
}

TEST(TrieLabels, RegexOrString) {
  // A star counts when something stands before it, so a* is a regex label and *x is not. Otherwise
  // the sequences .+? and [^.]+ decide, wherever they stand in the label. Other regex syntax, such
  // as ^web$ or ab[0-9], leaves the label a plain string that is compared literally.
  const struct {
    const char* label;
    bool regex;
  } rows[] = {
      {".*", true},      {"a*", true},      {"*", false},       {"*x", false},
      {".+?shop", true}, {"mail.+?", true}, {".+?", true},      {"[^.]+", true},
      {"x[^.]+", true},  {"[^.]+x", true},  {"^web$", false},   {"ab[0-9]", false},
      {"foo.bar", false}, {"", false},      {".+", false},      {"+?", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(TrieRegexInterface::isRegexLabel(row.label), row.regex) << row.label;
  }
}

TEST(TrieBuild, ExpressionsAreLowerCasedAndStoredOnce) {
  kivtest::LogCapture logs;
  // The message about the duplicate is expected at debug level. The levels are global, so they are
  // set back right after the check.
  daemonLogLevel = kiv::LVL_DEBUG;
  kiv::Logger::logLevel = kiv::LVL_DEBUG;
  TrieRegexInterface trie(0);
  EXPECT_TRUE(trie.addExpression(R"(web\.example\.com)", id(1)));
  // Adding the same expression and id again is a success that changes nothing. Case does not make
  // it a different expression.
  EXPECT_TRUE(trie.addExpression(R"(WEB\.Example\.COM)", id(1)));
  EXPECT_TRUE(logs.contains("already exists on web\\.example\\.com. Adding nothing."));
  daemonLogLevel = kiv::LVL_INFO;
  kiv::Logger::logLevel = kiv::LVL_INFO;

  ExpressionUUIDTable table;
  trie.dumpExpressionUUIDTable(table);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.count(R"(web\.example\.com)"), 1u);
  EXPECT_EQ(numbers(table.begin()->second), (std::set<uint32_t>{1}));
  // Names are not lower-cased when matching.
  EXPECT_EQ(match(trie, "web.example.com"), (std::set<uint32_t>{1}));
  EXPECT_TRUE(match(trie, "Web.example.com").empty());
}

TEST(TrieBuild, RegexLabelsAreLowerCasedToo) {
  // .*\W is stored and compiled as .*\w: a word character must end the label.
  auto trie = build({{1, R"(.*\W\.com)"}});
  EXPECT_EQ(match(*trie, "ab.com"), (std::set<uint32_t>{1}));
  EXPECT_TRUE(match(*trie, "a-.com").empty());
}

TEST(TrieBuild, EmptyLabelsAreStringNodes) {
  // Splitting at the escaped dot keeps empty labels: a\.\.b becomes a, an empty label and b; \.com
  // becomes an empty label and com; the empty expression is a single empty label. That is why a.b
  // does not match the first and com does not match the third.
  auto trie = build({{1, R"(a\.\.b)"}, {2, ""}, {3, R"(\.com)"}});
  const struct {
    const char* name;
    std::set<uint32_t> ids;
  } rows[] = {
      {"a..b", {1}}, {"a.b", {}}, {"", {2}}, {".com", {3}}, {"com", {}}, {"x.com", {}},
  };
  for (const auto& row : rows) EXPECT_EQ(match(*trie, row.name), row.ids) << row.name;
}

TEST(TrieBuild, RefusedExpressions) {
  // Two bytes for .* and 254 letters. The limit applies to the regex label alone; the \.com added
  // in the table is a label of its own.
  const std::string longRegex = ".*" + std::string(254, 'a');  // 256 bytes
  const struct {
    const char* what;
    std::string expression;
    const char* logged;  // expected in the ERROR line; empty: the regex library's own text
  } rows[] = {
      {"unbalanced bracket", R"(.*[\.example\.com)", ""},
      {"unbalanced parenthesis", R"((a.+?\.example\.com)", ""},
      {"closing parenthesis alone", R"(a).+?\.example\.com)", ""},
      {"back reference to nothing", R"(.*\1\.example\.com)", ""},
      {"variable lookbehind", R"(.*(?<=a+)\.example\.com)", ""},
      {"repeated repetition", R"(.*a{1000}{1000}\.example\.com)", ""},
      {"128 labels", joinLabels("a", 128, "\\."), "128 labels, at most 127"},
      {"300 labels", joinLabels("a", 300, "\\."), "300 labels, at most 127"},
      {"300 empty labels", joinLabels("", 300, "\\."), "300 labels, at most 127"},
      {"regex label of 256 bytes", longRegex + R"(\.com)", "256 bytes, at most 255"},
  };
  // Each row gets a new trie and a new log capture, so neither nodes nor messages carry over from
  // the row before.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    kivtest::LogCapture logs;
    {
      TrieRegexInterface trie(0);
      EXPECT_FALSE(trie.addExpression(row.expression, id(1)));
      EXPECT_TRUE(logs.contains("LUMO001"));
      // An empty text means that the wording comes from the regex library and is not checked; the
      // LUMO001 line is still required.
      if (*row.logged) {
        EXPECT_TRUE(logs.contains(row.logged));
      }
      // A refused expression must leave nothing that can be found: no name matches and the dump is
      // empty, whatever nodes were created before the failure.
      EXPECT_TRUE(match(trie, "x.example.com").empty());
      EXPECT_TRUE(match(trie, "a.a.a").empty());
      ExpressionUUIDTable table;
      trie.dumpExpressionUUIDTable(table);
      EXPECT_TRUE(table.empty());
      // A later add still works on the same trie.
      EXPECT_TRUE(trie.addExpression(R"(web\.example\.com)", id(2)));
      EXPECT_EQ(match(trie, "web.example.com"), (std::set<uint32_t>{2}));
    }
  }
}

TEST(TrieBuild, LimitsAreInclusive) {
  const std::string name127 = joinLabels("a", 127, ".");
  // Both expressions sit exactly on a limit: 127 labels, and a regex label of 2 + 253 = 255 bytes.
  // One more of either is refused in the test above.
  auto trie = build({{1, joinLabels("a", 127, "\\.")}, {2, ".*" + std::string(253, 'b') + R"(\.com)"}});
  EXPECT_EQ(match(*trie, name127), (std::set<uint32_t>{1}));
  EXPECT_EQ(match(*trie, "x" + std::string(253, 'b') + ".com"), (std::set<uint32_t>{2}));
}

TEST(TrieBuild, FailedCompileKeepsRightHandNodesWithoutIds) {
  kivtest::LogCapture logs;
  {
    TrieRegexInterface trie(0);
    // Expressions are built from the right, so com and example already exist when the leftmost
    // label, .*[, fails to compile.
    EXPECT_FALSE(trie.addExpression(R"(.*[\.example\.com)", id(1)));
    // The leftover nodes carry no ids, so walking through them finds nothing.
    EXPECT_TRUE(match(trie, "example.com").empty());
  }
  // The id-less nodes com and example are reported, and released with the tree.
  EXPECT_TRUE(logs.contains("root has 1 children after purge."));
}

TEST(TrieMatch, ResultSetIsOnlyAddedTo) {
  auto trie = build({{1, R"(a\.com)"}, {2, R"(b\.com)"}});
  // Starts with an id that is not in the trie. It has to survive all three calls, since the set
  // belongs to the caller and results are collected in it.
  UuidSet out{id(9)};
  trie->getMatchingUUIDs("a.com", out);
  trie->getMatchingUUIDs("b.com", out);
  trie->getMatchingUUIDs("nothing.org", out);
  EXPECT_EQ(numbers(out), (std::set<uint32_t>{1, 2, 9}));
}

TEST(TrieMatch, EmptyTrieMatchesNothing) {
  TrieRegexInterface trie(0);
  // The names include some made of nothing but empty labels: "..." has four of them.
  for (const char* name : {"", ".", "a", "a.b.c", "..."}) EXPECT_TRUE(match(trie, name).empty());
}

TEST(TrieMatch, HugeNamesEndNormally) {
  auto trie = build({{1, R"(.*\.com)"}, {2, R"([^.]+\.a\.com)"}, {3, R"(mail.+?\.com)"}});
  // Splits into 100001 empty labels, far more than any expression may have, to show that a lookup
  // copes with input of this size.
  const std::string dots(100000, '.');
  EXPECT_TRUE(match(*trie, dots).empty());
  // The last dot separates com, and .* takes all that is left. Expression 2 would need the label a
  // next to com.
  EXPECT_EQ(match(*trie, dots + "com"), (std::set<uint32_t>{1}));
  // After com is split off, the rest is mail followed by 99999 dots, which .+? can take in full.
  EXPECT_EQ(match(*trie, "mail" + dots + "com"), (std::set<uint32_t>{1, 3}));
  EXPECT_EQ(match(*trie, "x.a.com"), (std::set<uint32_t>{1, 2}));
}

TEST(TrieMatch, EmptyNameNeedsEmptyExpressionOrRegexAtRoot) {
  // The trie made by build() is a temporary that lives until the end of the statement, long enough
  // for match() to use it.
  EXPECT_TRUE(match(*build({{1, "com"}}), "").empty());
  EXPECT_EQ(match(*build({{1, ""}}), ""), (std::set<uint32_t>{1}));
  // The empty name still has one label, the empty one, and .* accepts an empty key.
  EXPECT_EQ(match(*build({{1, ".*"}}), ""), (std::set<uint32_t>{1}));
}

TEST(TrieMatch, WildcardWithChildrenStillAbsorbs) {
  // Expressions 1 and 2 share the nodes com and .*, so that .* node has an id of its own as well
  // as the child a. The other two pairs do the same with .+?shop and [^.]+.
  auto trie = build({{1, R"(.*\.com)"},
                     {2, R"(a\..*\.com)"},
                     {3, R"(.+?shop\.net)"},
                     {4, R"(x\..+?shop\.net)"},
                     {5, R"([^.]+\.org)"},
                     {6, R"(a\.[^.]+\.org)"}});
  // For a.y.com the .* node is used in two ways: it takes a.y whole, giving 1, and it takes y
  // alone and goes on to the child a, giving 2. In b.a.y.com the second way leaves b over, so 1
  // remains. b.x.org finds nothing because [^.]+ cannot take b.x.
  const struct {
    const char* name;
    std::set<uint32_t> ids;
  } rows[] = {
      {"y.com", {1}},          {"x.y.com", {1}},     {"a.y.com", {1, 2}},
      {"b.a.y.com", {1}},      {"q.r.myshop.net", {3}}, {"x.shop.net", {3, 4}},
      {"b.x.org", {}},         {"a.x.org", {6}},     {"x.org", {5}},
  };
  for (const auto& row : rows) EXPECT_EQ(match(*trie, row.name), row.ids) << row.name;
}

TEST(TrieMatch, RegexErrorMeansNoMatchAndTheWalkGoesOn) {
  kivtest::LogCapture logs;
  // The first label makes the regex library give up on long runs of 'a'.
  auto trie = build({{1, R"((a+)+b[^.]+\.com)"}, {2, R"(.*\.com)"}, {3, R"(aaaa.+?\.com)"}});
  // The nested repetition (a+)+ can divide 40 letters in a huge number of ways, and with no b to
  // follow, the library would have to try them all.
  const std::string name = std::string(40, 'a') + ".com";
  // The error counts as "no match" for that one node. The other regex nodes under com are still
  // tried and found.
  EXPECT_EQ(match(*trie, name), (std::set<uint32_t>{2, 3}));
  EXPECT_TRUE(logs.contains("GET Error: "));
  // Shows that the first expression is sound on short input: aa, b and c satisfy it. Expression 3
  // needs four letters a and joins in the next line.
  EXPECT_EQ(match(*trie, "aabc.com"), (std::set<uint32_t>{1, 2}));
  EXPECT_EQ(match(*trie, "aaaabc.com"), (std::set<uint32_t>{1, 2, 3}));
}

TEST(TrieLabelShortcut, AgreesWithTheRegexLibrary) {
  // A shortcut is possible when one wildcard is followed or preceded by literal text. The Tail
  // kinds have the text at the end of the key, the Head kinds at the start. A dot, backslash,
  // bracket, $ or second wildcard in the remaining part gives kNone, as .+?a.b shows.
  const struct {
    const char* label;
    quendel::LabelShortcut::Kind kind;
  } labels[] = {
      {".*", Kind::kTail},           {".*ab", Kind::kTail},          {".*a-b_9", Kind::kTail},
      {".+?", Kind::kLongerTail},    {".+?ab", Kind::kLongerTail},   {"ab.+?", Kind::kLongerHead},
      {"[^.]+", Kind::kDotFreeTail}, {"[^.]+ab", Kind::kDotFreeTail}, {"ab[^.]+", Kind::kDotFreeHead},
      {".+?a.b", Kind::kNone},       {"a\\.b.+?", Kind::kNone},     {".*ab$", Kind::kNone},
      {"a*", Kind::kNone},           {".*[ab]", Kind::kNone},        {".*.+?", Kind::kNone},
  };
  // Includes a newline and a zero byte inside a key, where a hand-written comparison could differ
  // from the dot of the regex library. The zero byte needs the explicit length, or the string
  // would end at it.
  std::vector<std::string> keys = {"", "a", "ab", "aab", "abab", ".ab", "a.b", "ab.", "..",
                                   "a-b_9", "xa-b_9", "axb", "a\nb", std::string("a\0b", 3)};
  // Puts each of the 256 byte values alone, before, after, doubled before and between the literal
  // text: 1280 keys on top of the 14 fixed ones.
  for (int c = 0; c < 256; ++c) {
    const std::string b(1, static_cast<char>(c));
    for (const std::string& k : {b, b + "ab", "ab" + b, b + b + "ab", "ab" + b + "ab"}) keys.push_back(k);
  }
  for (const auto& l : labels) {
    const auto shortcut = quendel::LabelShortcut::For(l.label, 0);
    ASSERT_EQ(shortcut.kind(), l.kind) << l.label;
    // A shortcut compares bytes exactly, so a label that ignores case has to be left to the regex
    // library.
    EXPECT_EQ(quendel::LabelShortcut::For(l.label, boost::regex::icase).kind(), Kind::kNone);
    // With kNone there is no shortcut result to compare; the regex itself decides for such labels.
    if (shortcut.kind() == Kind::kNone) continue;
    const boost::regex re(l.label);
    for (const std::string& key : keys) {
      // The regex library is the reference. The message gives the length and first byte as
      // numbers, with -1 for an empty key, because many keys are not printable.
      EXPECT_EQ(shortcut.Matches(key), boost::regex_match(key, re))
          << l.label << " on key of " << key.size() << " bytes, first " << int(key.empty() ? -1 : (unsigned char)key[0]);
    }
  }
}

TEST(TrieDump, EntriesPerNodeWithIds) {
  kivtest::LogCapture logs;
  daemonLogLevel = kiv::LVL_DEBUG;
  kiv::Logger::logLevel = kiv::LVL_DEBUG;
  {
    TrieRegexInterface empty(0);
    ExpressionUUIDTable table;
    empty.dumpExpressionUUIDTable(table);
    EXPECT_TRUE(table.empty());
    EXPECT_TRUE(logs.contains("Interface has no entries."));
  }
  daemonLogLevel = kiv::LVL_INFO;
  kiv::Logger::logLevel = kiv::LVL_INFO;

  // Expressions 1 and 2 have the same text, so their ids share one node and appear as one entry in
  // the dump.
  auto trie = build({{1, R"(web\.example\.com)"}, {2, R"(web\.example\.com)"}, {3, R"(example\.com)"}});
  ExpressionUUIDTable table;
  table["example\\.com"] = UuidSet{id(7)};  // present entries are kept as they are
  table["other"] = UuidSet{id(8)};
  trie->dumpExpressionUUIDTable(table);
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(numbers(table[R"(web\.example\.com)"]), (std::set<uint32_t>{1, 2}));
  // Id 3 is in the trie under this expression, but it is not merged into the entry that the caller
  // had already filled.
  EXPECT_EQ(numbers(table[R"(example\.com)"]), (std::set<uint32_t>{7}));
  EXPECT_EQ(numbers(table["other"]), (std::set<uint32_t>{8}));
}

TEST(TrieDump, EveryExpressionRoundTripsUnderItsOwnName) {
  // Most of these have an empty label at the start, in the middle or at the end. Rebuilding the
  // text from the path must not lose a separator there, or a\. would come back as a, and \. as the
  // empty expression.
  const std::vector<std::string> expressions = {
      R"(a\.)", R"(\.)", "", R"(\.com)", R"(a\.\.b)", R"(x\.a\.)", R"(.*\.)", R"(web\.example\.com)"};
  kivtest::LogCapture logs;
  {
    TrieRegexInterface trie(0);
    for (size_t i = 0; i < expressions.size(); ++i) {
      ASSERT_TRUE(trie.addExpression(expressions[i], id(static_cast<uint32_t>(i + 1))));
    }
    ExpressionUUIDTable table;
    trie.dumpExpressionUUIDTable(table);
    // Equal sizes mean that no two expressions were folded into one entry.
    ASSERT_EQ(table.size(), expressions.size());
    for (size_t i = 0; i < expressions.size(); ++i) {
      ASSERT_EQ(table.count(expressions[i]), 1u) << "'" << expressions[i] << "'";
      EXPECT_EQ(numbers(table[expressions[i]]), (std::set<uint32_t>{static_cast<uint32_t>(i + 1)}));
    }
    // A trie rebuilt from the dump dumps the same way.
    TrieRegexInterface copy(0);
    // The keys of a dump have to be valid input for addExpression, so that a trie can be rebuilt
    // from them.
    for (const auto& entry : table)
      for (const Uuid& u : entry.second) ASSERT_TRUE(copy.addExpression(entry.first, u));
    ExpressionUUIDTable again;
    copy.dumpExpressionUUIDTable(again);
    EXPECT_EQ(again, table);
  }
  // Both purges found every path.
  EXPECT_FALSE(logs.contains("after purge"));
  EXPECT_FALSE(logs.contains("During delete"));
}

TEST(TrieDelete, PrunesEmptyNodesOnly) {
  kivtest::LogCapture logs;
  daemonLogLevel = kiv::LVL_DEBUG;
  kiv::Logger::logLevel = kiv::LVL_DEBUG;
  // Both expressions share the nodes com and example and differ in the leftmost label alone.
  auto trie = build({{1, R"(web\.example\.com)"}, {2, R"(mail\.example\.com)"}});

  // Removal starts at the leftmost node and stops at the first one still in use: web goes, but
  // example stays because mail hangs below it.
  trie->deleteExpression(R"(web\.example\.com)", id(1));
  EXPECT_TRUE(logs.contains("web has no children or uuids. Removed from trie."));
  EXPECT_FALSE(logs.contains("example has no children"));
  EXPECT_TRUE(match(*trie, "web.example.com").empty());
  EXPECT_EQ(match(*trie, "mail.example.com"), (std::set<uint32_t>{2}));

  trie->deleteExpression(R"(mail\.example\.com)", id(3));  // an id the node does not hold
  EXPECT_TRUE(logs.contains("Could not erase"));
  EXPECT_EQ(match(*trie, "mail.example.com"), (std::set<uint32_t>{2}));

  // Deleting an unknown expression is logged and changes nothing.
  trie->deleteExpression(R"(never\.added\.org)", id(2));
  EXPECT_TRUE(logs.contains("During delete, expected single match for string find. Found 0"));

  // The expression is lower-cased here just as it is when added. It is the last one, so its whole
  // path goes and the dump reports an empty trie.
  trie->deleteExpression(R"(MAIL\.example\.com)", id(2));
  ExpressionUUIDTable table;
  trie->dumpExpressionUUIDTable(table);
  EXPECT_TRUE(table.empty());
  EXPECT_TRUE(logs.contains("Interface has no entries."));
  daemonLogLevel = kiv::LVL_INFO;
  kiv::Logger::logLevel = kiv::LVL_INFO;
}

TEST(TrieDestroy, CompleteExpressionsPurgeCleanly) {
  kivtest::LogCapture logs;
  {
    // The trie is destroyed at the end of this scope, while the capture is still active. The set
    // mixes strings, regexes, an empty label, a node that is both an end and a parent, and one id
    // used by two expressions.
    auto trie = build({{1, R"(web\.example\.com)"}, {2, R"(.*\.example\.com)"}, {3, R"(a\.)"},
                       {4, R"(example\.com)"}, {4, R"(mail.+?\.net)"}});
  }
  EXPECT_FALSE(logs.contains("LUMO001"));
}

TEST(TrieLogging, TraceOfAWalkMentionsEveryStep) {
  // With every line enabled the walk logs what it compares; the result stays the same.
  auto trie = build({{1, R"(web\.example\.com)"}, {2, R"(.*\.example\.com)"}, {5, R"(mail.+?\.example\.com)"}});
  kivtest::LogCapture logs;
  // Set after building, so that the capture holds the lines of the lookups and not those of the
  // inserts.
  daemonLogLevel = kiv::LVL_TRACE;
  kiv::Logger::logLevel = kiv::LVL_TRACE;
  // .* takes mail.a as a whole, and mail.+? matches it too, with .+? standing for the .a part.
  EXPECT_EQ(match(*trie, "mail.a.example.com"), (std::set<uint32_t>{2, 5}));
  EXPECT_EQ(match(*trie, "web.example.com"), (std::set<uint32_t>{1, 2}));
  daemonLogLevel = kiv::LVL_INFO;
  kiv::Logger::logLevel = kiv::LVL_INFO;
  // The lines trace the first lookup. Under example the key is first a, which mail.+? does not
  // match; then it grows to the left into mail.a and is tried again. "UUIDs size: 2" is the
  // result, ids 2 and 5.
  for (const char* text : {"GET START matching UUIDs for FQDN: mail.a.example.com",
                           " FIND: STRING compare key ?= child node: web ?= web",
                           " FIND: REGEX compare key ?= child node: a ?= mail.+?",
                           " Searching with new key: mail.a under: example ", "UUIDs size: 2",
                           "GET END"}) {
    EXPECT_TRUE(logs.contains(text)) << text;
  }
}

}  // namespace
