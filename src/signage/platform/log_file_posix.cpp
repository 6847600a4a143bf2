/*
 * Writes the log through one POSIX descriptor, which createLogFile opens and the returned object
 * owns until its destructor closes it.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "signage/platform/errno_text.h"
#include "signage/platform/log_file.h"

namespace signage {
namespace {

class PosixLogFile final : public WritableFile {
 public:
  PosixLogFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~PosixLogFile() override { ::close(fd_); }
  PosixLogFile(const PosixLogFile&) = delete;
  PosixLogFile& operator=(const PosixLogFile&) = delete;

  WriteOutcome Write(std::string_view data) override {
    WriteOutcome out;
    while (out.written < data.size()) {
      const ssize_t n = ::write(fd_, data.data() + out.written, data.size() - out.written);
      if (n < 0) {
        // A signal came before any byte was taken, so the same range is tried again.
        if (errno == EINTR) continue;
        out.status = errnoError("write", path_.string(), errno);
        break;
      }
      // A write may take less than asked: if 4 of 10 bytes go out, the next round sends 6 from
      // offset 4.
      out.written += static_cast<std::size_t>(n);
    }
    return out;
  }

 private:
  const int fd_;
  const std::filesystem::path path_;
};

}  // namespace

Result<std::unique_ptr<WritableFile>> createLogFile(const std::filesystem::path& path) {
  // The system call reads the path only up to its first NUL and would open a different, shorter
  // name.
  if (path.native().find('\0') != std::string::npos) {
    return Error::InvalidArgument("open: path holds a NUL character");
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError("open", path.string(), errno);
  return std::unique_ptr<WritableFile>(new PosixLogFile(fd, path));
}

}  // namespace signage
