// Fuzzes the DNS dissector: UDP and TCP messages on a flow classified as DNS, and detection on the
// same bytes.
#include "engine/proto/dns.cc"
#include "fuzz_proto_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace proto = kiv::engine::proto;
  fuzzproto::runFlow(proto::Kind::Dns, NRDPI_PROTO_DNS, 17, 53, data, size);
  fuzzproto::runFlow(proto::Kind::Dns, NRDPI_PROTO_DNS, 6, 53, data, size);
  fuzzproto::runFlow(proto::Kind::None, 0, 17, 5300, data, size);
  // Name decompression on its own, from every offset of the input.
  char name[256];
  size_t end = 0;
  for (size_t at = 0; at < size && at < 64; ++at)
    proto::dnsReadName(data, size, at, name, sizeof name, &end);
  return 0;
}
