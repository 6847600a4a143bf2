/*
 * Creates directories, reads whole files and replaces files in one step through POSIX calls.
 * atomicWrite makes the directory, fills and syncs a temporary file beside the target, then hands
 * it to replaceFile, which renames it and syncs the directory. Up to the rename a failure is
 * returned and the target is untouched; after it a failure is only logged.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>

#include "signage/base/log.h"
#include "signage/platform/errno_text.h"
#include "signage/platform/files.h"

namespace signage {
namespace fs = std::filesystem;
namespace {

// write may take fewer bytes than offered: of 10 it may take 4, and the next round offers the
// other 6. EINTR means nothing was written, so the same bytes are offered again.
Status writeAll(int fd, std::string_view content, const fs::path& path) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("write", path, errno);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// System calls read a path only up to its first NUL, so without this test they could act on a
// different, shorter path.
bool holdsNul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

// An empty std::function throws when called, so no fault means success.
Status injected(const WriteFault& fault, WriteStep step) { return fault ? fault(step) : Status{}; }

void logUnflushed(const fs::path& target, const Error& e) {
  Log(target.string() + " replaced, but the change may not survive a power failure: " +
      e.message());
}

}  // namespace

Status makeDirs(const fs::path& dir) {
  if (dir.empty()) return {};
  if (holdsNul(dir)) return Error::InvalidArgument("mkdir: path holds a NUL character");
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errnoError("mkdir", dir, ENOTDIR);
  }
  // The parent of "/" is "/" itself, so the comparison ends the recursion at the root.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (Status s = makeDirs(dir.parent_path()); !s) return s;
  }
  // EEXIST is accepted because another process may have made the directory since the stat, and
  // because for "a/b/" the recursion has just made "a/b".
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errnoError("mkdir", dir, errno);
  return {};
}

Result<std::string> readFile(const fs::path& path) {
  if (holdsNul(path)) return Error::InvalidArgument("open: path holds a NUL character");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError("open", path, errno);
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, as close may change errno.
      const int err = errno;
      ::close(fd);
      return errnoError("read", path, err);
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

Status atomicWrite(const fs::path& path, std::string_view content, fs::perms perms, bool flush,
                   const WriteFault& fault) {
  if (holdsNul(path)) return Error::InvalidArgument("open: path holds a NUL character");
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (Status s = makeDirs(dir); !s) return s;

  static thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path tmp;
  int fd = -1;
  // A name already taken gives EEXIST and a new draw, up to 101 tries; any other error ends the
  // loop at once.
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = dir / (".pending-" + std::to_string(rng() % 10'000'000'000ull));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt == 100)) return errnoError("open", tmp, errno);
  }

  Status status;
  // The umask can narrow the mode given to open; fchmod sets perms exactly, before any content is
  // written.
  if (::fchmod(fd, static_cast<mode_t>(perms)) != 0) status = errnoError("chmod", tmp, errno);
  if (status) status = injected(fault, WriteStep::kWrite);
  if (status) status = writeAll(fd, content, tmp);
  if (status && flush) status = injected(fault, WriteStep::kFileFlush);
  // The content must be on disk before the rename, or a power failure could leave the target's
  // name on an incomplete file.
  if (status && flush && ::fsync(fd) != 0) status = errnoError("sync", tmp, errno);
  // Runs after a failure too, so the descriptor is released, but an earlier error is kept.
  if (::close(fd) != 0 && status) status = errnoError("close", tmp, errno);
  if (status) status = replaceFile(tmp, path, flush, fault);
  // replaceFile fails only when nothing moved, so the temporary file is ours.
  if (!status) ::unlink(tmp.c_str());
  return status;
}

Status replaceFile(const fs::path& from, const fs::path& to, bool flush,
                   const WriteFault& fault) {
  if (holdsNul(from) || holdsNul(to)) {
    return Error::InvalidArgument("rename: path holds a NUL character");
  }
  if (Status s = injected(fault, WriteStep::kRename); !s) return s;
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return errnoError("rename", from.string() + " " + to.string(), errno);
  }
  if (!flush) return {};
  // The rename is durable only once the directory entry is on disk.
  const fs::path dir = to.has_parent_path() ? to.parent_path() : fs::path(".");
  // An injected failure takes the place of the directory sync, which is then skipped.
  Status synced = injected(fault, WriteStep::kDirFlush);
  if (synced) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      synced = errnoError("open", dir, errno);
    } else {
      const int rc = ::fsync(fd);
      const int err = errno;
      ::close(fd);
      if (rc != 0) synced = errnoError("sync", dir, err);
    }
  }
  if (!synced) logUnflushed(to, synced.error());
  return {};
}

}  // namespace signage
