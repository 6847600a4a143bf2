#include "signage/store/releases.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "signage/json/json_reader.h"
#include "signage/json/json_record.h"

namespace signage {
namespace fs = std::filesystem;

namespace {

constexpr char kFolder[] = "releases";
constexpr char kIndex[] = "index.json";

struct IndexEntry {
  std::string manifest;
  std::string stored;
  Time uploaded;
};

struct Index {
  std::vector<IndexEntry> releases;
};

}  // namespace

Result<ReleaseKey> ShelfReleaseKey() {
  Result<ReleaseKey> pinned = PinnedReleaseKey();
  const char* file = std::getenv(kReleaseKeyVariable);
  if (pinned || pinned.error().code() != ErrorCode::kNotFound || file == nullptr || *file == '\0') {
    return pinned;
  }
  const std::string where = std::string(kReleaseKeyVariable) + " (" + file + "): ";
  Result<std::string> pem = readFile(file);
  if (!pem) return pem.error().Wrap(where);
  Result<ReleaseKey> key = ParseReleaseKey(*pem);
  if (!key) return key.error().Wrap(where);
  return key;
}

// The unnamed namespace closes above because a specialisation of kJsonTable has to stand in a
// namespace that encloses the template.
template <>
inline constexpr auto kJsonTable<IndexEntry> = MakeJsonTable<IndexEntry>(
    JsonField<&IndexEntry::manifest>{"manifest"}, JsonField<&IndexEntry::stored>{"stored"},
    JsonField<&IndexEntry::uploaded>{"uploaded"});

template <>
inline constexpr auto kJsonTable<Index> = MakeJsonTable<Index>(JsonField<&Index::releases>{
    "releases"});

namespace {

// The name a release's file is kept under; manifests allow only plain names.
std::string storedName(const ReleaseManifest& m) {
  // Platform "p", version "1.2" and file "app.bin" give "p-1.2-app.bin". Equal platform, version
  // and file name give an equal stored name, which is how Accept spots a repeated upload.
  return m.platform + "-" + m.version + "-" + m.file;
}

// The releases that index text names and key signed; those it did not are
// left out (a release signed with a key this build no longer trusts cannot be
// offered, and drops out of the index at the next upload).
Result<std::vector<ShelvedRelease>> readIndex(std::string_view text, const ReleaseKey& key) {
  std::vector<ShelvedRelease> releases;
  // Empty text is not valid JSON, so the case of no index has to return before ReadJson sees it.
  if (text.empty()) return releases;
  Index index;
  if (Status s = ReadJson(text, index); !s) return s.error();
  for (IndexEntry& e : index.releases) {
    Result<ReleaseManifest> m = OpenReleaseManifest(e.manifest, key);
    if (!m) continue;
    // The stored name is recomputed from the opened manifest. One mismatch rejects the whole
    // index, whereas a manifest that does not open merely drops its own entry.
    if (e.stored != storedName(*m)) {
      return Error::InvalidArgument("index names " + e.stored + " for release " + m->version);
    }
    releases.push_back({std::move(e.manifest), std::move(e.stored), e.uploaded, std::move(*m)});
  }
  return releases;
}

// The index's text; "" when there is none.
Result<std::string> readIndexText(const fs::path& path) {
  Result<std::string> text = readFile(path);
  if (!text && text.error().code() == ErrorCode::kNotFound) return std::string();
  return text;
}

}  // namespace

ReleaseShelf::ReleaseShelf(fs::path dir, ReleaseKey key, const Clock& clock, FileWriter& writer,
                           std::string index_text, std::vector<ShelvedRelease> releases)
    : dir_(std::move(dir)),
      key_(std::move(key)),
      clock_(clock),
      writer_(writer),
      index_text_(std::move(index_text)),
      releases_(std::move(releases)) {}

Result<std::unique_ptr<ReleaseShelf>> ReleaseShelf::Open(const fs::path& data_dir, ReleaseKey key,
                                                         const Clock& clock, FileWriter* writer) {
  constexpr std::string_view kPreserved = "read releases (preserved on disk): ";
  FileWriter& w = writer != nullptr ? *writer : DiskWriter::Instance();
  const fs::path dir = data_dir / kFolder;
  Result<std::string> text = readIndexText(dir / kIndex);
  if (!text) return text.error().Wrap(kPreserved);
  Result<std::vector<ShelvedRelease>> releases = readIndex(*text, key);
  if (!releases) return releases.error().Wrap(kPreserved);
  return std::unique_ptr<ReleaseShelf>(
      new ReleaseShelf(dir, std::move(key), clock, w, std::move(*text), std::move(*releases)));
}

Result<ReleaseManifest> ReleaseShelf::Accept(std::string_view manifest, std::string_view file) {
  // One reading of the clock serves both the claims check and the recorded upload time.
  const Time now = clock_.Now();
  Result<ReleaseManifest> m = OpenReleaseManifest(manifest, key_);
  if (!m) return m.error();
  if (Status s = CheckReleaseClaims(*m, {m->platform, "", now}); !s) return s.error();
  if (Status s = CheckReleaseFile(*m, file); !s) return s.error();

  // The checks above use only the arguments and constant members, so they run before the lock and
  // a slow one does not hold up another Accept.
  std::lock_guard lock(accept_mu_);
  // Only Accept changes releases_, and it holds accept_mu_.
  std::vector<ShelvedRelease> next = List();
  const std::string stored = storedName(*m);
  // Removing the old entry before the new one is added keeps a repeated upload from counting twice
  // and moves it to the newest place.
  std::erase_if(next, [&](const ShelvedRelease& r) { return r.stored == stored; });
  next.push_back({std::string(manifest), stored, now, *m});
  std::vector<std::string> dropped;
  // With kKeep at 2, a third release of a platform makes held 3, so that platform's first entry is
  // dropped and held falls to 2, which ends the loop. New entries go to the back, so the first
  // match is the oldest; other platforms are passed over.
  for (std::size_t held =
           std::count_if(next.begin(), next.end(),
                         [&](const ShelvedRelease& r) { return r.claims.platform == m->platform; });
       held > kKeep; --held) {
    auto oldest = std::find_if(next.begin(), next.end(), [&](const ShelvedRelease& r) {
      return r.claims.platform == m->platform;
    });
    dropped.push_back(oldest->stored);
    next.erase(oldest);
  }

  Index index;
  for (const ShelvedRelease& r : next) index.releases.push_back({r.manifest, r.stored, r.uploaded});
  Result<std::string> text = WriteJsonIndented(index, "  ");
  if (!text) return text.error();
  if (Status s = writer_.Write(dir_ / stored, file, kOwnerOnly, true); !s) {
    return s.error().Wrap("keep release: ");
  }
  if (Status s = writer_.Write(dir_ / kIndex, *text, kOwnerOnly, true); !s) {
    return s.error().Wrap("keep release: ");
  }
  {
    std::lock_guard swap(mu_);
    index_text_ = std::move(*text);
    releases_ = std::move(next);
  }
  // The index no longer names them; a file left behind costs only space.
  for (const std::string& name : dropped) {
    std::error_code ec;
    fs::remove(dir_ / name, ec);
  }
  return m;
}

std::vector<ShelvedRelease> ReleaseShelf::List() {
  // Another process (the release command) may have changed the index.
  Result<std::string> text = readIndexText(dir_ / kIndex);
  {
    std::lock_guard lock(mu_);
    if (!text || *text == index_text_) return releases_;
  }
  // Parsing and checking the manifests happens without mu_, which is held only for the comparison
  // above and the swap below.
  Result<std::vector<ShelvedRelease>> releases = readIndex(*text, key_);
  std::lock_guard lock(mu_);
  if (!releases) return releases_;  // a broken index offers what it did before
  index_text_ = std::move(*text);
  releases_ = std::move(*releases);
  return releases_;
}

Result<std::string> ReleaseShelf::ReadRelease(std::string_view platform, std::string_view version) {
  // List returns a copy, so no lock is held while the file is read.
  for (const ShelvedRelease& r : List()) {
    if (r.claims.platform == platform && r.claims.version == version) {
      Result<std::string> bytes = readFile(dir_ / r.stored);
      if (!bytes) return bytes.error().Wrap("read release: ");
      return bytes;
    }
  }
  return Error::NotFound("no release " + std::string(version) + " for " + std::string(platform));
}

}  // namespace signage
