/*
 * Keeps the fields in one vector and finds them by a linear scan, so order and duplicates survive
 * with no index to keep in step. Get and Values hand out views into the stored strings, which a
 * later Set, Add or Remove can leave dangling.
 */
#include "signage/http/headers.h"

#include <algorithm>

#include "signage/base/ascii.h"

namespace signage::http {

std::string_view Headers::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualFoldAscii(f.first, name)) return f.second;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFoldAscii(f.first, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_) {
    if (EqualFoldAscii(f.first, name)) out.push_back(f.second);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return EqualFoldAscii(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  first->first = std::string(name);
  first->second = std::string(value);
  // The scan starts after the field just rewritten, which would otherwise match and be erased too.
  // Setting A on the fields A, b, a leaves A, b.
  fields_.erase(std::remove_if(std::next(first), fields_.end(),
                               [&](const Field& f) { return EqualFoldAscii(f.first, name); }),
                fields_.end());
}

void Headers::Add(std::string_view name, std::string_view value) {
  // Both strings are copied before the vector can grow, so a view obtained from Get may be passed
  // in.
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return EqualFoldAscii(f.first, name); }),
                fields_.end());
}

}  // namespace signage::http
