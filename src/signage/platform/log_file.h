// Log-file seam: the open file behind the service's log, written at its end
// and closed when the object is destroyed.
//
// WritableFile is also the seam tests use to put a failing disk under the
// bounded log. Thread safety: one writer at a time; the owner serialises.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

#include "signage/base/result.h"

namespace signage {

// What one write achieved: the bytes the file took, and the failure that
// stopped it short, if any.
struct WriteOutcome {
  std::size_t written = 0;
  Status status;
};

class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes data after what was written before. Takes all of it unless the
  // system fails; then written counts what reached the file and status reads
  // "write <path>: <reason>".
  virtual WriteOutcome Write(std::string_view data) = 0;
};

// Opens path for writing only, creating it with mode 0600 where the platform
// has modes, or truncating it. The directory is not created: a missing one
// fails with kNotFound. Errors read "open <path>: <reason>".
Result<std::unique_ptr<WritableFile>> createLogFile(const std::filesystem::path& path);

}  // namespace signage
