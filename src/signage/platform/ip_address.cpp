#include "signage/platform/ip_address.h"

// Both systems offer inet_pton; only its header differs.
#ifdef _WIN32
#include <winsock2.h>
// winsock2.h first: ws2tcpip.h needs its types.
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <string>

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
