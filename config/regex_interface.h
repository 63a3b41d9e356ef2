// The FQDN matcher as its users see it: expressions (labels separated by backslash-dot) tagged
// with 16-byte ids; a name is matched against all of them at once.
#pragma once

#include <string>
#include <unordered_map>

#include "common/uuid.h"

// Expression text (as the trie stores it, lower case) to the ids stored for it.
using ExpressionUUIDTable = std::unordered_map<std::string, UuidSet>;

namespace quendel {

class RegexInterface {
 public:
  virtual ~RegexInterface() = default;
  // Stores the id on the expression's node. True when the id now sits there (also when it
  // already did); false when the expression is refused (a regex label that does not compile,
  // more than 127 labels, a regex label over 255 bytes). Never throws.
  virtual bool addExpression(const std::string& expression, const Uuid& uuid) = 0;
  // Removes one id from the expression's node and prunes nodes left without ids or children.
  virtual void deleteExpression(const std::string& expression, const Uuid& uuid) = 0;
  // Adds to `out` (never cleared) the ids of every expression that matches `fqdn`. Only reads;
  // any number of threads may call it at once on a published trie. Never throws.
  virtual void getMatchingUUIDs(const std::string& fqdn, UuidSet& out) const = 0;
  // Adds one entry per node that holds ids; existing entries of the table stay unchanged.
  virtual void dumpExpressionUUIDTable(ExpressionUUIDTable& table) const = 0;
};

}  // namespace quendel
