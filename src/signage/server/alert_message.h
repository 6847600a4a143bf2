// The texts of alert messages: the subject and plain text of an e-mail, and
// the JSON body of a webhook, for one building's batch of events or for a
// test. Times are shown on the building's wall clock (its published time
// zone's carried rule; UTC when it has none) and written in UTC in the JSON.
//
// The webhook body (also documented in the README):
//   {"text": subject, blank line, the lines; what chat tools show,
//    "subject": the subject line,
//    "kind": "screens" or "test",
//    "summary": true when quiet hours held the events back,
//    "building": {"id", "name", "timezone"} or null for a test,
//    "screens": [{"id", "name", "state": "dark" | "frozen" | "flapping" |
//                 "back" | "steady", "since": when the outage began,
//                 "backAt": when it ended, or null}],
//    "console": the server's public URL,
//    "sentAt": the time of writing}
//
// Stateless; every function may be called from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "signage/base/time.h"
#include "signage/model/zone_rules.h"
#include "signage/server/alert_rules.h"

namespace signage {

struct AlertBuilding {
  std::string id;
  std::string name;
  std::string timezone;          // as published; shown beside the times
  std::optional<ZoneRule> rule;  // ZoneRuleOf(timezone)
};

struct AlertMessage {
  std::string subject;
  std::string text;  // lines separated by "\n"
  std::string json;  // the webhook body
};

// A span as people say it: "45 s", "42 min", "3 h 5 min", "2 d 4 h".
std::string formatSpan(std::chrono::seconds span);

// The message for one batch, written at now. quiet_hours ("22:00–07:00")
// is named in a summary of held events.
AlertMessage composeAlert(const AlertBatch& batch, const AlertBuilding& building, const Time& now,
                          std::string_view origin, const AlertTiming& timing,
                          std::string_view quiet_hours = "");

// The message that "Send a test" sends over channel ("e-mail" or "webhook").
AlertMessage composeTest(const Time& now, std::string_view origin, std::string_view channel);

}  // namespace signage
