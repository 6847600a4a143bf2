/*
 * Encodes text with libqrencode and writes the black modules into a single SVG path, one unit to a
 * module.
 */
#include <qrencode.h>

#include <memory>
#include <string>

#include "signage/server/qr_code.h"

namespace signage {

Result<std::string> qrCodeSvg(std::string_view text) {
  const std::string data(text);
  // Version 0 lets the library pick the smallest symbol that holds the text; the deleter frees it
  // on every return.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(data.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
  if (!code) return Error::Internal("QR code: the text does not fit");
  constexpr int kQuiet = 4;
  const int width = code->width;
  const std::string size = std::to_string(width + 2 * kQuiet);
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + size + " " +
                    size + "\" shape-rendering=\"crispEdges\"><rect width=\"" + size +
                    "\" height=\"" + size + "\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
  // One horizontal run per path piece keeps the image small.
  for (int y = 0; y < width; ++y) {
    int x = 0;
    while (x < width) {
      // Bit 0 of a module's byte is set when the module is black.
      if ((code->data[y * width + x] & 1) == 0) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < width && (code->data[y * width + x + run] & 1) != 0) ++run;
      // Seven black modules from x = 0, y = 0 give M4 4h7v1h-7z: right, down one, back, closed.
      svg += "M" + std::to_string(x + kQuiet) + " " + std::to_string(y + kQuiet) + "h" +
             std::to_string(run) + "v1h-" + std::to_string(run) + "z";
      x += run;
    }
  }
  svg += "\"/></svg>";
  return svg;
}

}  // namespace signage
