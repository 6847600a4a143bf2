// LoopbackServer: a handler served by serveHTTP on 127.0.0.1 and a port the
// system picks, for tests of the outgoing client and the player against a
// server they control. Gate: lets a handler hold its reply until the test
// releases it, and tells the test when a request has arrived.
//
// Thread safety: the handler runs on the listener's worker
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
  explicit LoopbackServer(http::Handler handler);
  ~LoopbackServer();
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

  void Hold();
  bool WaitArrived(int n = 1);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool released_ = false;
};

}  // namespace signage::test
