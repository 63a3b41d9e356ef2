// In-process configuration-database server for tests and tools/harrowdb_sim: a store of
// objects, the initial synchronisation on connect, set and clear transactions, object
// requests, and injection of malformed frames and bodies. Commands are text lines; the
// command language is described in tools/harrowdb_sim/README.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kiv {
namespace harrowdb {

class SimServer {
 public:
  struct Stats {
    size_t clients = 0;           // connections open now
    size_t synced = 0;            // of those, the ones that had their initial sync
    uint64_t syncs = 0;           // initial synchronisations sent whole since start
    uint64_t transactions = 0;    // transactions sent (initial syncs included)
    uint64_t frames = 0;          // frames those transactions took
    uint64_t objectRequests = 0;  // object requests answered
  };

  // Listens on host:port (port 0 picks a free one) and serves on a thread of its own.
  // Throws std::exception when the address cannot be bound.
  explicit SimServer(const std::string& host = "127.0.0.1", uint16_t port = 0);
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  uint16_t port() const;
  // "tcp://HOST:PORT" of the listening socket.
  std::string endpoint() const;

  // Runs one command line; returns "ok" (maybe followed by details) or "error: ...".
  // Any thread but the server's own.
  std::string execute(const std::string& line);
  // Runs each line of the file in order; returns the first error, else "ok".
  std::string executeFile(const std::string& path);

  Stats stats();
  // Waits until at least `n` initial synchronisations have been sent; false on time-out.
  bool waitForSyncs(uint64_t n, std::chrono::milliseconds timeout);

  // Where the server's own diagnostics go (default: standard error).
  void setLogFunction(std::function<void(const std::string&)> fn);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl;
};

}  // namespace harrowdb
}  // namespace kiv
