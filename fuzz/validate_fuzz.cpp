// Validate on decoded directories: no crash, and a directory it accepts is
// normalised for good (a second Validate accepts it unchanged).
#include "fuzz/fuzz_util.h"
#include "signage/model/model.h"
#include "signage/model/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  signage::Directory d;
  if (!signage::ReadJson(signage::fuzz::asText(data, size), d)) return 0;
  if (!signage::Validate(d)) return 0;
  signage::Directory again = d;
  signage::Status second = signage::Validate(again);
  if (!second) signage::fuzz::fail("normalised directory fails validation", second.error().message());
  if (!(again == d)) signage::fuzz::fail("validation is not idempotent");
  signage::fuzz::checkRoundTrip(d);
  return 0;
}
