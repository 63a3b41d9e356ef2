// The library's attribute keys and layer-7 attributes (namespace OxilFirewall).
#include "platform/oxilfw/oxilfw.h"

#include <tuple>

namespace OxilFirewall {

namespace {
// Value types: 0 integer, 1 text, 2 DNS entry.
const FWAttrKey kKeys[] = {
    {0, FW_ATTR_KEY_APP_ID, "APP_ID"}, {0, FW_ATTR_KEY_TLS_VERSION, "TLS_VERSION"},
    {0, FW_ATTR_KEY_TLS_CIPHER_SUITE, "TLS_CIPHER_SUITE"}, {0, FW_ATTR_KEY_SMB_VERSION, "SMB_VERSION"},
    {1, FW_ATTR_KEY_HTTP_METHOD, "HTTP_METHOD"}, {1, FW_ATTR_KEY_URL, "URL"},
    {1, FW_ATTR_KEY_FTP_COMMAND, "FTP_COMMAND"}, {1, FW_ATTR_KEY_DOMAIN_NAME, "DOMAIN_NAME"},
    {2, FW_ATTR_KEY_DNS_SUMMARY, "DNS_SUMMARY"}};
}  // namespace

// Exact, case-sensitive scan. The result points into the static table, so callers do not own it
// and it stays valid; a name not in the table gives nullptr.
const FWAttrKey* str2attrkey(const std::string& key) {
  for (const FWAttrKey& k : kKeys)
    if (key == k.name) return &k;
  return nullptr;
}

// Members are copied first and checked afterwards; a throw from the body means that no object with
// an unknown key, unknown operator or unfit value can exist.
COxilFWL7Attribute::COxilFWL7Attribute(FWAttrKeyID keyId, const std::array<unsigned char, 16>& uuid,
                                       const std::string& value, FwAttrOperator op)
    : keyId_(keyId), uuid_(uuid), value_(value), op_(op) {
  bool known = false;
  for (const FWAttrKey& k : kKeys) known = known || k.keyId == keyId;
  if (!known) throw COxilFWException("COxilFWL7Attribute: unknown attribute key id " + std::to_string(keyId));
  if (op != FW_ATTR_OP_EQUALS && op != FW_ATTR_OP_MATCHES)
    throw COxilFWException("COxilFWL7Attribute: unknown operator " + std::to_string(op));
  if (value.empty()) throw COxilFWException("COxilFWL7Attribute: empty attribute value");
  // Counted in bytes, not characters: 255 are accepted, 256 throw.
  if (value.size() > 255)
    throw COxilFWException("COxilFWL7Attribute: attribute value longer than 255 bytes");
}

// Orders by key id, then uuid, value and operator. Each field takes part, so two attributes count
// as equivalent in a sorted container only when all four match.
bool COxilFWL7Attribute::operator<(const COxilFWL7Attribute& other) const {
  return std::tie(keyId_, uuid_, value_, op_) < std::tie(other.keyId_, other.uuid_, other.value_, other.op_);
}

}  // namespace OxilFirewall
