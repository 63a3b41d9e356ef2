/*
 * Wraps one io_context whose work guard keeps Run going while idle, until Stop ends it.
 */
#include "platform/kiv/asio_kiv_provider.h"

#include <boost/asio/post.hpp>

#include <thread>
#include <vector>

namespace kiv {

AsioKivProvider::AsioKivProvider(const Options& options, const std::string& name)
    : name_(name), guard_(boost::asio::make_work_guard(io_)) {
  (void)options;
}

AsioKivProvider::~AsioKivProvider() {
  guard_.reset();
  io_.stop();
}

// Run(4) means three helpers plus the caller, and returns after joining them. Once stopped, the
// context is not restarted here, so a later Run ends at once.
int AsioKivProvider::Run(int threads) {
  running_.store(true);
  std::vector<std::thread> helpers;
  for (int i = 1; i < threads; ++i) helpers.emplace_back([this] { io_.run(); });
  io_.run();
  for (auto& t : helpers) t.join();
  running_.store(false);
  return 0;
}

void AsioKivProvider::Stop() {
  guard_.reset();
  io_.stop();
}

void AsioKivProvider::Post(std::function<void()> work) { boost::asio::post(io_, std::move(work)); }

}  // namespace kiv
