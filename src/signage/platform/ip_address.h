// IP address seam: reads the text form of an IPv4 or IPv6 address with the
// system's own parser, so that an address is accepted exactly as the
// system's sockets would write it.
//
// Stateless; may be called from any thread at once.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace signage {

struct IpAddress {
  bool v6 = false;
  // Network byte order; the first 4 bytes for IPv4, all 16 for IPv6.
  std::array<unsigned char, 16> bytes{};
};

// The address in text: an IPv4 dotted quad or IPv6 in any of its text forms,
// nothing else (no zone, no port, no brackets, no blanks). nullopt otherwise.
std::optional<IpAddress> parseIpAddress(std::string_view text);

}  // namespace signage
