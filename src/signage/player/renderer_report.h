// RendererReport: the display page's last heartbeat as the player saw it,
// the time it came and the revision the page said it shows, and what the
// server has been told of it. The local service records it; the sync reports
// it to the server and the health reply shows its time. Memory only: a
// restart starts from the zero time and revision 0.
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
  // Replaces the last heartbeat whole. Returns true when the server should
  // hear of it at once: the page now shows cached, the revision the player
  // holds, which is not the one last reported to the server, and no earlier
  // heartbeat has already asked for it.
  bool Record(const Time& seen, int64_t revision, int64_t cached);
  // The last heartbeat, both members from the same one.
  RendererSeen Last() const;
  // A sync has told the server that the page shows revision.
  void Reported(int64_t revision);

 private:
  // Mutable only so that the const reader can lock it.
  mutable std::mutex mu_;
  // Protected by mu_.
  RendererSeen last_;
  int64_t reported_ = 0;  // the revision last reported to the server
  int64_t asked_ = 0;     // the revision the latest check-in was asked for; 0: none
};

}  // namespace signage
