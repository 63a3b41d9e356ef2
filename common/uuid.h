// 16-byte ids of FQDN attributes and context profiles, their hash, set and text form.
// Bytes have no byte order of their own: they are copied, compared, hashed and printed in
// memory order, byte 0 first. Nothing here locks; a UuidSet belongs to one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <string>
#include <unordered_set>

using Uuid = std::array<unsigned char, 16>;

// XOR of the 16 bytes (0..255). Ids sharing a value are told apart by the full compare.
// noexcept keeps the standard set from caching the hash in its nodes.
struct UuidXorHash {
  std::size_t operator()(const Uuid& id) const noexcept {
    unsigned char h = 0;
    for (unsigned char b : id) h ^= b;
    return h;
  }
};

using UuidSet = std::unordered_set<Uuid, UuidXorHash>;

// The 36-character lower-case text: groups of 8, 4, 4, 4 and 12 hex digits, no byte swapping.
inline std::string UuidToString(const Uuid& id) {
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", id[0],
                id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11],
                id[12], id[13], id[14], id[15]);
  return std::string(text, 36);
}
