/*
 * Writes the log through one Win32 handle, which createLogFile opens and the returned object owns
 * until its destructor closes it.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "signage/platform/log_file.h"
#include "signage/platform/win32_text.h"

namespace signage {
namespace {

using win32::systemMessage;
using win32::utf8;

Error sysError(std::string_view op, const std::filesystem::path& path, DWORD err) {
  return win32::fileError(op, utf8(path.native()), err);
}

class WindowsLogFile final : public WritableFile {
 public:
  WindowsLogFile(HANDLE handle, std::filesystem::path path)
      : handle_(handle), path_(std::move(path)) {}
  ~WindowsLogFile() override { ::CloseHandle(handle_); }
  WindowsLogFile(const WindowsLogFile&) = delete;
  WindowsLogFile& operator=(const WindowsLogFile&) = delete;

  WriteOutcome Write(std::string_view data) override {
    WriteOutcome out;
    while (out.written < data.size()) {
      // WriteFile takes a 32-bit length, so each round is capped at 1 GiB before the cast;
      // uncapped, a remainder of exactly 4 GiB would become 0. A 2.5 GiB write takes at least
      // three rounds.
      const DWORD chunk =
          static_cast<DWORD>(std::min<std::size_t>(data.size() - out.written, 1u << 30));
      DWORD n = 0;
      if (!::WriteFile(handle_, data.data() + out.written, chunk, &n, nullptr)) {
        out.status = sysError("write", path_, ::GetLastError());
        // Bytes reported along with a failure still count, so written covers them too.
        out.written += n;
        break;
      }
      out.written += n;
      if (n == 0) break;  // cannot happen for a disk file; never spin
    }
    return out;
  }

 private:
  const HANDLE handle_;
  const std::filesystem::path path_;
};

}  // namespace

// While the handle is open, other attempts to open the file for writing or deleting fail, as only
// reading is shared.
Result<std::unique_ptr<WritableFile>> createLogFile(const std::filesystem::path& path) {
  // Readers may look at the log while the service writes it.
  const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // CreateFileW signals failure with this value, not with null.
  if (handle == INVALID_HANDLE_VALUE) return sysError("open", path, ::GetLastError());
  return std::unique_ptr<WritableFile>(new WindowsLogFile(handle, path));
}

}  // namespace signage
