// Mail text: which addresses the alert settings accept, and the message as
// it goes to the mail server (headers, CRLF, UTF-8 subject and body, no
// header from a name).
#include "signage/net/mail_message.h"

#include <gtest/gtest.h>

#include <string>

namespace signage {
namespace {

TEST(MailMessageTest, AcceptsPlainAddressesOnly) {
  struct Case {
    std::string address;
    bool ok;
  };
  // The part before the @ may have 64 characters but not 65. The last case is only 252 characters
  // long, but its domain is a single label of 250, far over the 63 that DNS allows.
  const Case kCases[] = {
      {"owner@example.org", true},
      {"front.desk+lobby@mail.example.co.uk", true},
      {"a@localhost", true},
      {"", false},
      {"owner", false},
      {"@example.org", false},
      {"owner@", false},
      {"owner@example..org", false},
      {"owner@-example.org", false},
      {"owner@exa_mple.org", false},
      {"own er@example.org", false},
      {"Owner <owner@example.org>", false},
      {"owner@example.org\r\nBcc: x@example.org", false},
      {"a,b@example.org", false},
      {".owner@example.org", false},
      {"ow..ner@example.org", false},
      {"\"owner\"@example.org", false},
      {"öwner@example.org", false},
      {std::string(65, 'a') + "@example.org", false},
      {std::string(64, 'a') + "@example.org", true},
      {"a@" + std::string(250, 'b'), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(isMailAddress(c.address), c.ok);
  }
}

TEST(MailMessageTest, ComposesAsciiAsSevenBit) {
  const MailMessage m{"lobby@example.org",
                      {"ann@example.org", "bo@example.org"},
                      "[Directory] Main: 1 screen dark",
                      "Line one\n.starts with a dot\n"};
  // The time and the message ID are passed in, so the entire text can be compared. The ID gains
  // its angle brackets here, and each line feed of the body becomes CRLF. The line starting with a
  // dot keeps a single dot: the doubling that SMTP uses in transfer is not part of the composed
  // text.
  const std::string text = composeMail(m, Time::FromUnix(1736942520), "abc@directory.example.org");
  EXPECT_EQ(text,
            "Date: Wed, 15 Jan 2025 12:02:00 +0000\r\n"
            "From: lobby@example.org\r\n"
            "To: ann@example.org, bo@example.org\r\n"
            "Subject: [Directory] Main: 1 screen dark\r\n"
            "Message-ID: <abc@directory.example.org>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "Auto-Submitted: auto-generated\r\n"
            "Content-Transfer-Encoding: 7bit\r\n"
            "\r\n"
            "Line one\r\n"
            ".starts with a dot\r\n");
}

TEST(MailMessageTest, EncodesUtf8AndKeepsNamesOutOfTheHeaders) {
  const MailMessage m{"lobby@example.org",
                      {"ann@example.org"},
                      "Caf\xC3\xA9 lobby\r\nBcc: eve@example.org",
                      "Caf\xC3\xA9 screen is dark.\n"};
  // The CR and the LF turn into one space each, so the encoded subject holds two spaces before
  // "Bcc:".
  const std::string text = composeMail(m, Time::FromUnix(0), "id@x");
  // The line break of the name became spaces inside the encoded word.
  EXPECT_NE(text.find("Subject: =?UTF-8?B?Q2Fmw6kgbG9iYnkgIEJjYzogZXZlQGV4YW1wbGUub3Jn?=\r\n"),
            std::string::npos)
      << text;
  // The leading line feed makes this look for a header line of its own, which a raw line break in
  // the subject would have started.
  EXPECT_EQ(text.find("\nBcc:"), std::string::npos);
  // Line ends are converted before encoding: the final DQo= decodes to CR LF, though the body was
  // given with a bare line feed.
  EXPECT_NE(
      text.find("Content-Transfer-Encoding: base64\r\n\r\nQ2Fmw6kgc2NyZWVuIGlzIGRhcmsuDQo=\r\n"),
      std::string::npos)
      << text;
}

}  // namespace
}  // namespace signage
