// The RFC 3339 reader: what it accepts formats back to text that reads as
// the same instant and offset.
#include "fuzz/fuzz_util.h"
#include "signage/base/time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = signage::fuzz::asText(data, size);
  signage::Result<signage::Time> t = signage::ParseTime(text);
  if (!t) return 0;
  signage::Result<std::string> formatted = signage::FormatTime(*t);
  if (!formatted) signage::fuzz::fail("accepted time does not format", text);
  signage::Result<signage::Time> again = signage::ParseTime(*formatted);
  if (!again || !(*again == *t)) signage::fuzz::fail("time changes when formatted", *formatted);
  return 0;
}
