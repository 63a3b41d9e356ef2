// Per-thread last error of the nrdpi interface, and the texts of the codes.
#pragma once

namespace kiv::engine {

// Records code as the calling thread's last error and returns it (for `return fail(...)`).
int fail(int code);
// Null-handle form of fail(): records code and returns nullptr.
template <typename T>
T* failNull(int code) {
  fail(code);
  return nullptr;
}
int lastError();
// Never null.
const char* errorText(int code);

}  // namespace kiv::engine
