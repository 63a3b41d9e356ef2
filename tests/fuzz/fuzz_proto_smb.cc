// Fuzzes the SMB dissector: NetBIOS session messages with SMB1, SMB2 and transform headers.
#include "engine/proto/smb.cc"
#include "fuzz_proto_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace proto = kiv::engine::proto;
  fuzzproto::runFlow(proto::Kind::Smb, NRDPI_PROTO_SMB, 6, 445, data, size);
  fuzzproto::runFlow(proto::Kind::None, 0, 6, 139, data, size);
  return 0;
}
