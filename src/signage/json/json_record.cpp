/*
 * Derives folded and quoted copies of the keys once, at construction, index for index with the
 * fields, so a lookup folds just the incoming name.
 */
#include "signage/json/json_record.h"

namespace signage {
namespace {

// Upper-cases ASCII letters; other bytes stay, so they never match a key.
std::string foldCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

JsonRecord::JsonRecord(std::vector<JsonFieldDesc> fields) : fields_(std::move(fields)) {
  for (const JsonFieldDesc& f : fields_) {
    folded_.push_back(foldCase(f.key));
    std::string quoted;
    AppendJsonString(quoted, f.key);
    quoted_.push_back(quoted + ":");
  }
}

const JsonFieldDesc* JsonRecord::Find(std::string_view name) const {
  for (const JsonFieldDesc& f : fields_) {
    if (f.key == name) return &f;
  }
  // Reached only when no key matches exactly, so correctly spelt names skip the folding; "userId"
  // becomes "USERID" and finds the key "userid".
  const std::string folded = foldCase(name);
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (folded_[i] == folded) return &fields_[i];
  }
  return nullptr;
}

}  // namespace signage
