#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "signage/platform/log_file.h"

namespace signage {
namespace {

Error sysError(std::string_view op, const std::filesystem::path& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  const ErrorCode code = err == ENOENT                                     ? ErrorCode::kNotFound
                         : (err == EACCES || err == EPERM || err == EROFS) ? ErrorCode::kPermission
                                                                           : ErrorCode::kInternal;
  return Error(code, std::string(op) + " " + path.string() + ": " + reason);
}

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
        if (errno == EINTR) continue;
        out.status = sysError("write", path_, errno);
        break;
      }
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
  if (path.native().find('\0') != std::string::npos) {
    return Error::InvalidArgument("open: path holds a NUL character");
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open", path, errno);
  return std::unique_ptr<WritableFile>(new PosixLogFile(fd, path));
}

}  // namespace signage
