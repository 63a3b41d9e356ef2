// Fuzzes the FTP dissector: control-connection lines.
#include "engine/proto/ftp.cc"
#include "fuzz_proto_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace proto = kiv::engine::proto;
  fuzzproto::runFlow(proto::Kind::Ftp, NRDPI_PROTO_FTP, 6, 21, data, size);
  // Starts the same bytes on an unclassified flow, so detection runs on them as well as the
  // dissector.
  fuzzproto::runFlow(proto::Kind::None, 0, 6, 21, data, size);
  return 0;
}
