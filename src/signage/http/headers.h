// Headers: the header fields of one HTTP request or response, in the order
// they were received or set.
//
// Names are compared without regard to ASCII letter case and keep the spelling
// they were given. A name may occur more than once (Set-Cookie does); Get
// returns the first occurrence, as a handler that expects one line wants.
// Plain value type with no locking: one thread at a time may change it, any
// number may read a Headers that nobody changes.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace signage::http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;  // name, value

  // The value of the first field named name, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  // Whether at least one field is named name (its value may be empty).
  bool Has(std::string_view name) const;
  // Every value of the fields named name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;

  // Replaces all fields named name by one field at the position of the first.
  void Set(std::string_view name, std::string_view value);
  // Appends a field, keeping any earlier ones of the same name.
  void Add(std::string_view name, std::string_view value);
  // Removes every field named name.
  void Remove(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace signage::http
