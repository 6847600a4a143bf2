// QR codes drawn as SVG images, made on the server so that the console needs
// no outside service to show an authenticator secret. The Linux build uses
// libqrencode; the Windows build has no QR encoder and refuses.
//
// Stateless; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "signage/base/result.h"

namespace signage {

// An SVG image of text as a QR code (error correction level M, byte mode,
// a quiet zone of four modules), black modules on white. Fails with
// kUnavailable where the build has no encoder, kInternal when the text does
// not fit a QR code.
Result<std::string> qrCodeSvg(std::string_view text);

}  // namespace signage
