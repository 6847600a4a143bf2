// File-system seam: the operations whose form differs between platforms,
// atomicWrite, the one way the system writes its data files, and FileWriter,
// the interface through which components call it.
//
// Errors read "<operation> <path>: <reason>" with the reason in lower case;
// a missing file gives ErrorCode::kNotFound. Stateless; safe to call from any
// thread, but writers of the same path must not overlap.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "signage/base/result.h"

namespace signage {

// The mode of every data file the system writes: read and write for the
// owner, nothing for anyone else.
inline constexpr std::filesystem::perms kOwnerOnly =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Creates dir and its missing parents with mode 0700; existing directories
// are left as they are.
Status makeDirs(const std::filesystem::path& dir);

// The whole content of the file at path.
Result<std::string> readFile(const std::filesystem::path& path);

// The steps of atomicWrite, in the order it takes them.
enum class WriteStep { kWrite, kFileFlush, kRename, kDirFlush };

// A test's stand-in for the system's failures: asked before each step, and an
// error it returns is taken as that step's failure. Production passes none.
using WriteFault = std::function<Status(WriteStep step)>;

// Replaces the file at path with content as one step: a ".pending-<digits>"
// file is created exclusively in the same directory, given perms, written,
// flushed and moved over the target with replaceFile. Creates missing
// directories with 0700. With flush false nothing is synced to disk
// (benchmarks only).
//
// An error means the target keeps its old content: every failure up to the
// move removes the temporary file. Once the move has happened the new content
// is what a restart finds, so the call succeeds even when the flush that
// follows fails (see replaceFile); callers can let memory follow the file.
Status atomicWrite(const std::filesystem::path& path, std::string_view content,
                   std::filesystem::perms perms, bool flush = true,
                   const WriteFault& fault = {});

// Moves the file `from` onto `to` in one step, replacing `to`, and makes the
// move durable (POSIX: rename, then fsync of the directory; Windows: a
// write-through move). Both names must lie in the same directory.
//
// An error means nothing moved. A failed flush after the move is logged
// ("<to> replaced, but the change may not survive a power failure: <reason>")
// and not returned: retrying it proves nothing (a failed fsync may report
// success the next time without the data being on disk), and reporting the
// change as refused would be false once a restart finds it.
Status replaceFile(const std::filesystem::path& from, const std::filesystem::path& to,
                   bool flush = true, const WriteFault& fault = {});

// Where a component's data file writes go, so that tests can fail any step.
class FileWriter {
 public:
  virtual ~FileWriter() = default;
  // Replaces the file at path with content, with atomicWrite's contract.
  virtual Status Write(const std::filesystem::path& path, std::string_view content,
                       std::filesystem::perms perms, bool flush) = 0;
};

// atomicWrite through the real file system.
class DiskWriter final : public FileWriter {
 public:
  Status Write(const std::filesystem::path& path, std::string_view content,
               std::filesystem::perms perms, bool flush) override {
    return atomicWrite(path, content, perms, flush);
  }
  static DiskWriter& Instance() {
    static DiskWriter writer;
    return writer;
  }
};

}  // namespace signage
