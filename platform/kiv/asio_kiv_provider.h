// Asynchronous I/O provider (simulated platform): one Boost.Asio io_context whose loop runs on
// the threads that call Run. Clients post work or use the context directly.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace kiv {

class AsioKivProvider {
 public:
  struct Options {
    uint32_t flags;      // unused; kept for the zero-initialised record callers pass
    uint32_t reserved;
  };

  AsioKivProvider(const Options& options, const std::string& name);
  ~AsioKivProvider();
  AsioKivProvider(const AsioKivProvider&) = delete;
  AsioKivProvider& operator=(const AsioKivProvider&) = delete;

  // Runs the event loop on the calling thread (and `threads` - 1 helper threads) until Stop.
  // The loop keeps running while idle. Returns 0.
  int Run(int threads);
  // Ends every Run; work still queued is dropped. Safe from any thread.
  void Stop();
  bool IsRunning() const { return running_.load(); }

  boost::asio::io_context& GetIoContext() { return io_; }
  void Post(std::function<void()> work);
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::atomic<bool> running_{false};
};

}  // namespace kiv
