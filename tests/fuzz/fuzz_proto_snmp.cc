// Fuzzes the SNMP dissector: BER message headers.
#include "engine/proto/snmp.cc"
#include "fuzz_proto_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace proto = kiv::engine::proto;
  fuzzproto::runFlow(proto::Kind::Snmp, NRDPI_PROTO_SNMP, 17, 161, data, size);
  fuzzproto::runFlow(proto::Kind::None, 0, 17, 1161, data, size);
  return 0;
}
