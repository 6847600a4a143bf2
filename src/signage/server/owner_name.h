// The owner's user name: its length bounds, and ClaimedName, what a sign-in
// keeps of the name it was sent while it waits for its password hash.
//
// A body may carry a name as long as the listener's body limit, and hundreds
// of sign-ins may wait in the hasher's queue. No owner's name is longer than
// kMaxUsernameBytes (setup refuses longer ones), so a sign-in keeps at most
// that much, and marks a longer name so that it never matches.
//
// Plain value type; safe to share between threads once made.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "signage/platform/tokens.h"

namespace signage {

// Bytes of UTF-8 in the owner's name, after setup has trimmed it.
inline constexpr std::size_t kMinUsernameBytes = 3;
inline constexpr std::size_t kMaxUsernameBytes = 80;

class ClaimedName {
 public:
  explicit ClaimedName(std::string_view sent)
      : kept_(sent.substr(0, kMaxUsernameBytes)), longer_(sent.size() > kMaxUsernameBytes) {}

  // Whether the name sent was exactly owner. The bytes are compared with
  // equal: the time taken tells nothing of where they differ.
  bool Matches(std::string_view owner) const { return equal(kept_, owner) && !longer_; }

  // What is kept of the name sent: at most kMaxUsernameBytes bytes.
  const std::string& kept() const { return kept_; }

 private:
  std::string kept_;
  bool longer_;  // the name sent went on beyond kept_
};

}  // namespace signage
