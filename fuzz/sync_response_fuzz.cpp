// The player's reading of a sync reply, the largest body it takes from the
// network; and the cache it writes from it.
#include "fuzz/fuzz_util.h"
#include "signage/model/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  signage::SyncResponse reply;
  if (signage::ReadJson(signage::fuzz::asText(data, size), reply)) {
    signage::fuzz::checkRoundTrip(reply);
    signage::fuzz::checkRoundTrip(signage::PlayerCache{reply.snapshot, reply.weather, reply.server_time});
  }
  return 0;
}
