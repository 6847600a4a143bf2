// Shared pieces of the fuzz targets: a way to fail loudly, the JSON
// idempotence check, and a store writer that keeps files in memory so that a
// server under fuzzing never touches the disk. Header-only; each target is a
// single-threaded libFuzzer program.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "signage/json/json_reader.h"
#include "signage/json/json_record.h"
#include "signage/model/model_json.h"
#include "signage/store/store.h"

namespace signage::fuzz {

[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n%.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Whatever the reader accepts, the writer writes as text that reads back to
// a value the writer writes identically (one pass may normalise, e.g. invalid
// UTF-8 into U+FFFD; after it nothing changes).
template <class T>
void checkRoundTrip(const T& value) {
  Result<std::string> first = WriteJson(value);
  if (!first) return;  // values the writer refuses never reach the disk
  T again;
  if (Status s = ReadJson(*first, again); !s) fail("written JSON does not read back", *first);
  Result<std::string> second = WriteJson(again);
  if (!second || *second != *first) fail("writing is not stable", *first);
}

// Keeps written files in memory; the store never notices.
class MemoryWriter final : public FileWriter {
 public:
  Status Write(const std::filesystem::path&, std::string_view content, std::filesystem::perms,
               bool) override {
    last_.assign(content);
    return {};
  }

 private:
  std::string last_;
};

}  // namespace signage::fuzz
