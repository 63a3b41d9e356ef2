// Object types and operation codes of the configuration database.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/harrowdb/harrowdb.pb.h"

namespace kiv {
namespace harrowdb {

enum ObjectType : uint32_t {
  OBJECT_TYPE_INVALID = 0,
  BARRIER = 110,
  CONTEXT_PROFILE = 129,
  SECURITY_FEATURE_TOGGLE = 195,
  LCP_L7 = 251,
};

enum OpCode : uint32_t {
  OP_SELECT_ALL = 1,
  OP_SET = 7,
  OP_CLEAR = 8,
};

// Name of a type as the simulator's commands spell it ("CONTEXT_PROFILE"), or its number.
std::string objectTypeName(uint32_t type);
// Accepts a name of objectTypeName or a decimal number; false for anything else.
bool parseObjectType(const std::string& text, uint32_t* type);
// An empty message of the class that holds objects of `type` (ObjectIdMsg for other types).
std::unique_ptr<google::protobuf::Message> newObjectMessage(uint32_t type);

}  // namespace harrowdb
}  // namespace kiv
