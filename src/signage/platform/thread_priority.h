// Thread priority seam: lets a thread that only computes give way to the
// threads that answer requests.
//
// Thread safety: acts on the calling thread only.
#pragma once

namespace signage {

// Lowers the calling thread's scheduling priority, so that any thread of
// normal priority that is ready to run goes first; with the processor
// otherwise idle it runs at full speed. Best effort: a refusal by the system
// leaves the priority as it was.
void lowerThreadPriority();

}  // namespace signage
