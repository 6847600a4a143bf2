#include <windows.h>

#include <random>
#include <string>

#include "signage/base/log.h"
#include "signage/platform/files.h"
#include "signage/platform/win32_text.h"

// Windows has no permission bits: files and directories take the access
// control list of the directory they are made in, which for the data
// directories under a user's or the service's profile already shuts other
// users out. The perms arguments are therefore not applied here.

namespace signage {
namespace fs = std::filesystem;
namespace {

Error sysError(std::string_view op, const fs::path& path, DWORD err) {
  return win32::fileError(op, win32::utf8(path.native()), err);
}

bool holdsNul(const fs::path& p) { return p.native().find(L'\0') != std::wstring::npos; }

Status injected(const WriteFault& fault, WriteStep step) { return fault ? fault(step) : Status{}; }

void logUnflushed(const fs::path& target, const Error& e) {
  Log(win32::utf8(target.native()) +
      " replaced, but the change may not survive a power failure: " + e.message());
}

// Closes the handle on every path.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  // Closes now; false (with the system error set) when closing failed.
  bool close() {
    if (h_ == INVALID_HANDLE_VALUE) return true;
    const BOOL ok = ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return ok != 0;
  }

 private:
  HANDLE h_;
};

Status writeAll(HANDLE h, std::string_view content, const fs::path& path) {
  while (!content.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, content.data(), chunk, &n, nullptr)) {
      return sysError("write", path, ::GetLastError());
    }
    content.remove_prefix(n);
  }
  return {};
}

}  // namespace

Status makeDirs(const fs::path& dir) {
  if (dir.empty()) return {};
  if (holdsNul(dir)) return Error::InvalidArgument("mkdir: path holds a NUL character");
  const DWORD attrs = ::GetFileAttributesW(dir.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return sysError("mkdir", dir, ERROR_DIRECTORY);
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (Status s = makeDirs(dir.parent_path()); !s) return s;
  }
  if (!::CreateDirectoryW(dir.c_str(), nullptr)) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_ALREADY_EXISTS) return sysError("mkdir", dir, err);
  }
  return {};
}

Result<std::string> readFile(const fs::path& path) {
  if (holdsNul(path)) return Error::InvalidArgument("open: path holds a NUL character");
  // Others may replace the file meanwhile; the open handle keeps reading the
  // content it was opened on.
  Handle h(::CreateFileW(path.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.ok()) return sysError("open", path, ::GetLastError());
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
      return sysError("read", path, ::GetLastError());
    }
    if (n == 0) break;
    content.append(buf, n);
  }
  return content;
}

Status atomicWrite(const fs::path& path, std::string_view content, fs::perms /*perms*/,
                   bool flush, const WriteFault& fault) {
  if (holdsNul(path)) return Error::InvalidArgument("open: path holds a NUL character");
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (Status s = makeDirs(dir); !s) return s;

  static thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path tmp;
  HANDLE raw = INVALID_HANDLE_VALUE;
  for (int attempt = 0; raw == INVALID_HANDLE_VALUE; ++attempt) {
    tmp = dir / (".pending-" + std::to_string(rng() % 10'000'000'000ull));
    raw = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
    if (raw == INVALID_HANDLE_VALUE) {
      const DWORD err = ::GetLastError();
      if (err != ERROR_FILE_EXISTS || attempt == 100) return sysError("open", tmp, err);
    }
  }
  Handle h(raw);
  Status status = injected(fault, WriteStep::kWrite);
  if (status) status = writeAll(h.get(), content, tmp);
  if (status && flush) status = injected(fault, WriteStep::kFileFlush);
  if (status && flush && !::FlushFileBuffers(h.get())) {
    status = sysError("sync", tmp, ::GetLastError());
  }
  if (!h.close() && status) status = sysError("close", tmp, ::GetLastError());
  if (status) status = replaceFile(tmp, path, flush, fault);
  // replaceFile fails only when nothing moved, so the temporary file is ours.
  if (!status) ::DeleteFileW(tmp.c_str());
  return status;
}

Status replaceFile(const fs::path& from, const fs::path& to, bool flush,
                   const WriteFault& fault) {
  if (holdsNul(from) || holdsNul(to)) {
    return Error::InvalidArgument("rename: path holds a NUL character");
  }
  if (Status s = injected(fault, WriteStep::kRename); !s) return s;
  // Write-through: the call returns once the move is on the disk.
  DWORD flags = MOVEFILE_REPLACE_EXISTING;
  if (flush) flags |= MOVEFILE_WRITE_THROUGH;
  if (!::MoveFileExW(from.c_str(), to.c_str(), flags)) {
    const DWORD err = ::GetLastError();
    const Error e = win32::fileError(
        "rename", win32::utf8(from.native()) + " " + win32::utf8(to.native()), err);
    // A write-through move can fail in its flush after the move itself; the
    // source, a name only this call knew, is then gone and the move stands.
    const bool moved = err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND &&
                       ::GetFileAttributesW(from.c_str()) == INVALID_FILE_ATTRIBUTES &&
                       ::GetLastError() == ERROR_FILE_NOT_FOUND;
    if (!moved) return e;
    logUnflushed(to, e);
    return {};
  }
  if (flush) {
    if (Status s = injected(fault, WriteStep::kDirFlush); !s) logUnflushed(to, s.error());
  }
  return {};
}

}  // namespace signage
