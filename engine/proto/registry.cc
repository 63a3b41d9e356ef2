// Names and numbers of the bundle's protocols, attributes and tunings; the attribute sink.
#include <cstring>

#include "engine/proto/flow.h"

namespace kiv::engine::proto {
namespace {

// The index argument is dropped, so a row's position alone ties it to the AttrIndex that add() and
// addRef() subscript kAttrs with.
#define KIV_ATTR_INFO(index, protoName, attrName, protoId, attrId) \
  {protoName, attrName, protoId, attrId},
const AttrInfo kAttrs[kAttrCount] = {KIV_ATTRIBUTES(KIV_ATTR_INFO)};
#undef KIV_ATTR_INFO

struct ProtoName {
  uint32_t id;
  const char* name;
};
// The layers below the dissectors' protocols; those come from kProtocols.
const ProtoName kLayers[] = {
    {NRDPI_PROTO_BASE, "base"}, {NRDPI_PROTO_IPV4, "ip"},  {NRDPI_PROTO_IPV6, "ip6"},
    {NRDPI_PROTO_TCP, "tcp"},   {NRDPI_PROTO_UDP, "udp"},
};

struct TuneName {
  const char* proto;
  const char* tune;
};
const TuneName kTunes[] = {
    {"http", "max_flat_buffer_len"},
    {"http", "max_header_size"},
    {"http", "disable_fast_cases"},
};

}  // namespace

const AttrInfo* attrTable() { return kAttrs; }

// The result is a position in kAttrs, the same numbering add() takes; -1 stands for a null
// argument or an unknown pair, since 0 is a valid index.
int findAttr(const char* protoName, const char* attrName) {
  if (!protoName || !attrName) return -1;
  for (int i = 0; i < kAttrCount; ++i) {
    if (std::strcmp(kAttrs[i].protoName, protoName) == 0 &&
        std::strcmp(kAttrs[i].attrName, attrName) == 0)
      return i;
  }
  return -1;
}

const char* protoName(uint32_t id) {
  for (const auto& p : kLayers)
    if (p.id == id) return p.name;
  for (const auto& p : kProtocols)
    if (p.id == id) return p.name;
  return nullptr;
}

// Matching is exact and case-sensitive: "ssl" gives NRDPI_PROTO_SSL, while "tls" or "SSL" matches
// no row and gives 0, as null does.
uint32_t protoByName(const char* name) {
  if (!name) return 0;
  for (const auto& p : kLayers)
    if (std::strcmp(p.name, name) == 0) return p.id;
  for (const auto& p : kProtocols)
    if (std::strcmp(p.name, name) == 0) return p.id;
  return 0;
}

bool knownTune(const char* protoName, const char* tuneName) {
  if (!protoName || !tuneName) return false;
  for (const auto& t : kTunes)
    if (std::strcmp(t.proto, protoName) == 0 && std::strcmp(t.tune, tuneName) == 0) return true;
  return false;
}

// Copies the value into the arena, so the caller's buffer may be a local, like the verb in FTP's
// onLine(). False means unwanted or no room; only the latter counts in dropped_.
bool AttrSink::add(AttrIndex i, const void* value, size_t length, uint32_t flags) {
  if (!wants(i)) return false;
  if (!fits(1, length)) {
    ++dropped_;
    return false;
  }
  uint8_t* dst = arena_ + used_;
  // A zero length skips the copy, because memcpy must not be given a null pointer even for no
  // bytes.
  if (length) std::memcpy(dst, value, length);
  used_ += static_cast<uint32_t>(length);
  attrs_[count_++] = Attr{kAttrs[i].protoId, kAttrs[i].attrId, dst,
                          static_cast<uint32_t>(length), flags};
  return true;
}

// Stores the pointer itself, so the bytes must stay valid and unchanged for as long as the
// attribute is read. The room check asks for 0 arena bytes: only an attribute slot is used.
bool AttrSink::addRef(AttrIndex i, const uint8_t* value, size_t length, uint32_t flags) {
  if (!wants(i)) return false;
  if (!fits(1, 0)) {
    ++dropped_;
    return false;
  }
  attrs_[count_++] = Attr{kAttrs[i].protoId, kAttrs[i].attrId, value,
                          static_cast<uint32_t>(length), flags};
  return true;
}

}  // namespace kiv::engine::proto
