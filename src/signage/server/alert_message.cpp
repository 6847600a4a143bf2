/*
 * Writes one building's batch of screen events, or a test, as subject, plain text and webhook
 * JSON. composeAlert first reduces the batch to the latest event of each screen, then builds the
 * text lines, the counts for the subject and the JSON screen entries in one pass, so that the
 * three agree. The Hook structs serve only the JSON: their kJsonTable entries name the keys, and
 * writeBody turns a filled HookBody into the string. Nothing is kept between calls, and the
 * current time comes in as now.
 */
#include "signage/server/alert_message.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "signage/base/product.h"
#include "signage/json/json_record.h"

namespace signage {
namespace {

struct HookBuilding {
  std::string id;
  std::string name;
  std::string timezone;
};

struct HookScreen {
  std::string id;
  std::string name;
  std::string state;
  Time since;
  std::optional<Time> back_at;
};

struct HookBody {
  std::string text;
  std::string subject;
  std::string kind;
  bool summary = false;
  std::optional<HookBuilding> building;
  std::vector<HookScreen> screens;
  std::string console;
  Time sent_at;
};

}  // namespace

// These tables stand between the two unnamed namespaces because kJsonTable cannot be specialised
// inside one, and ahead of writeBody because a specialisation must be declared before its first
// use.
template <>
inline constexpr auto kJsonTable<HookBuilding> = MakeJsonTable<HookBuilding>(
    JsonField<&HookBuilding::id>{"id"}, JsonField<&HookBuilding::name>{"name"},
    JsonField<&HookBuilding::timezone>{"timezone"});
template <>
inline constexpr auto kJsonTable<HookScreen> = MakeJsonTable<HookScreen>(
    JsonField<&HookScreen::id>{"id"}, JsonField<&HookScreen::name>{"name"},
    JsonField<&HookScreen::state>{"state"}, JsonField<&HookScreen::since>{"since"},
    JsonField<&HookScreen::back_at>{"backAt"});
template <>
inline constexpr auto kJsonTable<HookBody> = MakeJsonTable<HookBody>(
    JsonField<&HookBody::text>{"text"}, JsonField<&HookBody::subject>{"subject"},
    JsonField<&HookBody::kind>{"kind"}, JsonField<&HookBody::summary>{"summary"},
    JsonField<&HookBody::building>{"building"}, JsonField<&HookBody::screens>{"screens"},
    JsonField<&HookBody::console>{"console"}, JsonField<&HookBody::sent_at>{"sentAt"});

namespace {

std::string subjectPrefix() { return "[Directory] "; }

// "09:47" on the building's wall clock.
std::string clock(const Time& t, const AlertBuilding& b) {
  // The offset is looked up for t itself, so two times in one message may differ in offset when
  // the clocks changed between them.
  const int32_t offset = b.rule ? b.rule->OffsetAt(t.seconds) : 0;
  const CivilTime c = ToCivil(t.seconds, offset);
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", c.hour, c.minute);
  return text;
}

std::chrono::seconds between(const Time& from, const Time& to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to.Since(from));
}

const char* outageWord(Outage o) { return o == Outage::kFrozen ? "frozen" : "dark"; }

const char* stateOf(AlertKind k) {
  switch (k) {
    case AlertKind::kDark:
      return "dark";
    case AlertKind::kFrozen:
      return "frozen";
    case AlertKind::kFlapping:
      return "flapping";
    case AlertKind::kBack:
      return "back";
    case AlertKind::kSteady:
      return "steady";
  }
  // Reached only by a value outside the enum, as the switch covers each named kind.
  return "dark";
}

std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A body that cannot be written becomes an empty object, so the webhook body stays valid JSON.
std::string writeBody(HookBody body) {
  Result<std::string> json = WriteJson(body);
  return json ? std::move(*json) : std::string("{}");
}

}  // namespace

std::string formatSpan(std::chrono::seconds span) {
  // A span that runs backwards shows as "0 s" instead of a negative number.
  const int64_t s = std::max<int64_t>(span.count(), 0);
  if (s < 60) return std::to_string(s) + " s";
  const int64_t m = s / 60;
  if (m < 60) return std::to_string(m) + " min";
  // From here on at most two units are shown, a zero second unit is left out, and the rest is cut
  // off, not rounded: 11,100 s is 185 min and gives "3 h 5 min", 10,800 s gives "3 h".
  const int64_t h = m / 60;
  if (h < 24)
    return std::to_string(h) + " h" + (m % 60 ? " " + std::to_string(m % 60) + " min" : "");
  // Minutes are dropped from a day upwards: 52 h 59 min gives "2 d 4 h".
  return std::to_string(h / 24) + " d" + (h % 24 ? " " + std::to_string(h % 24) + " h" : "");
}

AlertMessage composeAlert(const AlertBatch& batch, const AlertBuilding& building, const Time& now,
                          std::string_view origin, const AlertTiming& timing,
                          std::string_view quiet_hours) {
  // Each screen once, in the order it first appears, told by its latest event.
  std::vector<const AlertEvent*> latest;
  // For the events A dark, B dark, A back, this leaves A (back) and then B (dark), so A's outage
  // is told only by its return. The pointers refer into batch.events, which must stay unchanged
  // until the message is done.
  for (const AlertEvent& e : batch.events) {
    bool found = false;
    // l is a reference to the stored pointer, so assigning to it replaces the older event in its
    // place and keeps the order.
    for (const AlertEvent*& l : latest) {
      if (l->screen_id == e.screen_id) {
        l = &e;
        found = true;
      }
    }
    if (!found) latest.push_back(&e);
  }
  std::size_t dark = 0, frozen = 0, flapping = 0, back = 0;
  std::vector<std::string> lines;
  HookBody body;
  for (const AlertEvent* e : latest) {
    const std::string since = clock(e->since, building);
    std::string line = "- " + e->screen_name;
    switch (e->kind) {
      case AlertKind::kDark:
        ++dark;
        line += " is dark: not heard from since " + since + " (" +
                formatSpan(between(e->since, now)) + ").";
        break;
      case AlertKind::kFrozen:
        ++frozen;
        line += " has frozen: its PC checks in, but its page has shown nothing since " + since +
                " (" + formatSpan(between(e->since, now)) +
                "). Check the browser window and the TV's input.";
        break;
      case AlertKind::kFlapping:
        ++flapping;
        line += std::string(" is ") + outageWord(e->outage) +
                " again and keeps dropping out. No more "
                "messages about it until it has stayed back for " +
                formatSpan(timing.flap) + ".";
        break;
      case AlertKind::kBack:
        ++back;
        // The length runs to e->at, not to now: a message held through quiet hours may go out long
        // after the screen returned.
        line += " is back after " + formatSpan(between(e->since, e->at)) + " (" +
                outageWord(e->outage) + " from " + since + " to " + clock(e->at, building) + ").";
        break;
      case AlertKind::kSteady:
        // A steady screen is counted with those that are back; only its line and its JSON state
        // tell the two apart.
        ++back;
        line += " is back and has stayed up since " + clock(e->at, building) +
                "; it had been dropping out since " + since + ".";
        break;
    }
    lines.push_back(std::move(line));
    // For a steady screen, backAt is when it last came back, which is what observe puts in at, not
    // when the flap time ran out.
    body.screens.push_back(HookScreen{
        e->screen_id, e->screen_name, stateOf(e->kind), e->since.Utc(),
        e->kind == AlertKind::kBack || e->kind == AlertKind::kSteady ? std::optional(e->at.Utc())
                                                                     : std::nullopt});
  }
  std::vector<std::string> counts;
  if (dark) counts.push_back(plural(dark, "screen dark", "screens dark"));
  if (frozen) counts.push_back(plural(frozen, "screen frozen", "screens frozen"));
  if (flapping) counts.push_back(plural(flapping, "screen dropping out", "screens dropping out"));
  if (back) counts.push_back(plural(back, "screen back", "screens back"));
  std::string what;
  // One dark screen and two that are back give "1 screen dark, 2 screens back"; kinds with a count
  // of zero were never added.
  for (const std::string& c : counts) what += (what.empty() ? "" : ", ") + c;

  AlertMessage m;
  m.subject = subjectPrefix() + building.name + ": " + what;
  if (batch.held) m.subject += " (quiet-hours summary)";
  std::string text = building.name + ": " + what + "\n\n";
  if (batch.held) {
    text +=
        "Held during the quiet hours (" + std::string(quiet_hours) + ") and sent together now.\n\n";
  }
  for (const std::string& l : lines) text += l + "\n";
  // Must match clock, which uses offset 0 without a rule; naming the published zone here would
  // then label UTC times wrongly.
  const std::string zone = building.rule ? building.timezone : "UTC";
  text += "\nTimes are in " + zone + ". Screens: " + std::string(origin) + "/\n";
  m.text = text;

  // The webhook text leaves out the quiet-hours sentence and the closing line about zone and
  // console; the subject's suffix, summary, building and console carry that instead.
  body.text = m.subject + "\n\n";
  for (const std::string& l : lines) body.text += l + "\n";
  body.subject = m.subject;
  body.kind = "screens";
  body.summary = batch.held;
  body.building = HookBuilding{building.id, building.name, building.timezone};
  body.console = std::string(origin) + "/";
  body.sent_at = now.Utc();
  m.json = writeBody(std::move(body));
  return m;
}

AlertMessage composeTest(const Time& now, std::string_view origin, std::string_view channel) {
  AlertMessage m;
  m.subject = subjectPrefix() + "Test message";
  m.text = "This is a test of the " + std::string(channel) + " alerts of the directory server at " +
           std::string(origin) +
           "/.\n\nWhen a lobby screen goes dark or its page stops, and when it is back, the "
           "message comes this way.\n";
  // building, screens and summary keep their defaults, so a test has a null building and no
  // screens.
  HookBody body;
  body.text = m.subject + "\n\n" + m.text;
  body.subject = m.subject;
  body.kind = "test";
  body.console = std::string(origin) + "/";
  body.sent_at = now.Utc();
  m.json = writeBody(std::move(body));
  return m;
}

}  // namespace signage
