/*
 * Keeps one immutable cache value in memory and on disk. Open reads, parses and validates the file
 * before it builds the object; Update derives a new value from the current one, writes it as JSON
 * and only then swaps the shared pointer. Readers that hold the old pointer keep a whole value.
 */
#include "signage/player/cache.h"

#include <utility>

#include "signage/json/json_reader.h"
#include "signage/json/json_record.h"
#include "signage/model/model_json.h"
#include "signage/model/validate.h"

namespace signage {

Result<std::unique_ptr<CacheFile>> CacheFile::Open(std::filesystem::path file, FileWriter& writer) {
  PlayerCache cache;
  Result<std::string> text = readFile(file);
  if (text) {
    if (Status s = ReadJson(*text, cache); !s) {
      return s.error().Wrap("cache is invalid; file preserved: ");
    }
    if (cache.snapshot) {
      if (Status s = Validate(cache.snapshot->directory); !s) return s.error();
    }
  } else if (text.error().code() != ErrorCode::kNotFound) {
    // Falling back to an empty cache here would let the next Update overwrite a file that merely
    // could not be read.
    return text.error();
  }
  return std::unique_ptr<CacheFile>(new CacheFile(std::move(file), std::move(cache), writer));
}

CacheFile::CacheFile(std::filesystem::path file, PlayerCache initial, FileWriter& writer)
    : file_(std::move(file)),
      writer_(writer),
      current_(std::make_shared<const PlayerCache>(std::move(initial))) {}

std::shared_ptr<const PlayerCache> CacheFile::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

Status CacheFile::Update(const std::function<PlayerCache(const PlayerCache& current)>& next) {
  std::function<void()> tell;
  {
    std::lock_guard write_lock(write_mu_);
    // next runs under write_mu_, so no other Update comes between its input and the swap; it must
    // not call Update or OnUpdate itself.
    auto updated = std::make_shared<const PlayerCache>(next(*Current()));
    Result<std::string> text = WriteJson(*updated);
    if (!text) return text.error();
    if (Status s = writer_.Write(file_, *text, kOwnerOnly, /*flush=*/true); !s) return s;
    {
      std::lock_guard lock(mu_);
      current_ = std::move(updated);
    }
    // Copied under the lock, because OnUpdate may replace the observer once it is released.
    tell = updated_;
  }
  if (tell) tell();
  return {};
}

void CacheFile::OnUpdate(std::function<void()> updated) {
  std::lock_guard write_lock(write_mu_);
  updated_ = std::move(updated);
}

}  // namespace signage
