#include "signage/server/qr_code.h"

namespace signage {

// The Windows build carries no QR encoder; the console shows the secret as
// text and as an otpauth link instead.
Result<std::string> qrCodeSvg(std::string_view) {
  return Error::Unavailable("no QR code on this platform");
}

}  // namespace signage
