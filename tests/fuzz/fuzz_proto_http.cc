// Fuzzes the HTTP dissector: request and status lines.
#include "engine/proto/http.cc"
#include "fuzz_proto_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace proto = kiv::engine::proto;
  fuzzproto::runFlow(proto::Kind::Http, NRDPI_PROTO_HTTP, 6, 80, data, size);
  fuzzproto::runFlow(proto::Kind::None, 0, 6, 8081, data, size);
  return 0;
}
