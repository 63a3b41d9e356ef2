/*
 * Maps object type numbers to names and message classes. One table serves both directions of the
 * name mapping, so text made by objectTypeName parses back to the same number.
 */
#include "platform/harrowdb/object_types.h"

#include <cerrno>
#include <cstdlib>

namespace kiv {
namespace harrowdb {

namespace {
struct TypeName {
  uint32_t type;
  const char* name;
};
const TypeName kTypeNames[] = {
    {OBJECT_TYPE_INVALID, "OBJECT_TYPE_INVALID"},
    {BARRIER, "BARRIER"},
    {CONTEXT_PROFILE, "CONTEXT_PROFILE"},
    {SECURITY_FEATURE_TOGGLE, "SECURITY_FEATURE_TOGGLE"},
    {LCP_L7, "LCP_L7"},
};
}  // namespace

std::string objectTypeName(uint32_t type) {
  for (const auto& t : kTypeNames)
    if (t.type == type) return t.name;
  return std::to_string(type);
}

bool parseObjectType(const std::string& text, uint32_t* type) {
  for (const auto& t : kTypeNames) {
    if (text == t.name) {
      *type = t.type;
      return true;
    }
  }
  // Ten digits are enough for 4294967295, the largest uint32_t, and keep strtoull far from
  // overflow; 4294967296 also has ten and is refused by the range test below. On false, *type is
  // left as it was.
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (v > 0xffffffffull) return false;
  *type = static_cast<uint32_t>(v);
  return true;
}

std::unique_ptr<google::protobuf::Message> newObjectMessage(uint32_t type) {
  using namespace velorn::kiv::harrowdb;
  switch (type) {
    case CONTEXT_PROFILE:
      return std::make_unique<ContextProfileMsg>();
    case BARRIER:
      return std::make_unique<BarrierMsg>();
    case SECURITY_FEATURE_TOGGLE:
      return std::make_unique<SecurityFeatureToggleMsg>();
    case LCP_L7:
      return std::make_unique<LcpL7Msg>();
    // Unknown types still get a message, so the result is never null.
    default:
      return std::make_unique<ObjectIdMsg>();
  }
}

}  // namespace harrowdb
}  // namespace kiv
