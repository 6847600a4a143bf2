// Store: the server's persistent State, held in memory and mirrored to
// state.json in the data directory.
//
// View hands out the current state as an immutable shared pointer: taking it
// costs a reference count, and no later Update can change what a reader holds.
// Update applies one change as copy, change, write to disk, swap, so the file
// and memory never disagree and a failed change leaves no trace. A write
// fails only while the file still holds the old state (atomicWrite's
// contract): once the new file is in place it is what a restart loads, so
// memory takes it too, even when the directory flush after the rename failed.
//
// Thread safety: all methods may be called from any thread. Updates run one at
// a time in the order they take the lock; a View that starts during an Update
// sees the state from before it. The change passed to Update runs under the
// store's lock and must not call back into the same store. The change hook
// (OnChange) runs after an Update has released the store's locks.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "signage/base/result.h"
#include "signage/base/time.h"
#include "signage/model/model.h"
#include "signage/platform/files.h"

namespace signage {

struct StoreOptions {
  const Clock* clock = &SystemClock::Instance();  // stamps the seed's publishedAt
  FileWriter* writer = &DiskWriter::Instance();   // not owned; outlives the store
  bool flush = true;  // false only for benchmarks that measure the write without it
};

class Store {
 public:
  using Change = std::function<Status(State&)>;

  // Opens the store in data_dir, creating the directory (0700) and, when no
  // state.json exists, writing the seed state. Errors:
  //   - the directory cannot be created: that error unchanged;
  //   - the file cannot be read, does not parse, or the seed cannot be saved:
  //     "read state (preserved on disk): <reason>"; the file is not touched;
  //   - schema other than 1: "unsupported state schema <n>".
  static Result<std::unique_ptr<Store>> Open(const std::filesystem::path& data_dir,
                                             StoreOptions options = {});

  // The current state. Never null; the pointee never changes.
  std::shared_ptr<const State> View() const;

  // Runs change on a private copy of the state, writes the copy to disk and
  // only then makes it current. If the change or the write fails, returns that
  // error unchanged and leaves memory and file as they were.
  Status Update(const Change& change);

  // From now on, hook runs after every Update that made a new state current,
  // on the updating thread, once the store's locks are released: it may View,
  // and the calls of two Updates may overlap or come in either order, so the
  // hook reads the state it needs through View. Replaces any earlier hook.
  void OnChange(std::function<void()> hook);

  const std::filesystem::path& path() const { return path_; }

 private:
  Store(std::filesystem::path path, StoreOptions options, std::shared_ptr<const State> state);
  Status save(const State& state);

  // Constant after construction.
  const std::filesystem::path path_;
  const StoreOptions options_;

  // Serialises Updates; held across the change and the file write.
  std::mutex update_mu_;
  std::shared_ptr<const std::function<void()>> hook_;  // protected by update_mu_
  // Protected by state_mu_, which is held only to read or swap the pointer,
  // so Views never wait for a disk write.
  mutable std::mutex state_mu_;
  std::shared_ptr<const State> state_;
};

// Spelling of the entry operation that the rest of the system uses.
inline Result<std::unique_ptr<Store>> OpenStore(const std::filesystem::path& data_dir,
                                                StoreOptions options = {}) {
  return Store::Open(data_dir, std::move(options));
}

}  // namespace signage
