// CacheFile: the player's cache of the last published directory, with the
// weather and the time of the last sync, and its file cache.json, which a
// restart loads. The display page reads it; only the sync changes it.
//
// The Player owns one. The file is written through the FileWriter seam
// before memory follows, so memory never runs ahead of what a restart would
// load, and a write that fails leaves both as they were.
//
// Thread safety: every method may be called from any thread. Current hands
// out an immutable copy, swapped under mu_, so a reader sees the old cache or
// the new one, never a mix, and never waits for a write. Updates are
// serialised by write_mu_, which is taken before mu_ and never after it. The
// observer set by OnUpdate runs with neither held, so it may take locks that
// are held around Current.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "signage/base/result.h"
#include "signage/model/model.h"
#include "signage/platform/files.h"

namespace signage {

class CacheFile {
 public:
  // Loads the cache from file: a missing file is an empty cache; JSON that
  // does not read fails with "cache is invalid; file preserved: <reason>"; a
  // cached snapshot whose directory fails Validate fails with the validation
  // message; any other read error is returned as it is. The directory is
  // kept as Validate normalised it. Later writes go through writer, which
  // must outlive the CacheFile.
  static Result<std::unique_ptr<CacheFile>> Open(std::filesystem::path file, FileWriter& writer);

  // The current cache; never null.
  std::shared_ptr<const PlayerCache> Current() const;

  // Makes next(current) the cache: writes it to the file (compact JSON,
  // owner-only, flushed), then makes it current. On error the cache and the
  // file keep their old content; the error is the writer's or the JSON
  // writer's, unwrapped.
  Status Update(const std::function<PlayerCache(const PlayerCache& current)>& next);

  // Calls updated, on the updating thread and with no lock of this cache
  // held, after each Update that made a new cache current; it replaces any
  // earlier observer and must outlive the calls.
  void OnUpdate(std::function<void()> updated);

 private:
  CacheFile(std::filesystem::path file, PlayerCache initial, FileWriter& writer);

  // Constant after construction.
  const std::filesystem::path file_;
  FileWriter& writer_;  // not owned

  std::mutex write_mu_;  // held through a whole Update but its observer's call
  std::function<void()> updated_;  // protected by write_mu_
  // Mutable only so that the const reader can lock it.
  mutable std::mutex mu_;
  std::shared_ptr<const PlayerCache> current_;  // protected by mu_; never null
};

}  // namespace signage
