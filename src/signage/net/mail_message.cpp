/*
 * Checks mail addresses byte by byte and builds a complete message as one string, headers first
 * and body after. The composer normalises the body before it writes any header, because the body's
 * bytes and line lengths decide between 7bit and base64, and that choice is itself a header. Text
 * values bound for a header first have their control characters turned into spaces. Composing does
 * not run the address check; callers are to pass addresses that already satisfy it.
 */
#include "signage/net/mail_message.h"

#include <algorithm>
#include <cstdio>

namespace signage {
namespace {

constexpr std::size_t kMaxAddress = 254;
constexpr std::size_t kMaxLocal = 64;
// Lines of a 7bit body stay well below SMTP's 998-byte limit.
constexpr std::size_t kMaxPlainLine = 900;

bool isLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Cuts a label at each dot, so a leading, trailing or doubled dot shows up as an empty label and
// is refused: in "a." the second search starts at index 2 and yields "". A name without a dot
// passes.
bool isDomain(std::string_view d) {
  if (d.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = d.find('.', start);
    const std::string_view label =
        d.substr(start, dot == std::string_view::npos ? d.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!isLabelChar(c)) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool isAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(std::string_view in) {
  std::string out;
  // Whole groups of three bytes, rounded up, at four characters each: 4 bytes give (4 + 2) / 3 * 4
  // = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 |
                       static_cast<unsigned char>(in[i + 1]) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  // One or two bytes remain. Absent bytes count as zero bits and "=" fills the group: "M" (0x4D)
  // gives indexes 19 and 16, hence "TQ==".
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += i + 1 < in.size() ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// One header line's value: controls (line breaks among them) become spaces,
// so that no text can start a header of its own.
std::string oneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return out;
}

// The subject as it goes into the header: as it is when ASCII, else as
// encoded words of whole UTF-8 sequences, each short enough for its line.
std::string encodeSubject(std::string_view subject) {
  const std::string s = oneLine(subject);
  if (isAscii(s)) return s;
  constexpr std::size_t kChunk = 45;  // bytes per word: 60 base64 characters
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t end = std::min(i + kChunk, s.size());
    // Never split a UTF-8 sequence between two words.
    while (end < s.size() && end > i && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    // A run of continuation bytes with no lead byte would bring end back to i and stall the loop;
    // such malformed input is cut at the chunk size instead.
    if (end == i) end = std::min(i + kChunk, s.size());
    // The line break and space fold the header. Decoders drop white space between adjacent encoded
    // words, so the subject rejoins without a gap.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + base64(std::string_view(s).substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

std::string dateHeader(const Time& date) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const CivilTime c = ToCivil(date.seconds);
  char text[64];
  // The weekday indexes from 0 for Sunday, while the month counts from 1. The names come from
  // fixed tables because mail dates are English whatever the locale.
  std::snprintf(text, sizeof text, "%s, %02d %s %04lld %02d:%02d:%02d +0000", kDays[c.weekday],
                c.day, kMonths[c.month - 1], static_cast<long long>(c.year), c.hour, c.minute,
                c.second);
  return text;
}

}  // namespace

bool isMailAddress(std::string_view a) {
  if (a.size() > kMaxAddress) return false;
  // The last "@" splits the address; an earlier one lands in the local part, where the loop below
  // refuses it. The index also equals the local part's length.
  const std::size_t at = a.rfind('@');
  if (at == std::string_view::npos || at == 0 || at > kMaxLocal) return false;
  for (char c : a.substr(0, at)) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
    if (std::string_view("()<>[]\\,;:@\"").find(c) != std::string_view::npos) return false;
  }
  const std::string_view local = a.substr(0, at);
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) {
    return false;
  }
  return isDomain(a.substr(at + 1));
}

std::string composeMail(const MailMessage& m, const Time& date, std::string_view message_id) {
  std::string to;
  for (const std::string& a : m.to) {
    if (!to.empty()) to += ", ";
    to += a;
  }
  // The body's lines, each to end in CRLF.
  std::string body;
  bool plain = isAscii(m.text);
  std::size_t line_start = 0;
  // Runs one step past the end so that a last line without a line feed is still written. Empty
  // text thus yields a single blank line.
  for (std::size_t i = 0; i <= m.text.size(); ++i) {
    if (i < m.text.size() && m.text[i] != '\n') continue;
    if (i == m.text.size() && line_start == i && i > 0) break;  // text ended with its line break
    std::string_view line = std::string_view(m.text).substr(line_start, i - line_start);
    // Text that already uses CRLF would otherwise end its lines in CR CR LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A single long line switches the whole message to base64, whose output is wrapped regardless
    // of the text's own lines.
    if (line.size() > kMaxPlainLine) plain = false;
    body.append(line);
    body += "\r\n";
    line_start = i + 1;
  }
  std::string out;
  out += "Date: " + dateHeader(date) + "\r\n";
  out += "From: " + oneLine(m.from) + "\r\n";
  out += "To: " + oneLine(to) + "\r\n";
  out += "Subject: " + encodeSubject(m.subject) + "\r\n";
  out += "Message-ID: <" + oneLine(message_id) + ">\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=UTF-8\r\n";
  out += "Auto-Submitted: auto-generated\r\n";
  if (plain) {
    out += "Content-Transfer-Encoding: 7bit\r\n\r\n";
    out += body;
    return out;
  }
  out += "Content-Transfer-Encoding: base64\r\n\r\n";
  // Encodes the normalised body, so decoding gives back CRLF line ends.
  const std::string encoded = base64(body);
  for (std::size_t i = 0; i < encoded.size(); i += 76) {
    out += encoded.substr(i, 76);
    out += "\r\n";
  }
  return out;
}

}  // namespace signage
