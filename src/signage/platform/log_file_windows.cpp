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

namespace signage {
namespace {

// UTF-16 text as UTF-8; never throws on unpaired surrogates, which become
// the replacement character.
std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

// The system's text for err in UTF-8, first letter in lower case, without the
// trailing full stop and line break.
std::string systemMessage(DWORD err) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, err, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) text = utf8(std::wstring_view(buffer, n));
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) return "system error " + std::to_string(err);
  text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error sysError(std::string_view op, const std::filesystem::path& path, DWORD err) {
  const ErrorCode code = (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
                             ? ErrorCode::kNotFound
                         : err == ERROR_ACCESS_DENIED ? ErrorCode::kPermission
                                                      : ErrorCode::kInternal;
  return Error(code, std::string(op) + " " + utf8(path.native()) + ": " + systemMessage(err));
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
      const DWORD chunk =
          static_cast<DWORD>(std::min<std::size_t>(data.size() - out.written, 1u << 30));
      DWORD n = 0;
      if (!::WriteFile(handle_, data.data() + out.written, chunk, &n, nullptr)) {
        out.status = sysError("write", path_, ::GetLastError());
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

Result<std::unique_ptr<WritableFile>> createLogFile(const std::filesystem::path& path) {
  // Readers may look at the log while the service writes it.
  const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return sysError("open", path, ::GetLastError());
  return std::unique_ptr<WritableFile>(new WindowsLogFile(handle, path));
}

}  // namespace signage
