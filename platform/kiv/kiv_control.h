// Test control of the kiv stand-ins: scripted failures and recorded calls.
#pragma once

#include <string>
#include <vector>

namespace kiv {
namespace control {

// PQUtil: "" no failure, "init" Init throws, "address" GetPQHostMgmtIPOnPQ throws. Overrides
// PQUTIL_FAIL. setMgmtIp overrides PQUTIL_MGMT_IP; clearOverrides goes back to the environment.
void pqutilFail(const std::string& where);
void pqutilSetMgmtIp(const std::string& address);
void pqutilClearOverrides();

// ShaPmClient: every call as "NAME Start", "NAME StartProcessHeartbeat 5 30", ... in order.
std::vector<std::string> shaCalls();
void shaReset();
void shaFail(bool fail);  // overrides SHA_PM_FAIL

}  // namespace control
}  // namespace kiv
