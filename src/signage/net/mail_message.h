// Mail text: the check of an e-mail address that the alert settings accept,
// and the composition of a plain-text message in the form SMTP carries
// (RFC 5322 headers, CRLF line ends, MIME for UTF-8).
//
// Stateless; every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "signage/base/time.h"

namespace signage {

// True for a plain address "local@domain": at most 254 bytes, a local part
// of 1 to 64 printable ASCII bytes without blanks, quotes or any of
// ()<>[]\,;:@, and a domain of dot-separated labels of letters, digits and
// inner hyphens. Display names ("Name <a@b>") and quoted local parts are
// refused: the address goes into the SMTP envelope as it stands.
bool isMailAddress(std::string_view address);

struct MailMessage {
  std::string from;             // an address that isMailAddress accepts
  std::vector<std::string> to;  // likewise
  std::string subject;          // UTF-8; line breaks and controls become spaces
  std::string text;             // UTF-8; lines separated by "\n"
};

// The message as sent: Date (date, in UTC), From, To, Subject (an RFC 2047
// encoded word when not ASCII), Message-ID, MIME-Version, Content-Type
// text/plain in UTF-8, Content-Transfer-Encoding (7bit for short ASCII
// lines, else base64) and Auto-Submitted: auto-generated; then a blank line
// and the body, every line ending in CRLF. message_id is the part inside
// the angle brackets.
std::string composeMail(const MailMessage& m, const Time& date, std::string_view message_id);

}  // namespace signage
