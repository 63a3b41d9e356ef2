// Host utility library (simulated platform): the host's management address.
// PQUTIL_MGMT_IP overrides the address (default 127.0.0.1); PQUTIL_FAIL=init or =address makes
// Init or GetPQHostMgmtIPOnPQ throw std::runtime_error, as does an empty PQUTIL_MGMT_IP.
#pragma once

#include <string>

class PQUtil {
 public:
  static void Init();
  static std::string GetPQHostMgmtIPOnPQ();
};
