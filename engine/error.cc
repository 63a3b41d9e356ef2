/*
 * Keeps one error code per thread and maps codes to fixed texts.
 */
#include "engine/error.h"

#include "engine/nrdpi.h"

namespace kiv::engine {
namespace {
// Written by fail() alone, so a code stays until the same thread's next fail(); a later success
// does not by itself clear it.
thread_local int tlsLastError = NRDPI_OK;
}

int fail(int code) {
  tlsLastError = code;
  return code;
}

int lastError() { return tlsLastError; }

// Returns string literals, so callers must not free them.
const char* errorText(int code) {
  switch (code) {
    case NRDPI_OK: return "success";
    case NRDPI_ERR_INVALID_ARG: return "invalid argument";
    case NRDPI_ERR_NO_MEMORY: return "out of memory";
    case NRDPI_ERR_CONFIG: return "invalid engine configuration";
    case NRDPI_ERR_UNKNOWN_NAME: return "unknown protocol, attribute or tune name";
    case NRDPI_ERR_STATE: return "operation not valid in this state";
    case NRDPI_ERR_LIMIT: return "worker limit reached";
    case NRDPI_ERR_NO_PDU: return "no packet set";
    case NRDPI_ERR_BAD_VALUE: return "value out of range";
    default: return "unknown error";
  }
}

}  // namespace kiv::engine
