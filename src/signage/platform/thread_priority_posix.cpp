#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "signage/platform/thread_priority.h"

namespace signage {

void lowerThreadPriority() {
  // On Linux a nice value belongs to the thread named by its id, not to the
  // whole process.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  (void)::setpriority(PRIO_PROCESS, tid, 10);
}

}  // namespace signage
