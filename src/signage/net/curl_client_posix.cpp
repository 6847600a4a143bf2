#include "signage/net/curl_client.h"

#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "signage/base/ascii.h"

namespace signage {
namespace {

// curl_global_init is not thread-safe and must run once before any handle
// exists; its outcome is kept for every later call.
CURLcode globalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// What the callbacks of one transfer share with Send.
struct Transfer {
  std::size_t max_body = 0;
  std::stop_token stop;
  HttpsReply reply;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  Transfer& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  const std::size_t room = t.max_body - t.reply.body.size();
  if (len <= room) {
    t.reply.body.append(data, len);
    return len;
  }
  // Over the cap: keep what fits and end the transfer; Send reports the reply
  // as truncated, not as a failure.
  t.reply.body.append(data, room);
  t.reply.body_truncated = true;
  return 0;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  Transfer& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Each status line starts a new response (an interim 1xx, then the final
  // one): only the final response's Location counts.
  if (StartsWithFoldAscii(line, "HTTP/")) {
    t.reply.location.clear();
  } else if (StartsWithFoldAscii(line, "location:")) {
    t.reply.location = TrimBlanks(line.substr(std::strlen("location:")));
  }
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// Appends text to list; false when libcurl could not allocate.
bool append(HeaderList& list, const std::string& text) {
  curl_slist* grown = curl_slist_append(list.get(), text.c_str());
  if (grown == nullptr) return false;
  list.release();
  list.reset(grown);
  return true;
}

// "<libcurl's text for code>: <detail>", the detail from the error buffer
// when it says more.
std::string describe(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail[0] != '\0' && text != detail) text += std::string(": ") + detail;
  return text;
}

const char kCancelledText[] = "request cancelled";

}  // namespace

CurlClient::CurlClient(HttpsClientOptions options, CurlTestOptions seams)
    : options_(std::move(options)), seams_(std::move(seams)) {}

std::unique_ptr<HttpsClient> newHttpsClient(HttpsClientOptions options) {
  return std::make_unique<CurlClient>(std::move(options));
}

Result<HttpsReply> CurlClient::Send(const HttpsRequest& req, std::size_t max_body,
                                    std::stop_token stop) {
  if (const CURLcode init = globalInit(); init != CURLE_OK) {
    return Error::Internal(std::string("curl_global_init: ") + curl_easy_strerror(init));
  }
  if (stop.stop_requested()) return Error::Cancelled(kCancelledText);

  EasyHandle easy(curl_easy_init());
  MultiHandle multi(curl_multi_init());
  if (!easy || !multi) return Error::Internal("cannot create an HTTP transfer");
  CURL* h = easy.get();

  Transfer t{.max_body = max_body, .stop = stop, .reply = {}};
  char error_text[CURL_ERROR_SIZE] = {};

  HeaderList headers;
  bool has_expect = false;
  for (const auto& [name, value] : req.headers) {
    if (name.size() == 6 && StartsWithFoldAscii(name, "expect")) has_expect = true;
    // "Name;" is libcurl's way of sending a header with an empty value.
    if (!append(headers, value.empty() ? name + ";" : name + ": " + value)) {
      return Error::Internal("cannot build the request headers");
    }
  }
  // libcurl would otherwise wait for "100 Continue" before sending a larger
  // body, which costs a round trip or a second with servers that never send it.
  if (!has_expect && !append(headers, "Expect:")) {
    return Error::Internal("cannot build the request headers");
  }
  HeaderList resolve;
  for (const std::string& entry : seams_.resolve) {
    if (!append(resolve, entry)) return Error::Internal("cannot build the resolve list");
  }
  HeaderList connect_to;
  for (const std::string& entry : seams_.connect_to) {
    if (!append(connect_to, entry)) return Error::Internal("cannot build the connect-to list");
  }

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Otherwise removing a transfer whose name lookup is still running waits
  // for the lookup to end, which can take the resolver's whole time-out
  // after a stop; the lookup's thread then finishes on its own.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  const std::chrono::milliseconds limit = req.timeout.value_or(options_.timeout);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method == "POST" || !req.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    }
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (!seams_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, seams_.ca_file.c_str());
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    return Error::Internal("cannot start an HTTP transfer");
  }
  CURLcode result = CURLE_OK;
  bool done = false;
  bool cancelled = false;
  std::string multi_failure;
  {
    // The progress callback alone would notice a stop only at its next call,
    // up to a second later while the transfer waits; waking the poll makes
    // the stop take effect at once. Destroyed before the handles.
    CURLM* m = multi.get();
    std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
    while (true) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        multi_failure = curl_multi_strerror(mc);
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
          result = msg->data.result;
          done = true;
        }
      }
      if (done) break;
      if (stop.stop_requested()) {
        cancelled = true;
        break;
      }
      // libcurl shortens the wait to its own next timer, the time limit included.
      mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        multi_failure = curl_multi_strerror(mc);
        break;
      }
    }
  }
  curl_multi_remove_handle(multi.get(), h);

  if (!multi_failure.empty()) return Error::Unavailable(multi_failure);
  if (cancelled || (result == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested())) {
    return Error::Cancelled(kCancelledText);
  }
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && t.reply.body_truncated)) {
    const std::string text = describe(result, error_text);
    if (result == CURLE_URL_MALFORMAT) return Error::InvalidArgument(text);
    return Error::Unavailable(text);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.reply.status = static_cast<int>(status);
  return std::move(t.reply);
}

}  // namespace signage
