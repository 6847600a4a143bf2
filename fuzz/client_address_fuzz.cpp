// The client-address rule behind a local reverse proxy: the peer address
// unless it is loopback and the last X-Forwarded-For hop is an IP address.
// The answer is always the peer or a substring of the header.
#include "fuzz/fuzz_util.h"
#include "signage/server/auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kPeers[] = {"127.0.0.1", "::1", "192.0.2.10", "127.8.9.10",
                                       "::ffff:127.0.0.1", ""};
  signage::http::Request req;
  req.remote_address = kPeers[data[0] % 6];
  const std::string_view header = signage::fuzz::asText(data + 1, size - 1);
  req.headers.Add("X-Forwarded-For", header);
  const std::string client = signage::clientAddress(req);
  if (client != req.remote_address && header.find(client) == std::string_view::npos) {
    signage::fuzz::fail("client address from nowhere", client);
  }
  if (client != req.remote_address && client.empty()) signage::fuzz::fail("empty client address");
  return 0;
}
