/*
 * Answers each call from an override set through the control functions or else from the
 * environment, read anew each time; the overrides are one process-wide record guarded by a mutex.
 */
#include "platform/kiv/pqutil.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "platform/kiv/kiv_control.h"

namespace {

struct Overrides {
  std::mutex mutex;
  bool failSet = false;
  std::string fail;
  bool ipSet = false;
  std::string ip;
};

Overrides& overrides() {
  // Never freed, so it stays usable while other static objects are destroyed at exit.
  static Overrides* o = new Overrides;
  return *o;
}

std::string failure() {
  Overrides& o = overrides();
  std::lock_guard<std::mutex> lock(o.mutex);
  // failSet is separate from the text so that an empty override can suppress a failure asked for
  // by PQUTIL_FAIL.
  if (o.failSet) return o.fail;
  const char* v = std::getenv("PQUTIL_FAIL");
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

void PQUtil::Init() {
  if (failure() == "init") throw std::runtime_error("PQUtil::Init: host utility library unavailable");
}

std::string PQUtil::GetPQHostMgmtIPOnPQ() {
  // failure() locks and releases the same non-recursive mutex, so it has to run before the lock
  // below is taken.
  if (failure() == "address") throw std::runtime_error("PQUtil: management address unavailable");
  Overrides& o = overrides();
  std::string ip = "127.0.0.1";
  {
    std::lock_guard<std::mutex> lock(o.mutex);
    if (o.ipSet) {
      ip = o.ip;
    } else if (const char* v = std::getenv("PQUTIL_MGMT_IP")) {
      ip = v;
    }
  }
  if (ip.empty()) throw std::runtime_error("PQUtil: no management address configured");
  return ip;
}

namespace kiv {
namespace control {

void pqutilFail(const std::string& where) {
  Overrides& o = overrides();
  std::lock_guard<std::mutex> lock(o.mutex);
  o.failSet = true;
  o.fail = where;
}

void pqutilSetMgmtIp(const std::string& address) {
  Overrides& o = overrides();
  std::lock_guard<std::mutex> lock(o.mutex);
  o.ipSet = true;
  o.ip = address;
}

void pqutilClearOverrides() {
  Overrides& o = overrides();
  std::lock_guard<std::mutex> lock(o.mutex);
  o.failSet = false;
  o.ipSet = false;
}

}  // namespace control
}  // namespace kiv
