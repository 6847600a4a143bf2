/*
 * Sets the calling thread one step below normal priority, ignoring failure.
 */
#include <windows.h>

#include "signage/platform/thread_priority.h"

namespace signage {

void lowerThreadPriority() {
  (void)::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

}  // namespace signage
