/*
 * Sends one mail message per call over SMTP, as a blocking libcurl transfer. Send builds the URL
 * and recipient list, sets up a fresh easy handle and runs it on the calling thread. During the
 * run, libcurl calls back into an Exchange on Send's stack, which supplies the message bytes,
 * carries the stop token and keeps the server's last reply. A failed transfer becomes either a
 * cancellation or readable text that may end with that reply.
 */
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "signage/net/curl_smtp_client.h"
#include "signage/net/url.h"

namespace signage {
namespace {

// The first outcome is kept for the life of the process: after a failed initialisation each later
// Send fails the same way, without a retry.
CURLcode globalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

// curl_slist_append returns the head, which for a non-empty list is the pointer already owned. It
// is therefore released before reset, or reset would free the list it is about to hold. On failure
// the old list stays owned and intact.
bool append(List& list, const std::string& text) {
  curl_slist* grown = curl_slist_append(list.get(), text.c_str());
  if (grown == nullptr) return false;
  list.release();
  list.reset(grown);
  return true;
}

// What the callbacks of one exchange share with Send.
struct Exchange {
  // A view, not a copy: the caller's bytes must stay alive until curl_easy_perform returns.
  std::string_view message;
  // Never exceeds message.size(), so the subtraction in onRead cannot wrap.
  std::size_t sent = 0;
  std::stop_token stop;
  std::string last_reply;  // the server's last reply line
};

// Hands libcurl the next piece of the message. With 100 bytes to send and room for 64, successive
// calls return 64, 36 and then 0, which libcurl takes as the end of the data.
std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* user) {
  Exchange& e = *static_cast<Exchange*>(user);
  const std::size_t n = std::min(size * count, e.message.size() - e.sent);
  std::memcpy(buffer, e.message.data() + e.sent, n);
  e.sent += n;
  return n;
}

// A non-zero return makes libcurl abort the transfer; Send then sees the stop request and reports
// a cancellation.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->stop.stop_requested() ? 1 : 0;
}

// Keeps the server's replies only (what the client sends, which carries the
// password while signing in, is never looked at).
int onDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  if (type != CURLINFO_HEADER_IN) return 0;
  std::string_view line(data, size);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A blank line leaves the previous reply in place, and the cut at 300 bytes bounds what a server
  // can add to the error text.
  if (!line.empty()) static_cast<Exchange*>(user)->last_reply = std::string(line.substr(0, 300));
  return 0;
}

// libcurl's words for the failures an owner meets, in plain terms.
std::string describe(CURLcode code, const char* detail) {
  switch (code) {
    case CURLE_LOGIN_DENIED:
      return "The mail server refused the user name or password.";
    case CURLE_USE_SSL_FAILED:
      return "The mail server does not offer STARTTLS, and the password and messages are never "
             "sent without TLS.";
    default:
      break;
  }
  std::string text = curl_easy_strerror(code);
  if (detail[0] != '\0' && text != detail) text += std::string(": ") + detail;
  return text;
}

}  // namespace

CurlSmtpClient::CurlSmtpClient(SmtpClientOptions options, SmtpTestOptions seams)
    : options_(std::move(options)), seams_(std::move(seams)) {}

bool mailSupported() { return true; }

std::unique_ptr<SmtpClient> newSmtpClient(SmtpClientOptions options) {
  return std::make_unique<CurlSmtpClient>(std::move(options));
}

Status CurlSmtpClient::Send(const SmtpServer& server, const std::string& from,
                            const std::vector<std::string>& to, std::string_view message,
                            std::stop_token stop) {
  if (const CURLcode init = globalInit(); init != CURLE_OK) {
    return Error::Internal(std::string("curl_global_init: ") + curl_easy_strerror(init));
  }
  if (stop.stop_requested()) return Error::Cancelled("request cancelled");
  EasyHandle easy(curl_easy_init());
  if (!easy) return Error::Internal("cannot create a mail transfer");
  CURL* h = easy.get();

  const bool ipv6 = server.host.find(':') != std::string::npos;
  const std::string url = std::string(server.implicit_tls ? "smtps://" : "smtp://") +
                          (ipv6 ? "[" + server.host + "]" : server.host) + ":" +
                          std::to_string(server.port);
  List rcpt;
  for (const std::string& a : to) {
    if (!append(rcpt, "<" + a + ">")) return Error::Internal("cannot build the recipient list");
  }
  List resolve;
  for (const std::string& entry : seams_.resolve) {
    if (!append(resolve, entry)) return Error::Internal("cannot build the resolve list");
  }
  const std::string mail_from = "<" + from + ">";
  Exchange x{.message = message, .sent = 0, .stop = stop, .last_reply = {}};
  char error_text[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // Keeps libcurl from using signals for time-outs; they are process-wide, and Send may run on
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  // STARTTLS or nothing: never a password or a message in the clear.
  curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  if (isLoopback(server.host)) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!server.username.empty()) {
    curl_easy_setopt(h, CURLOPT_USERNAME, server.username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, server.password.c_str());
  }
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, mail_from.c_str());
  // libcurl keeps only the pointer to this list, so rcpt must outlive the transfer.
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
  curl_easy_setopt(h, CURLOPT_READDATA, &x);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, onDebug);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &x);
  // libcurl calls the debug function only in verbose mode; without this last_reply would stay
  // empty.
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  if (!seams_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, seams_.ca_file.c_str());
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());

  const CURLcode result = curl_easy_perform(h);
  if (result == CURLE_OK) return {};
  // Checked only after a failure, so a message the server accepted counts as sent even if a stop
  // arrived meanwhile.
  if (stop.stop_requested()) return Error::Cancelled("request cancelled");
  std::string text = describe(result, error_text);
  if (!text.empty() && text.back() != '.') text += '.';
  const char first = x.last_reply.empty() ? '\0' : x.last_reply[0];
  // SMTP replies starting with 4 or 5 are refusals, such as "550 no such user". A last reply like
  // "250 OK" would not explain the failure and is left out.
  if (first == '4' || first == '5') text += " The mail server answered: " + x.last_reply;
  return Error::Unavailable(std::move(text));
}

}  // namespace signage
