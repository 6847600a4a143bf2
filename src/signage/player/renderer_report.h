// RendererReport: the display page's last heartbeat as the player saw it,
// the time it came and the revision the page said it shows. The local
// service records it; the sync reports it to the server and the health reply
// shows its time. Memory only: a restart starts from the zero time and
// revision 0.
//
// The Player owns one. Thread safety: every method may be called from any
// thread; mu_ is held only inside a method.
#pragma once

#include <cstdint>
#include <mutex>

#include "signage/base/time.h"

namespace signage {

struct RendererSeen {
  Time seen;             // zero until the first heartbeat
  int64_t revision = 0;  // as the page sent it, never checked against the cache
};

class RendererReport {
 public:
  // Replaces the last heartbeat whole.
  void Record(const Time& seen, int64_t revision);
  // The last heartbeat, both members from the same one.
  RendererSeen Last() const;

 private:
  // Mutable only so that the const reader can lock it.
  mutable std::mutex mu_;
  RendererSeen last_;  // protected by mu_
};

}  // namespace signage
