#include <winsock2.h>
// winsock2.h first: ws2tcpip.h needs its types.
#include <ws2tcpip.h>

#include <string>

#include "signage/platform/ip_address.h"

namespace signage {

std::optional<IpAddress> parseIpAddress(std::string_view text) {
  const std::string s(text);  // inet_pton wants a NUL at the end
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.v6 = true;
    return ip;
  }
  return std::nullopt;
}

}  // namespace signage
