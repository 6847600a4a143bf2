// Outbox: replies to held requests, decided while a lock is held and sent
// once it is released.
//
// A part that keeps requests waiting (ScreenWaits, EventFeed) decides their
// answers under its own lock but never calls a Respond there: the caller
// passes an Outbox, releases its locks, then calls Send. The destructor sends
// what is left, so no reply is lost on an early return; declare the Outbox
// before the lock guard so that it goes out of scope after it.
//
// A plain value owned by one thread at a time.
#pragma once

#include <utility>
#include <vector>

#include "signage/http/response.h"

namespace signage {

class Outbox {
 public:
  Outbox() = default;
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;
  ~Outbox() { Send(); }

  void Add(http::Respond respond, http::Response reply) {
    replies_.emplace_back(std::move(respond), std::move(reply));
  }

  // Calls each Respond with its reply, in the order added, and empties the box.
  void Send() {
    std::vector<std::pair<http::Respond, http::Response>> replies;
    replies.swap(replies_);
    for (auto& [respond, reply] : replies) respond(std::move(reply));
  }

  bool empty() const { return replies_.empty(); }

 private:
  std::vector<std::pair<http::Respond, http::Response>> replies_;
};

}  // namespace signage
