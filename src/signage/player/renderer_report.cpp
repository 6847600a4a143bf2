#include "signage/player/renderer_report.h"

namespace signage {

void RendererReport::Record(const Time& seen, int64_t revision) {
  std::lock_guard lock(mu_);
  last_ = RendererSeen{seen, revision};
}

RendererSeen RendererReport::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

}  // namespace signage
