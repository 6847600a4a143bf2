// ReleaseShelf: the player releases the owner has uploaded, kept in the
// releases/ folder of the owner-only data directory, apart from state.json:
// the release files themselves and index.json, which lists the kept releases
// with their manifests, oldest first. A server that never had a release has
// no folder, and that reads as none.
//
// A release is taken only when its manifest is signed by the release key, has
// not expired, and its file has the size and SHA-256 the manifest states; the
// two most recent releases of each platform are kept, and the oldest goes
// when a third arrives. The file is written before the index names it, so a
// crash leaves at most a file that no index names, which costs only space.
//
// Another process may change the folder (the `release` command beside a
// running server): List reads the index again whenever its text changed.
//
// Thread safety: every method may be called from any thread; Accepts run one
// at a time and a List taken during one sees the shelf from before it.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "signage/base/result.h"
#include "signage/base/time.h"
#include "signage/model/release.h"
#include "signage/platform/files.h"

namespace signage {

// One kept release.
struct ShelvedRelease {
  std::string manifest;  // the manifest document as uploaded
  std::string stored;    // the file's name in releases/
  Time uploaded;
  ReleaseManifest claims;  // read from manifest when the shelf opens; not written
};

// The variable that may name a PEM public key file for a server built without
// a release key, so that such a server can take releases all the same.
inline constexpr char kReleaseKeyVariable[] = "DIRECTORY_RELEASE_PUBLIC_KEY";

// The key the shelf checks releases with: the build's own (PinnedReleaseKey),
// else the key in the file kReleaseKeyVariable names. The server's check only
// refuses a bad upload early; a player trusts nothing but its own build's key.
// Errors: PinnedReleaseKey's kNotFound when neither is there; the file's
// read or parse error, naming the variable.
Result<ReleaseKey> ShelfReleaseKey();

class ReleaseShelf {
 public:
  // How many releases of one platform are kept.
  static constexpr std::size_t kKeep = 2;

  // Reads releases/index.json in data_dir, each manifest checked against key
  // again (one that fails is left out); a missing folder or index means none. Errors, the files
  // left as they are: "read releases (preserved on disk): <reason>".
  static Result<std::unique_ptr<ReleaseShelf>> Open(const std::filesystem::path& data_dir,
                                                    ReleaseKey key, const Clock& clock,
                                                    FileWriter* writer = nullptr);

  // Checks and keeps a release: the manifest must open with the key, not have
  // expired at the clock's now, and name a file of exactly file's size and
  // SHA-256; an upload of a version already kept for its platform replaces
  // it. Returns the release's claims. Errors: the check's own (kPermission
  // for the signature, kInvalidArgument for the rest, see release.h), or a
  // failed write, after which the shelf lists what it listed before.
  Result<ReleaseManifest> Accept(std::string_view manifest, std::string_view file);

  // The kept releases, oldest upload first.
  std::vector<ShelvedRelease> List();

  // The bytes of the kept release of version for platform. kNotFound when
  // none is kept.
  Result<std::string> ReadRelease(std::string_view platform, std::string_view version);

  const ReleaseKey& key() const { return key_; }

 private:
  ReleaseShelf(std::filesystem::path dir, ReleaseKey key, const Clock& clock, FileWriter& writer,
               std::string index_text, std::vector<ShelvedRelease> releases);

  // Constant after construction.
  const std::filesystem::path dir_;
  const ReleaseKey key_;
  const Clock& clock_;  // not owned
  FileWriter& writer_;  // not owned

  std::mutex accept_mu_;                  // serialises Accepts; held across the writes
  std::mutex mu_;  // guards the two below
  // The index as last read or written ("" for none) and what it lists; List
  // reads the index again when its text has changed.
  std::string index_text_;                // protected by mu_
  std::vector<ShelvedRelease> releases_;  // protected by mu_
};

}  // namespace signage
