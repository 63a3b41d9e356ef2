// One monitored change of the configuration database and one entry of the configuration
// queue (one database transaction) between the database client and the dispatcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

struct ConfigItem {
  enum Op : uint32_t { SET = 1, CLEAR = 2 };

  ConfigItem(const uint32_t& type, const std::string& key, const uint32_t& op,
             const std::string& body)
      : type(type), key(key), body(body), op(op) {}

  uint32_t type;     // object type (129, 110, 195, 251)
  std::string key;   // the serialized id sub-message of the object
  std::string body;  // the new object for SET, the object before the change for CLEAR
  uint32_t op;       // SET or CLEAR
};

namespace quendel {

// Allocated with new by its producer; whoever pops it from the queue deletes it.
struct ConfigQueueEntry {
  enum Command : uint32_t { APPLY = 0, EXIT = 1 };

  uint32_t command = APPLY;
  std::list<ConfigItem> items;  // the items of one transaction, in arrival order
  // The connection's complete initial sync: the items name every object the database holds.
  bool initialSync = false;
};

}  // namespace quendel
