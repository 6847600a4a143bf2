/*
 * Cuts an address into host and port by the position of its brackets and colons alone. Neither
 * part is looked up or checked, and either may come back empty: ":8080" gives an empty host.
 */
#include "signage/http/address.h"

namespace signage::http {

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) {
      return Error::InvalidArgument("address " + std::string(address) + ": missing ']'");
    }
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return Error::InvalidArgument("address " + std::string(address) +
                                    ": missing port in address");
    }
    // For "[::1]:8080" close is 4, so the host is the 3 characters from index 1 and the port
    // starts at index 6.
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return Error::InvalidArgument("address " + std::string(address) +
                                    ": missing port in address");
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    // The split was at the last colon, so a bare "::1" leaves ":" as host and is refused here
    // instead of passing as port 1.
    if (host.find_first_of(":[]") != std::string_view::npos) {
      return Error::InvalidArgument("address " + std::string(address) +
                                    ": too many colons in address");
    }
  }
  if (port.find_first_of("[]:") != std::string_view::npos) {
    return Error::InvalidArgument("address " + std::string(address) + ": malformed port");
  }
  return std::pair<std::string, std::string>(host, port);
}

}  // namespace signage::http
