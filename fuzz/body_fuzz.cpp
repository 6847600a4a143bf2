// Request bodies through decode's rules (size cap, case-insensitive members,
// unknown members refused, nothing after the value) into the public request
// records; the first byte picks the record. Accepted values write back
// stably.
#include "fuzz/fuzz_util.h"
#include "signage/http/json_reply.h"
#include "signage/model/model.h"
#include "signage/model/pairing.h"

namespace {

template <class T>
void decodeInto(const signage::http::Request& req) {
  T value;
  const std::optional<signage::http::Response> refused = signage::http::decode(req, value);
  if (refused) {
    if (refused->status != 400) signage::fuzz::fail("decode refused with a status other than 400");
    return;
  }
  signage::fuzz::checkRoundTrip(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  signage::http::Request req;
  req.method = "POST";
  req.headers.Set("Content-Type", "application/json");
  req.body.assign(signage::fuzz::asText(data + 1, size - 1));
  switch (data[0] % 4) {
    case 0: decodeInto<signage::SyncRequest>(req); break;
    case 1: decodeInto<signage::PairRequest>(req); break;
    case 2: decodeInto<signage::Directory>(req); break;
    default: decodeInto<signage::Weather>(req); break;
  }
  return 0;
}
