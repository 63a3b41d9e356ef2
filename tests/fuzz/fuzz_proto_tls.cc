// Fuzzes the TLS dissector: records and ServerHellos split over segments, lost segments.
#include "engine/proto/tls.cc"
#include "fuzz_proto_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace proto = kiv::engine::proto;
  fuzzproto::runFlow(proto::Kind::Tls, NRDPI_PROTO_SSL, 6, 443, data, size);
  fuzzproto::runFlow(proto::Kind::None, 0, 6, 443, data, size);
  return 0;
}
