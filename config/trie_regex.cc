/*
 * Stores expressions in a tree of labels, rightmost label nearest the root, and collects the ids
 * of the expressions that match a name. Adding and deleting follow one path by exact label text
 * and keep three views of a node's children in step: the owning map, the list of regex children
 * and the count of dotted string children. Matching walks the name from its last label, can follow
 * several children at each step, and lets a wildcard or a joined key take several labels at once.
 * Nothing here locks the tree, so changes to it must not overlap with matching.
 */
#include "config/trie_regex.h"

#include <algorithm>
#include <exception>
#include <new>
#include <unordered_map>
#include <utility>

#include <boost/container/small_vector.hpp>
#include <boost/regex.hpp>

#include "common/constants.h"
#include "config/trie_label.h"
#include "logging/logger.h"

// One stored label. `children` owns every child under its label; `regexChildren` repeats the
// regex ones so that matching scans only those and finds a string child by hash.
struct TrieNode {
  TrieNode(std::string text, bool regexLabel)
      : label(std::move(text)), isRegex(regexLabel), wildcard(false) {}

  std::string label;
  boost::regex regex;
  bool isRegex;
  // Ids of the expressions whose leftmost label is this node. An inner node that only leads to
  // longer expressions has none.
  UuidSet uuids;
  // Keyed by the child's label. Nodes sit behind unique_ptr, so a rehash does not move them and
  // the pointers in regexChildren stay valid.
  std::unordered_map<std::string, std::unique_ptr<TrieNode>> children;
  // Borrowed pointers: an entry has to leave this list before its node is erased from children.
  std::vector<TrieNode*> regexChildren;
  // String children whose label holds a '.': only they can equal a joined key.
  std::size_t dottedChildren = 0;
  // Regex labels of common simple forms are matched without the regex engine.
  quendel::LabelShortcut shortcut;
  // Begins with ".*" or ".+?": a node with ids absorbs whatever labels are left of it.
  bool wildcard;
};

namespace quendel {

namespace {

// Backslash and dot, two characters. A dot without a backslash does not split: "a.b\.com" gives
// the labels "a.b" and "com", which is how a string label can hold a dot.
const std::string kSeparator = "\\.";

bool traceOn() {
  return daemonLogLevel.load(std::memory_order_relaxed) >= kiv::LVL_TRACE &&
         kiv::Logger::logLevel.load(std::memory_order_relaxed) >= kiv::LVL_TRACE;
}

// Changes only A to Z, independent of the locale. Expressions pass through here when they are
// added and deleted; names to be matched do not.
std::string lowerAscii(const std::string& text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Pieces between every "\." of an expression, empty ones kept.
std::vector<std::string> splitExpression(const std::string& text) {
  // The result holds at least one label, so size() - 1 is a valid start index for callers. An
  // empty text gives one empty label, and "a\." gives "a" and an empty one.
  std::vector<std::string> labels;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = text.find(kSeparator, start);
    if (pos == std::string::npos) {
      labels.push_back(text.substr(start));
      return labels;
    }
    labels.push_back(text.substr(start, pos - start));
    start = pos + kSeparator.size();
  }
}

// Pieces between every "." of a name, empty ones kept, into `labels` (whose strings keep
// their capacity from one call to the next).
void splitName(const std::string& name, std::vector<std::string>& labels) {
  // Counting the dots first gives the exact size: "a.b.com" has two dots and three labels, an
  // empty name one empty label. The find below therefore succeeds for each label but the last,
  // which takes the rest.
  std::size_t count = 1;
  for (char c : name) count += c == '.' ? 1 : 0;
  labels.resize(count);
  std::size_t start = 0;
  for (std::size_t k = 0; k < count; ++k) {
    std::size_t pos = k + 1 == count ? name.size() : name.find('.', start);
    labels[k].assign(name, start, pos - start);
    start = pos + 1;
  }
}

bool beginsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool regexLabel(const std::string& label, bool log) {
  // A star as second character makes the label a regex, as in ".*cdn" or "a*". Otherwise it must
  // begin or end with strStarReg or strCaretReg; one of them in the middle leaves a string label.
  if (label.size() > 1 && label[1] == '*') return true;
  if (log) {
    daemonLog(kiv::LVL_TRACE, " label %s, length:%d, strStarReg %s, strStarReg.length:%d\n",
              label.c_str(), static_cast<int>(label.size()), strStarReg.c_str(),
              static_cast<int>(strStarReg.size()));
  }
  if (beginsWith(label, strStarReg) || endsWith(label, strStarReg)) return true;
  if (log) {
    daemonLog(kiv::LVL_TRACE, " label %s, length:%d, strCaretReg %s, strCaretReg.length:%d\n",
              label.c_str(), static_cast<int>(label.size()), strCaretReg.c_str(),
              static_cast<int>(strCaretReg.size()));
  }
  return beginsWith(label, strCaretReg) || endsWith(label, strCaretReg);
}

bool isWildcard(const std::string& label) {
  return (label.size() > 1 && label[0] == '.' && label[1] == '*') ||
         beginsWith(label, strStarReg);
}

void insertIds(const TrieNode* node, UuidSet& out, bool traceEach) {
  out.insert(node->uuids.begin(), node->uuids.end());
  if (traceEach) {
    for (const Uuid& id : node->uuids) {
      daemonLog(kiv::LVL_TRACE, "  Insert uuid %s", UuidToString(id).c_str());
    }
  }
}

// Whole-key match of a regex child; a regex library error counts as no match.
bool regexMatches(const TrieNode* child, const std::string& key) {
  if (child->shortcut.kind() != quendel::LabelShortcut::Kind::kNone) {
    return child->shortcut.Matches(key);
  }
  try {
    return boost::regex_match(key, child->regex);
  } catch (const std::exception& e) {
    daemonLog(kiv::LVL_ERROR, "GET Error: %s", e.what());
    return false;
  }
}

// A leading ".+?" may also stand for no character at all.
bool literalFallback(const TrieNode* child, const std::string& key) {
  // ".+?cdn" needs a byte before "cdn", so the regex rejects the key "cdn"; here the text after
  // the fragment equals the key and the child counts as matched. The size test excludes the bare
  // fragment. The remainder is compared as text, not as a pattern.
  const std::string& label = child->label;
  return label.size() > strStarReg.size() && beginsWith(label, strStarReg) &&
         label.compare(strStarReg.size(), std::string::npos, key) == 0;
}


using Labels = std::vector<std::string>;
// Matched children of one node: rarely more than a few, so kept off the heap.
using NodeList = boost::container::small_vector<const TrieNode*, 8>;

// The exact child lookup used when building and deleting.
TrieNode* findExact(const TrieNode* node, const std::string& key) {
  // Compares label text only, so a regex child is found by its own spelling and adding an
  // expression twice reuses its nodes.
  if (node->children.empty()) return nullptr;
  daemonLog(kiv::LVL_TRACE, " FIND: NORMAL search for key: %s", key.c_str());
  auto it = node->children.find(key);
  if (it == node->children.end()) {
    daemonLog(kiv::LVL_TRACE, " FIND: NORMAL match not found");
    return nullptr;
  }
  daemonLog(kiv::LVL_TRACE, " FIND: NORMAL match found, adding child");
  return it->second.get();
}

// Every child that matches `key` in the walk's sense; `matchFlag`, when given, is cleared by
// a regex child that fails.
void findRegex(const TrieNode* node, const std::string& key, int* matchFlag, NodeList& result) {
  if (node->children.empty()) return;
  const bool trace = traceOn();
  if (trace) daemonLog(kiv::LVL_TRACE, " FIND: REGEX search for key: %s", key.c_str());

  auto regexChild = [&](const TrieNode* child) {
    if (trace) {
      daemonLog(kiv::LVL_TRACE, " FIND: REGEX compare key ?= child node: %s ?= %s", key.c_str(),
                child->label.c_str());
    }
    // A failing regex child clears matchFlag even when another child matched, which later makes
    // rfind try the joined key as well. A string child that differs leaves the flag alone.
    if (regexMatches(child, key)) {
      if (trace) daemonLog(kiv::LVL_TRACE, " FIND: REGEX match found, adding child");
      result.push_back(child);
    } else if (literalFallback(child, key)) {
      if (trace) daemonLog(kiv::LVL_TRACE, " FIND: REGEX match found exact, adding child");
      result.push_back(child);
    } else if (matchFlag != nullptr) {
      if (trace) daemonLog(kiv::LVL_TRACE, " FIND: REGEX match not found");
      *matchFlag = 0;
    }
  };

  // Gives the same children as the indexed path below, possibly in another order; the ids end up
  // in a set, so the order has no effect.
  if (trace) {
    // Every child in map order, so that the trace shows each comparison.
    for (const auto& entry : node->children) {
      const TrieNode* child = entry.second.get();
      if (child->isRegex) {
        regexChild(child);
        continue;
      }
      daemonLog(kiv::LVL_TRACE, " FIND: STRING compare key ?= child node: %s ?= %s", key.c_str(),
                child->label.c_str());
      if (child->label == key) {
        daemonLog(kiv::LVL_TRACE, " FIND: STRING match found, adding child");
        result.push_back(child);
      } else {
        daemonLog(kiv::LVL_TRACE, " FIND: STRING match not found");
      }
    }
    return;
  }

  // The string child equal to the key, if any, is the one stored under the key.
  auto it = node->children.find(key);
  // If the key is spelled like a regex label, the map returns that regex child. It is left to the
  // loop below, since taking it here too could list it twice.
  if (it != node->children.end() && !it->second->isRegex) result.push_back(it->second.get());
  for (const TrieNode* child : node->regexChildren) regexChild(child);
}

void rfind(const TrieNode* node, const Labels& labels, std::size_t i, UuidSet& out);

void processMatchingNodes(const NodeList& nodes, const Labels& labels, std::size_t i,
                          UuidSet& out) {
  daemonLog(kiv::LVL_TRACE, " Process all the matching nodes, size: %d",
            static_cast<int>(nodes.size()));
  for (const TrieNode* node : nodes) {
    // i is the index of the label these nodes matched. Above 0 there are labels left and the walk
    // goes on below each node; at 0 the name is used up and the nodes' own ids count, wildcard or
    // not.
    if (i > 0) {
      daemonLog(kiv::LVL_TRACE, " Processing node at: %d find recursively", static_cast<int>(i));
      rfind(node, labels, i - 1, out);
    } else {
      daemonLog(kiv::LVL_TRACE, "  hasUUID: id empty:%d", node->uuids.empty() ? 0 : 1);
      insertIds(node, out, false);
    }
  }
}

// One step of the walk: `node` matched label i + 1; labels 0..i are left.
void rfind(const TrieNode* node, const Labels& labels, std::size_t i, UuidSet& out) {
  daemonLog(kiv::LVL_TRACE, "RFIND: START at index:%d", static_cast<int>(i));
  // A leaf with labels left matches only as a wildcard. For the name "a.b.com", the expression
  // ".*\.com" reaches its ".*" node with "a" left and gives its ids, while "b\.com" stops at "b"
  // and adds nothing. An empty trie ends here too: its root has neither children nor ids.
  if (node->children.empty()) {
    daemonLog(kiv::LVL_TRACE, "  hasUUID: id empty:%d", node->uuids.empty() ? 0 : 1);
    if (!node->uuids.empty()) {
      daemonLog(kiv::LVL_TRACE, "  isWildcard : key: %s", node->label.c_str());
      if (node->wildcard) {
        daemonLog(kiv::LVL_TRACE, " Leaf node found key: %s\n", node->label.c_str());
        insertIds(node, out, traceOn());
      } else {
        daemonLog(kiv::LVL_TRACE, " Key: %s has no uuids.\n", node->label.c_str());
      }
    } else {
      daemonLog(kiv::LVL_TRACE, " Key: %s has no uuids.\n", node->label.c_str());
    }
    daemonLog(kiv::LVL_TRACE, "RFIND: END");
    return;
  }

  // A wildcard that holds ids absorbs the remaining labels even when longer expressions
  // continue below it.
  if (node->wildcard && !node->uuids.empty()) {
    daemonLog(kiv::LVL_TRACE, " Leaf node found key: %s\n", node->label.c_str());
    insertIds(node, out, traceOn());
  }

  const std::string& key = labels[i];
  daemonLog(kiv::LVL_TRACE, " Searching for key: %s under: %s", key.c_str(),
            node->label.c_str());
  int matchFlag = 1;
  NodeList matched;
  findRegex(node, key, &matchFlag, matched);
  // The joined key is skipped only when something matched and no regex child failed. A single
  // failing regex child is enough to try it, since that child may match across dots.
  if (!matched.empty() && matchFlag == 1) {
    processMatchingNodes(matched, labels, i, out);
  } else {
    daemonLog(kiv::LVL_TRACE, " No regex match at index %d, size:%d match:%d ",
              static_cast<int>(i), static_cast<int>(matched.size()), matchFlag);
    processMatchingNodes(matched, labels, i, out);
    // The joined key of the last label is the label itself, already searched; a dotted key
    // can only meet a regex child or a string child with a dot in its label.
    const bool retryCanFind =
        i > 0 && (!node->regexChildren.empty() || node->dottedChildren > 0);
    if (retryCanFind || traceOn()) {
      // Joins all labels left, in name order. For "img.+?\.com" and the name "img.eu.com", "eu"
      // fails under "com", but the joined "img.eu" matches.
      std::string joined;
      for (std::size_t k = 0; k <= i; ++k) {
        if (k > 0) joined += '.';
        joined += labels[k];
      }
      daemonLog(kiv::LVL_TRACE, " Searching with new key: %s under: %s ", joined.c_str(),
                node->label.c_str());
      NodeList retried;
      findRegex(node, joined, nullptr, retried);
      // Index 0, because the joined key has used up all labels: the matched nodes give their own
      // ids and are not descended.
      processMatchingNodes(retried, labels, 0, out);
    }
  }
  daemonLog(kiv::LVL_TRACE, "RFIND: END");
}

void deleteFromNode(const std::string& expression, const Uuid& uuid, TrieNode* node,
                    const Labels& labels, std::size_t index) {
  // The recursion goes down to the leftmost label, then prunes on the way back up. A label that is
  // not found ends the descent with an error log and no id removed.
  TrieNode* child = findExact(node, labels[index]);
  if (child == nullptr) {
    daemonLog(kiv::LVL_ERROR, "During delete, expected single match for string find. Found %d",
              0);
    return;
  }
  if (index > 0) {
    deleteFromNode(expression, uuid, child, labels, index - 1);
  } else if (child->uuids.erase(uuid) > 0) {
    daemonLog(kiv::LVL_DEBUG, "%s erased from %s's uuid set\n", UuidToString(uuid).c_str(),
              expression.c_str());
  } else {
    daemonLog(kiv::LVL_DEBUG, "Could not erase %s from %s's uuid set\n",
              UuidToString(uuid).c_str(), expression.c_str());
  }
  daemonLog(kiv::LVL_TRACE, "  hasUUID: id empty:%d", child->uuids.empty() ? 0 : 1);
  // Checked after the recursion, so children pruned below are already gone. Deleting the only id
  // of a sole "a\.b\.com" removes "a", "b" and "com" in turn; a node with ids or other children
  // ends the chain.
  if (child->uuids.empty() && child->children.empty()) {
    daemonLog(kiv::LVL_DEBUG, "%s has no children or uuids. Removed from trie.\n",
              child->label.c_str());
    if (child->isRegex) {
      // Has to precede the erase from children, which destroys the node this pointer refers to.
      // The dotted count below mirrors the increment in addExpression.
      auto& regexes = node->regexChildren;
      regexes.erase(std::remove(regexes.begin(), regexes.end(), child), regexes.end());
    } else if (child->label.find('.') != std::string::npos) {
      --node->dottedChildren;
    }
    node->children.erase(labels[index]);
  }
}

void collectExpressions(const TrieNode* root, const TrieNode* parent,
                        const std::string& parentName, ExpressionUUIDTable& table) {
  for (const auto& entry : parent->children) {
    const TrieNode* child = entry.second.get();
    // Decided by the parent being the root, not by an empty parent name: a node under an
    // empty rightmost label still needs its separator ("a\." is not "a").
    const std::string name =
        parent == root ? child->label : child->label + kSeparator + parentName;
    // Names grow to the left: "com", then "b\.com", then "a\.b\.com". Inner nodes with ids of
    // their own get an entry as well.
    if (!child->children.empty()) {
      daemonLog(kiv::LVL_DEBUG, "Getting %s's children, %s", child->label.c_str(),
                name.c_str());
      collectExpressions(root, child, name, table);
    }
    daemonLog(kiv::LVL_TRACE, "  hasUUID: id empty:%d", child->uuids.empty() ? 0 : 1);
    if (!child->uuids.empty()) {
      daemonLog(kiv::LVL_DEBUG, "Adding %s uuid(s) to expression table", name.c_str());
      // Stores a copy of the ids, which lets the destructor delete from the trie while it walks
      // the table.
      table.emplace(name, child->uuids);
    }
  }
}

}  // namespace

// The root stands for no label: its text is never compared with a key, and since an expression has
// at least one label, no id is ever stored on it.
TrieRegexInterface::TrieRegexInterface(uint32_t regexFlags)
    : generation(0), flags(regexFlags), root(new TrieNode(std::string(), false)) {
  daemonLog(kiv::LVL_DEBUG, "Made a string trie node %s", root->label.c_str());
}

TrieRegexInterface::~TrieRegexInterface() {
  try {
    daemonLog(kiv::LVL_DEBUG, "Destroying Trie.\n");
    ExpressionUUIDTable table;
    dumpExpressionUUIDTable(table);
    for (const auto& entry : table) {
      for (const Uuid& id : entry.second) deleteExpression(entry.first, id);
    }
    if (!root->children.empty()) {
      daemonLog(kiv::LVL_ERROR, "root has %d children after purge.",
                static_cast<int>(root->children.size()));
    }
  } catch (const std::exception& e) {
    daemonLog(kiv::LVL_ERROR, "%s", e.what());
  }
  // `root` owns the whole tree, nodes that the purge could not reach included.
}

bool TrieRegexInterface::isRegexLabel(const std::string& label) {
  return regexLabel(label, true);
}

bool TrieRegexInterface::addExpression(const std::string& expression, const Uuid& uuid) {
  try {
    const std::string lowered = lowerAscii(expression);
    const Labels labels = splitExpression(lowered);
    // Both limits are tested before a node is made, so an expression refused for them leaves the
    // trie unchanged. The label limit also bounds the recursion of the walk, the deletion and the
    // dump, which go one level deeper per call.
    if (labels.size() > kMaxLabels) {
      daemonLog(kiv::LVL_ERROR, "%s",
                ("expression has " + std::to_string(labels.size()) + " labels, at most " +
                 std::to_string(kMaxLabels) + " are accepted")
                    .c_str());
      return false;
    }
    for (const std::string& label : labels) {
      if (label.size() > kMaxRegexLabelBytes && regexLabel(label, false)) {
        daemonLog(kiv::LVL_ERROR, "%s",
                  ("regex label of " + std::to_string(label.size()) + " bytes, at most " +
                   std::to_string(kMaxRegexLabelBytes) + " are accepted")
                      .c_str());
        return false;
      }
    }
    daemonLog(kiv::LVL_TRACE, "Adding %s to trie\n", lowered.c_str());

    TrieNode* current = root.get();
    // Rightmost label first, so "a\.com" and "b\.com" share the "com" node.
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
      const std::string& label = *it;
      if (TrieNode* child = findExact(current, label)) {
        daemonLog(kiv::LVL_TRACE, "\t%s --> %s", current->label.c_str(), child->label.c_str());
        current = child;
        continue;
      }
      daemonLog(kiv::LVL_TRACE, "\t adding %s to trie.", label.c_str());
      std::unique_ptr<TrieNode> node;
      if (!isRegexLabel(label)) {
        node.reset(new TrieNode(label, false));
        daemonLog(kiv::LVL_DEBUG, "Made a string trie node %s", label.c_str());
      } else {
        daemonLog(kiv::LVL_TRACE, "Making a regex trie node\n");
        node.reset(new TrieNode(label, true));
        daemonLog(kiv::LVL_DEBUG, "Made a regex trie node %s", label.c_str());
        try {
          // Compiled before the node is linked, so a label that does not compile never enters its
          // parent.
          node->regex.assign(label, static_cast<boost::regex::flag_type>(flags));
        } catch (const boost::regex_error& e) {
          daemonLog(kiv::LVL_ERROR, "%s", e.what());
          return false;
        }
        node->wildcard = isWildcard(label);
        node->shortcut = LabelShortcut::For(label, flags);
      }
      TrieNode* raw = node.get();
      const bool dotted = !raw->isRegex && label.find('.') != std::string::npos;
      // Added before the map entry so that a failure can be undone: the pop_back below removes
      // exactly this pointer, and the list never keeps a node that the map does not own.
      if (raw->isRegex) current->regexChildren.push_back(raw);
      try {
        current->children.emplace(label, std::move(node));
      } catch (...) {
        if (raw->isRegex) current->regexChildren.pop_back();
        throw;
      }
      if (dotted) ++current->dottedChildren;
      current = raw;
    }

    // A repeated id is not an error; the set is unchanged and the result is still true.
    if (current->uuids.insert(uuid).second) {
      daemonLog(kiv::LVL_DEBUG, "\tAdded %s to %s", UuidToString(uuid).c_str(), lowered.c_str());
    } else {
      daemonLog(kiv::LVL_DEBUG, "\t%s already exists on %s. Adding nothing.",
                UuidToString(uuid).c_str(), lowered.c_str());
    }
    return true;
  } catch (const std::exception& e) {
    daemonLog(kiv::LVL_ERROR, "%s", e.what());
    return false;
  }
}

void TrieRegexInterface::deleteExpression(const std::string& expression, const Uuid& uuid) {
  try {
    const std::string lowered = lowerAscii(expression);
    const Labels labels = splitExpression(lowered);
    daemonLog(kiv::LVL_DEBUG, "Deleting %s from trie.", lowered.c_str());
    // Starts at the rightmost label, as addExpression does; lowering the text the same way is what
    // lets the exact lookup find the nodes.
    deleteFromNode(lowered, uuid, root.get(), labels, labels.size() - 1);
  } catch (const std::exception& e) {
    daemonLog(kiv::LVL_ERROR, "%s", e.what());
  }
}

void TrieRegexInterface::dumpExpressionUUIDTable(ExpressionUUIDTable& table) const {
  if (root->children.empty()) {
    daemonLog(kiv::LVL_DEBUG, "Interface has no entries.");
    return;
  }
  daemonLog(kiv::LVL_DEBUG, "Dumping entire interface.");
  collectExpressions(root.get(), root.get(), std::string(), table);
}

void TrieRegexInterface::getMatchingUUIDs(const std::string& fqdn, UuidSet& out) const {
  // Reused per thread: matching runs for every DNS query on the DPI workers.
  thread_local Labels labels;
  // Matching changes nothing in the trie, only out and this thread's labels. If an exception ends
  // the walk, out keeps the ids added so far.
  try {
    splitName(fqdn, labels);
    daemonLog(kiv::LVL_DEBUG, "GET START matching UUIDs for FQDN: %s", fqdn.c_str());
    rfind(root.get(), labels, labels.size() - 1, out);
    daemonLog(kiv::LVL_DEBUG, "FQDN      : %s", fqdn.c_str());
    daemonLog(kiv::LVL_DEBUG, "UUIDs size: %d", static_cast<int>(out.size()));
    if (daemonLogLevel.load(std::memory_order_relaxed) >= kiv::LVL_DEBUG &&
        kiv::Logger::logLevel.load(std::memory_order_relaxed) >= kiv::LVL_DEBUG) {
      for (const Uuid& id : out) daemonLog(kiv::LVL_DEBUG, "  %s", UuidToString(id).c_str());
    }
    daemonLog(kiv::LVL_DEBUG, "GET END");
  } catch (const std::exception& e) {
    daemonLog(kiv::LVL_ERROR, "GET Error: %s", e.what());
  }
  // An operator's huge name must not keep its labels alive on this thread.
  if (labels.size() > 256) Labels().swap(labels);
}

}  // namespace quendel
