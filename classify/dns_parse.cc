// Reading the engine's raw DNS values: the response header, one answer record per value, and
// CNAME targets (host values). Every read goes through a reader bounded by the value's length.
#include <arpa/inet.h>

#include <cctype>
#include <cstring>

#include "common/reader.h"
#include "flow/dns_flow_state.h"
#include "flow/flow_entry.h"
#include "logging/logger.h"

// Turns raw DNS values into records on the transaction that the current response answers.
// processDNSResponseHeader starts the message, processResponseRR skips an answer's owner name and
// hands A and AAAA records to addAddressRecord, and processCnameRR takes CNAME targets. Both
// record paths ask answeringTransaction for their target, which settles whether the response fits
// its query. The header must therefore come first, and malformed values are logged and dropped
// before they touch a transaction.
static_assert(sizeof(FwIpAddress) == 144, "the firewall's address record is 144 bytes");

namespace {

constexpr uint16_t kFamilyIPv4 = 1;
constexpr uint16_t kFamilyIPv6 = 2;

// The record is zero-filled; the family sits in its first two bytes, the address from byte 4.
void fillAddress(FwIpAddress& address, uint16_t family, const uint8_t* bytes, size_t size) {
  // The family is copied in host byte order, the address bytes as they came. The caller's size
  // must fit behind the 4-byte prefix; the sizes used here are 4 and 16.
  unsigned char* raw = reinterpret_cast<unsigned char*>(&address);
  memset(raw, 0, sizeof address);
  memcpy(raw, &family, sizeof family);
  memcpy(raw + 4, bytes, size);
}

// Type, class, TTL and data length after the owner name; false when they are not all there.
// The data length is not used: the address is read from what follows.
inline bool readFixedPart(kiv::ByteReader& rr, uint16_t& type, uint32_t& ttl) {
  kiv::ByteReader fixed;
  // Taking the 10 bytes in one piece means the field reads below cannot run short, and leaves rr
  // at the first byte of the record's data, where addAddressRecord reads the address.
  if (!rr.sub(10, fixed)) return false;
  fixed.be16(type);
  fixed.skip(2);  // class
  fixed.be32(ttl);
  return true;
}

}  // namespace

// Example: the 9 bytes 03 'w' 'w' 'w' 00 plus 4 more return offset 5 with 4 remaining; a name that
// is just the pointer C0 0C returns offset 2.
const uint8_t* skipDNSName(const uint8_t* buf, int32_t length, const uint8_t** next,
                           uint32_t* remaining) {
  if (buf == nullptr) {
    daemonLog(kiv::LVL_DEBUG, "invalid buffer");
    return nullptr;
  }
  daemonLog(kiv::LVL_TRACE, "%s: buffer addr %p and length %u and walker addr %p",
            "skipDNSName", static_cast<const void*>(buf), static_cast<unsigned>(length),
            static_cast<const void*>(buf));
  if (length <= 0) return nullptr;
  kiv::ByteReader name(buf, static_cast<size_t>(length));
  // Offset in buf of the next unread byte.
  auto pos = [&name, buf] { return static_cast<int>(name.data() - buf); };
  uint8_t b = 0;
  // A label that reaches the end leaves nothing for the next length byte: the read fails.
  while (name.u8(b) && b != 0) {
    // Both top bits must be tested together before the check for either one, or compression
    // pointers would be rejected as invalid labels.
    if ((b & 0xC0) == 0xC0) {
      // Skips the pointer's second byte. If it is missing the reader fails, and the ok() check
      // after the loop returns null.
      if (name.skip(1)) {
        daemonLog(kiv::LVL_TRACE, "%s: Found 0xc0, returning new addr %d %p", "skipDNSName",
                  pos(), static_cast<const void*>(name.data()));
      }
      break;
    }
    if ((b & 0xC0) != 0) {
      daemonLog(kiv::LVL_TRACE, "%s: invalid label length %d at %d", "skipDNSName", b, pos() - 1);
      return nullptr;
    }
    daemonLog(kiv::LVL_TRACE, "%s: Checking addr %d %p", "skipDNSName", pos() - 1,
              static_cast<const void*>(name.data() - 1));
    // The top bits are clear here, so a label is 1 to 63 bytes long.
    name.skip(b);
  }
  if (!name.ok()) {
    daemonLog(kiv::LVL_TRACE, "%s: End of buffer. Return Null", "skipDNSName");
    return nullptr;
  }
  // Both outputs are optional and are written only on success. A name that ends exactly at the end
  // of the buffer succeeds with 0 remaining, so callers check the count before reading on.
  if (next) *next = name.data();
  if (remaining) *remaining = static_cast<uint32_t>(name.remaining());
  return name.data();
}

void DnsFlowState::processDNSResponseHeader(FlowEntry* flow, const uint8_t* header,
                                            uint32_t length) {
  kiv::ByteReader h(header, length);
  if (!h.has(12)) {
    daemonLog(kiv::LVL_ERROR, "invalid input");
    startMessage(DnsMessage::None, 0);  // what follows belongs to no message read here
    return;
  }
  uint16_t id = 0, answers = 0;
  uint8_t high = 0, flags = 0;
  h.be16(id);
  h.u8(high);
  h.u8(flags);
  h.skip(2);  // question count
  h.be16(answers);
  currentTxnId = id;
  // This resets message_, so the rcode and verdict can only be set after it.
  startMessage(DnsMessage::Response, id);
  // Kept on the message until the response is accepted. The low four bits are the code: 0x83 gives
  // 3.
  message_.rcode = static_cast<uint8_t>(flags & 0x0F);
  DnsTxn* txn = message_.txn;
  // The message stays a response without a transaction, so the names and records that follow are
  // dropped too.
  if (txn == nullptr) {
    daemonLog(kiv::LVL_DEBUG, "%s: failed to find transaction with id : %u",
              "processDNSResponseHeader", static_cast<unsigned>(id));
    dnsTxnMissing.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Only a standard query's response resolves a name.
  const unsigned opcode = (high >> 3) & 0x0F;
  // The opcode is bits 3 to 6 of the third header byte: 0x81 gives 0, 0xA8 gives 5. Refusing here,
  // before settleMessage runs, leaves the transaction open for a proper response or its time-out.
  if (opcode != 0) {
    message_.verdict = DnsMessage::Refused;
    daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: response %u of opcode %u teaches nothing",
              static_cast<unsigned>(id), opcode);
    return;
  }
  // The transaction counts as answered once the question shows that this response is its.
  daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: response header received ans_count: %u txnid: %d for %zu",
            static_cast<unsigned>(answers), static_cast<int>(id),
            static_cast<size_t>(flow->filterHash));
}

void DnsFlowState::processResponseRR(FlowEntry* flow, const uint8_t* record, uint32_t length) {
  // An early reject only; the exact bounds are checked by the readers below.
  if (record == nullptr || length < 12) {
    daemonLog(kiv::LVL_ERROR, "invalid input");
    return;
  }
  const uint8_t* rr = nullptr;
  uint32_t remaining = 0;
  if (skipDNSName(record, static_cast<int32_t>(length), &rr, &remaining) == nullptr) {
    daemonLog(kiv::LVL_ERROR, "failed to skip name field");
    return;
  }
  // This reader is used just to learn the type and TTL. rr itself does not move, so the address
  // handlers read the fixed part again from the type field.
  kiv::ByteReader fixed(rr, remaining);
  uint16_t type = 0;
  uint32_t ttl = 0;
  if (!readFixedPart(fixed, type, ttl)) {
    daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: answer record too short after name : %u", remaining);
    return;
  }
  daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: RR ttl value is : %u for %zu", ttl,
            static_cast<size_t>(flow->filterHash));
  switch (type) {
    case 1:
      daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: need to add ipv4 address");
      processIPv4RR(flow, rr, static_cast<int32_t>(remaining));
      break;
    case 28:
      daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: need to add ipv6 address");
      processIPv6RR(flow, rr, static_cast<int32_t>(remaining));
      break;
    // The target of a CNAME comes separately as a host value, through processCnameRR.
    case 5:
      daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: rr type cname, not handling here");
      break;
    default:
      daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: not handling response type : %u",
                static_cast<unsigned>(type));
      break;
  }
}

namespace {

void addAddressRecord(DnsFlowState& state, const char* op, const uint8_t* rr, int32_t remaining,
                      uint16_t family, size_t addrSize) {
  // A negative count becomes 0, because casting it to size_t would give a huge length.
  kiv::ByteReader r(rr, remaining > 0 ? static_cast<size_t>(remaining) : 0);
  uint16_t type = 0;
  uint32_t ttl = 0;
  const uint8_t* addr = nullptr;
  // The record is checked in full before answeringTransaction is called, so a truncated one
  // neither settles the response nor adds anything.
  if (!readFixedPart(r, type, ttl) || !r.bytes(addrSize, addr)) {
    daemonLog(kiv::LVL_ERROR, "invalid input");
    return;
  }
  DnsTxn* txn = state.answeringTransaction(op);
  if (txn == nullptr) return;
  // An error response names no address, whatever records it carries.
  if (txn->rcode != 0) {
    daemonLog(kiv::LVL_DEBUG, "%s: address in a response with rcode %u to txnid: %u not taken", op,
              txn->rcode, txn->id);
    return;
  }
  DnsAddrRecord record;
  record.ttl = ttl;
  record.rrType = type;
  fillAddress(record.address, family, addr, addrSize);
  // Repeated addresses are not merged: the same address in two records is stored twice, each with
  // its own TTL.
  txn->addrRecords.push_back(record);
  // The address is turned into text only when the debug line would be written. The buffer has the
  // IPv6 size, which also holds an IPv4 address.
  if (daemonLogLevel.load(std::memory_order_relaxed) >= kiv::LVL_DEBUG) {
    char text[INET6_ADDRSTRLEN] = {0};
    inet_ntop(family == kFamilyIPv4 ? AF_INET : AF_INET6, addr, text, sizeof text);
    daemonLog(kiv::LVL_DEBUG,
              "L7DPIDNS: adding ip address : %s, with ttl : %u, to txnid: %u resp size %d "
              "isComplete %d",
              text, record.ttl, txn->id, static_cast<int>(txn->addrRecords.size()),
              DnsFlowState::isComplete(*txn) ? 1 : 0);
  }
}

}  // namespace

// The shortest accepted input is 14 bytes: 10 of fixed part and 4 of address.
void DnsFlowState::processIPv4RR(FlowEntry* /*flow*/, const uint8_t* rr, int32_t remaining) {
  addAddressRecord(*this, "processIPv4RR", rr, remaining, kFamilyIPv4, 4);
}

// Needs at least 26 bytes: 10 of fixed part and 16 of address.
void DnsFlowState::processIPv6RR(FlowEntry* /*flow*/, const uint8_t* rr, int32_t remaining) {
  addAddressRecord(*this, "processIPv6RR", rr, remaining, kFamilyIPv6, 16);
}

void DnsFlowState::processCnameRR(FlowEntry* /*flow*/, const uint8_t* name, int32_t length) {
  daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: cname: processing start, cname_buf_len:%d", length);
  // A name with an embedded NUL or an unprintable byte becomes -1 and is refused below, before the
  // response is settled.
  if (name != nullptr && length > 0) length = dnsNameLength(name, length);
  if (name == nullptr || length <= 0) {
    daemonLog(kiv::LVL_ERROR, "invalid input");
    return;
  }
  // Unlike addresses, CNAME targets are taken whatever the response's rcode is.
  DnsTxn* txn = answeringTransaction("processCnameRR");
  if (txn == nullptr) return;
  daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: cname: found transaction with id: %u", txn->id);
  CnameRecord record;
  // The host value carries no TTL of its own, so lastTtl must already hold the one for this record
  // when the call is made.
  record.ttl = lastTtl;
  record.rrType = 5;
  record.name.assign(reinterpret_cast<const char*>(name), static_cast<size_t>(length));
  // Lower-cased like the query names, so one domain has one spelling in the transaction.
  for (char& c : record.name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: cname rr_ttl:%u, rr_type:%d", record.ttl,
            static_cast<int>(record.rrType));
  daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: cname: cname str: %s, length:%d", record.name.c_str(),
            length);
  daemonLog(kiv::LVL_DEBUG,
            "L7DPIDNS: cname: adding to respRecordsCname set cname : %s, with ttl : %u,to "
            "txnid: %u",
            record.name.c_str(), record.ttl, txn->id);
  // The move empties record.name, so it comes after the log lines that print it.
  txn->respRecordsCname.push_back(std::move(record));
  daemonLog(kiv::LVL_DEBUG, "L7DPIDNS: cname: processing done");
}
