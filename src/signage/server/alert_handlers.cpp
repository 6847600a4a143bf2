// The console's alert routes over the alert engine.
#include "signage/http/json_reply.h"
#include "signage/server/alerts.h"

namespace signage {
namespace {

struct TestReply {
  std::string sent;
};

}  // namespace

template <>
inline constexpr auto kJsonTable<TestReply> = MakeJsonTable<TestReply>(JsonField<&TestReply::sent>{
    "sent"});

http::Response getAlerts(const http::Request&, const Alerts& alerts) {
  return http::jsonOut(200, alerts.Reply());
}

http::Response saveAlerts(const http::Request& req, Alerts& alerts) {
  AlertSettingsForm form;
  // decode either fills form or returns the response that refuses the request, so nothing below
  // works on a form that was not read.
  if (auto refused = http::decode(req, form)) return *refused;
  if (Status s = alerts.Save(form); !s) {
    // A form that breaks a rule is for the caller to correct and gets 400; any other failure of
    // Save is answered with 409.
    return http::problem(s.error().code() == ErrorCode::kInvalidArgument ? 400 : 409,
                         s.error().message());
  }
  return http::jsonOut(200, alerts.Reply());
}

http::Response testAlert(const http::Request& req, Alerts& alerts) {
  AlertTestForm form;
  if (auto refused = http::decode(req, form)) return *refused;
  Result<std::string> sent = alerts.Test(form);
  if (sent) return http::jsonOut(200, TestReply{std::move(*sent)});
  // 400 points at the form, 409 at a conflict and 503 at a cancelled test; the default sends any
  // other code as 502, so it still reaches the console with its message.
  switch (sent.error().code()) {
    case ErrorCode::kInvalidArgument:
      return http::problem(400, sent.error().message());
    case ErrorCode::kConflict:
      return http::problem(409, sent.error().message());
    case ErrorCode::kCancelled:
      return http::problem(503, sent.error().message());
    default:
      return http::problem(502, sent.error().message());
  }
}

}  // namespace signage
