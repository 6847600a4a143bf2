// File-system seam: the operations whose form differs between platforms, and
// atomicWrite, the one way the system writes its data files.
//
// Errors read "<operation> <path>: <reason>" with the reason in lower case;
// a missing file gives ErrorCode::kNotFound. Stateless; safe to call from any
// thread, but writers of the same path must not overlap.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "signage/result.h"

namespace signage {

// Creates dir and its missing parents with mode 0700; existing directories
// are left as they are.
Status makeDirs(const std::filesystem::path& dir);

// The whole content of the file at path.
Result<std::string> readFile(const std::filesystem::path& path);

// Replaces the file at path with content as one step: a ".pending-<digits>"
// file is created exclusively in the same directory, given perms, written,
// flushed and moved over the target with replaceFile. The temporary file is
// removed on every failure, and the target then keeps its old content.
// Creates missing directories with 0700. With flush false nothing is synced
// to disk (benchmarks only).
Status atomicWrite(const std::filesystem::path& path, std::string_view content,
                   std::filesystem::perms perms, bool flush = true);

// Moves the file `from` onto `to` in one step, replacing `to`, and returns only
// once the move has reached the disk (POSIX: rename, then fsync of the
// directory). Both names must lie in the same directory.
Status replaceFile(const std::filesystem::path& from, const std::filesystem::path& to,
                   bool flush = true);

}  // namespace signage
