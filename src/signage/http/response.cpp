/*
 * Builds plain-text replies, and lets a blocking caller wait on a future for an answer delivered
 * through a callback.
 */
#include "signage/http/response.h"

#include <future>
#include <memory>
#include <mutex>

namespace signage::http {

Response awaitReply(const std::function<void(Respond)>& call) {
  auto reply = std::make_shared<std::promise<Response>>();
  std::future<Response> done = reply->get_future();
  // Copies of the Respond share one flag, because a second set_value on the promise would throw.
  call([reply, once = std::make_shared<std::once_flag>()](Response res) {
    std::call_once(*once, [&] { reply->set_value(std::move(res)); });
  });
  return done.get();
}

Response textResponse(int status, std::string_view body) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::string(body);
  return r;
}

}  // namespace signage::http
