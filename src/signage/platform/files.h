// File-system seam: the few operations whose form differs between platforms.
// Stateless; safe to call from any thread.
#pragma once

#include <filesystem>

#include "signage/result.h"

namespace signage {

// Moves the file `from` onto `to` in one step, replacing `to`, and returns only
// once the move has reached the disk (POSIX: rename, then fsync of the
// directory). Both names must lie in the same directory. With flush false the
// directory is not synced.
Status replaceFile(const std::filesystem::path& from, const std::filesystem::path& to,
                   bool flush = true);

}  // namespace signage
