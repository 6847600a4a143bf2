/*
 * Runs http::serveHTTP on a thread of its own at a loopback port the system picks, and offers a
 * gate at which threads wait until the test lets them through.
 */
#include "tests/loopback_server.h"

namespace signage::test {

LoopbackServer::LoopbackServer(http::Handler handler) {
  std::promise<uint16_t> bound;
  std::future<uint16_t> port = bound.get_future();
  http::HttpOptions options;
  options.log = {};
  options.shutdown_grace = std::chrono::milliseconds(500);
  options.on_listening = [&bound](uint16_t p) { bound.set_value(p); };
  thread_ = std::thread([this, handler = std::move(handler), options]() mutable {
    status_ = http::serveHTTP(stop_.get_token(), "127.0.0.1:0", std::move(handler), options);
  });
  if (port.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the loopback server did not start";
    return;
  }
  port_ = port.get();
}

LoopbackServer::~LoopbackServer() {
  stop_.request_stop();
  thread_.join();
  // status_ is written by the server thread, so it may be read only after the join.
  EXPECT_TRUE(status_.has_value()) << status_.error().message();
}

void Gate::Hold() {
  std::unique_lock lock(mu_);
  ++arrived_;
  cv_.notify_all();
  // The limit keeps a forgotten Release from blocking the thread for good. released_ stays set, so
  // a Hold after Release passes at once.
  cv_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
}

bool Gate::WaitArrived(int n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ >= n; });
}

void Gate::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

}  // namespace signage::test
