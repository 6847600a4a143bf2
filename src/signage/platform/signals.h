// Stop-signal seam: turns the process's interrupt and terminate requests into
// a std::stop_source, for as long as a StopSignalScope is alive.
//
// POSIX catches SIGINT and SIGTERM; other platforms map their own console and
// session events onto the same two requests. The first request fires the
// stop source; later ones are caught and change nothing. Destroying the scope
// restores the default handling of both requests (a later request then ends
// the process as usual).
//
// Thread safety: the catching is process-wide, so at most one scope may be
// alive at a time; the stop source may be observed from any thread. Create and
// destroy a scope on the same thread.
#pragma once

#include <memory>
#include <stop_token>

#include "signage/base/result.h"

namespace signage {

class StopSignalScope {
 public:
  // Starts catching into stop. Fails with kConflict when another scope is
  // alive, or with kInternal (naming the system error) when the catching
  // cannot be set up; nothing is left installed on failure.
  static Result<std::unique_ptr<StopSignalScope>> Start(std::stop_source stop);

  // Restores the default handling and stops the watcher; a request caught
  // before this returns may still fire the stop source, none after.
  ~StopSignalScope();

  StopSignalScope(const StopSignalScope&) = delete;
  StopSignalScope& operator=(const StopSignalScope&) = delete;

  struct Impl;  // platform-specific; defined by the platform's source file

 private:
  explicit StopSignalScope(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace signage
