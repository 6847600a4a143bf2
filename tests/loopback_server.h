// LoopbackServer: a handler served by serveHTTP on 127.0.0.1 and a port the
// system picks, for tests of the outgoing client and the player against a
// server they control. Gate: lets a handler hold its reply until the test
// releases it, and tells the test when a request has arrived.
//
// Header-only. Thread safety: the handler runs on the listener's worker
// threads, so what it shares with the test must be locked (Gate is).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "signage/http/listener.h"

namespace signage::test {

class LoopbackServer {
 public:
  explicit LoopbackServer(http::Handler handler) {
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
  ~LoopbackServer() {
    stop_.request_stop();
    thread_.join();
    EXPECT_TRUE(status_.has_value()) << status_.error().message();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(std::string_view path) const { return origin() + std::string(path); }

 private:
  std::stop_source stop_;
  std::thread thread_;
  uint16_t port_ = 0;
  Status status_;
};

// A handler calls Hold() to say its request arrived and to wait until the
// test calls Release() (or 30 seconds, so that a broken test cannot hang the
// listener's stop). The test waits for the arrival with WaitArrived(). A
// server only stops once its handlers have returned, so a test declares a
// ReleaseOnExit after the server: the gate then opens before the server stops,
// also when an assertion ends the test early.
class Gate {
 public:
  struct ReleaseOnExit {
    Gate& gate;
    ~ReleaseOnExit() { gate.Release(); }
  };

  void Hold() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
  }
  bool WaitArrived(int n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool released_ = false;
};

}  // namespace signage::test
