// TmpfsMount: a small tmpfs mounted on a directory for the life of the
// object, so that a disk really fills up or turns read-only under the code
// being tested. Mounting needs the right to mount (root); a test checks
// mounted() and skips without it. Linux only. Thread safety: none needed; one
// test owns it.
#pragma once

#include <filesystem>
#include <string>

namespace signage::test {

class TmpfsMount {
 public:
  // Creates dir and its parents, and mounts a tmpfs there with the mount
  // options given, e.g. "size=256k" or "size=1m,mode=0700".
  TmpfsMount(const std::filesystem::path& dir, const std::string& options);
  ~TmpfsMount();  // unmounts, even while files are still open there
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  // Why the mount failed; "" once mounted.
  const std::string& error() const { return error_; }
  // Turns the mounted file system read-only; false when that fails.
  bool RemountReadOnly();

 private:
  const std::filesystem::path dir_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace signage::test
