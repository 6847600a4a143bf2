/*
 * Keeps the display page's last heartbeat and decides whether it warrants telling the server at
 * once.
 */
#include "signage/player/renderer_report.h"

namespace signage {

bool RendererReport::Record(const Time& seen, int64_t revision, int64_t cached) {
  std::lock_guard lock(mu_);
  last_ = RendererSeen{seen, revision};
  // With 7 cached and 6 reported, the first heartbeat showing 7 returns true; the next returns
  // false because asked_ is now 7.
  if (revision != cached || revision == reported_ || revision == asked_) return false;
  asked_ = revision;
  return true;
}

RendererSeen RendererReport::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

void RendererReport::Reported(int64_t revision) {
  std::lock_guard lock(mu_);
  reported_ = revision;
}

}  // namespace signage
