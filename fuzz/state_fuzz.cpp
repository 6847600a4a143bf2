// The state file reader: any bytes in, no crash; what it accepts writes back
// stably.
#include "fuzz/fuzz_util.h"
#include "signage/model/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  signage::State state;
  if (signage::ReadJson(signage::fuzz::asText(data, size), state)) {
    signage::fuzz::checkRoundTrip(state);
  }
  return 0;
}
