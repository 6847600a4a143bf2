// JsonFile<T>: one value of a JSON record type (one with a kJsonTable) held
// in memory and mirrored to a file of its own beside state.json, for the
// server's settings that live outside the state so that state.json keeps its
// form. A missing file reads as T's defaults and is not created; members
// missing from the file keep their defaults and unknown ones are skipped, so
// an older or newer file reads.
//
// Thread safety: any thread. Updates run one at a time, and a View taken
// during one sees the value from before it. The change passed to Update runs
// under the file's update lock and must not call back into it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "signage/base/result.h"
#include "signage/json/json_reader.h"
#include "signage/json/json_record.h"
#include "signage/platform/files.h"

namespace signage {

template <typename T>
class JsonFile {
 public:
  using Change = std::function<Status(T&)>;

  // Reads path; a missing file gives T{}. Errors, the file left as it is:
  // "read <what> (preserved on disk): <reason>" when it cannot be read or is
  // not a JSON object of T's form. writer defaults to the disk.
  static Result<std::unique_ptr<JsonFile>> Open(std::filesystem::path path, std::string_view what,
                                                FileWriter* writer = nullptr) {
    const std::string preserved = "read " + std::string(what) + " (preserved on disk): ";
    auto value = std::make_shared<T>();
    Result<std::string> text = readFile(path);
    if (!text && text.error().code() != ErrorCode::kNotFound) return text.error().Wrap(preserved);
    if (text) {
      if (Status s = ReadJson(*text, *value); !s) return s.error().Wrap(preserved);
    }
    FileWriter& w = writer != nullptr ? *writer : DiskWriter::Instance();
    return std::unique_ptr<JsonFile>(new JsonFile(std::move(path), w, std::move(value)));
  }

  // The current value. Never null; the pointee never changes.
  std::shared_ptr<const T> View() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  // Runs change on a copy; when the copy differs, writes it (owner-only,
  // atomicWrite's contract) and only then makes it current. A failing change
  // or write returns its error and leaves memory and file as they were.
  Status Update(const Change& change) {
    std::lock_guard lock(update_mu_);
    // Only Update replaces value_, and it holds update_mu_.
    const std::shared_ptr<const T> current = View();
    auto next = std::make_shared<T>(*current);
    if (Status s = change(*next); !s) return s;
    if (*next == *current) return {};
    Result<std::string> text = WriteJsonIndented(*next, "  ");
    if (!text) return text.error();
    if (Status s = writer_.Write(path_, *text, kOwnerOnly, true); !s) return s;
    std::lock_guard swap(mu_);
    value_ = std::move(next);
    return {};
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  JsonFile(std::filesystem::path path, FileWriter& writer, std::shared_ptr<const T> value)
      : path_(std::move(path)), writer_(writer), value_(std::move(value)) {}

  // Constant after construction.
  const std::filesystem::path path_;
  FileWriter& writer_;  // not owned

  std::mutex update_mu_;            // serialises Updates; held across the write
  mutable std::mutex mu_;           // guards value_ only, so Views never wait for a write
  std::shared_ptr<const T> value_;  // protected by mu_
};

}  // namespace signage
