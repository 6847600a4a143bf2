/*
 * Mounts a tmpfs on a directory for the object's lifetime, keeping the system's error text if the
 * mount fails.
 */
#include "tests/tmpfs_mount.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace signage::test {

TmpfsMount::TmpfsMount(const std::filesystem::path& dir, const std::string& options) : dir_(dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
    mounted_ = true;
  } else {
    error_ = std::strerror(errno);
  }
}

TmpfsMount::~TmpfsMount() {
  // MNT_DETACH lets the unmount succeed even while files there are still open.
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

bool TmpfsMount::RemountReadOnly() {
  return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

}  // namespace signage::test
