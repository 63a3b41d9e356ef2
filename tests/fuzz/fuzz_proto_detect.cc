// Fuzzes detection: every detector (SSH, NTP and TFTP have nothing else), with and without their
// ports.
#include "engine/proto/ssh.cc"
#include "engine/proto/ntp.cc"
#include "engine/proto/tftp.cc"
#include "fuzz_proto_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace proto = kiv::engine::proto;
  static const uint16_t kPorts[] = {22, 123, 69, 7000};
  for (uint16_t port : kPorts) {
    fuzzproto::runFlow(proto::Kind::None, 0, 6, port, data, size);
    fuzzproto::runFlow(proto::Kind::None, 0, 17, port, data, size);
  }
  return 0;
}
