/*
 * Turns what the server sees of a screen into events, and events into batches per building.
 * observe updates the heartbeat time in the track, asks outageOf for the state at now, and steps
 * the track's phase, returning an event only on a change worth telling. addToBatch and takeDue
 * then gather events and release them. The caller owns the tracks and the map of open batches.
 */
#include "signage/server/alert_rules.h"

#include <utility>

namespace signage {
namespace {

const Time& later(const Time& a, const Time& b) { return a.Before(b) ? b : a; }

// Whether more than d has passed from `from` to `now`.
bool longerThan(const Time& now, const Time& from, std::chrono::minutes d) {
  return now.Since(from) > d;
}

}  // namespace

ScreenTrack newTrack(const Time& started) {
  ScreenTrack t;
  t.render_heard = started;
  return t;
}

Outage outageOf(const ScreenSeen& seen, const ScreenTrack& track, const Time& now,
                const Time& started, const AlertTiming& timing) {
  if (!seen.watched) return Outage::kNone;
  // Counting from the later of the two gives each screen the full delay after a start: started at
  // 10:00 with a delay of 15 min, a silent screen is still up at 10:15 and dark just after.
  if (longerThan(now, later(seen.last_seen, started), timing.dark)) return Outage::kDark;
  // Frozen: check-ins went on for longer than the frozen delay after the
  // heartbeat last moved. Silence stops both, and is the dark rule's alone.
  if (!seen.last_seen.IsZero() && longerThan(seen.last_seen, track.render_heard, timing.frozen)) {
    return Outage::kFrozen;
  }
  return Outage::kNone;
}

std::optional<AlertEvent> observe(ScreenTrack& track, const ScreenSeen& seen, const Time& now,
                                  const Time& started, const AlertTiming& timing) {
  using Phase = ScreenTrack::Phase;
  // A new heartbeat value came with the check-in at last_seen.
  if (track.renderer_value != seen.renderer_seen) {
    track.renderer_value = seen.renderer_seen;
    // A value that went back to zero is remembered but is no sign of life, so render_heard stays.
    if (!seen.renderer_seen.IsZero()) {
      track.render_heard =
          later(track.render_heard, seen.last_seen.IsZero() ? now : seen.last_seen);
    }
  }
  const Outage outage = outageOf(seen, track, now, started, timing);
  const auto event = [&](AlertKind kind, Outage what, const Time& since, const Time& at) {
    return AlertEvent{kind, what, seen.id, seen.name, seen.building_id, since, at};
  };
  // Meaningful only when there is an outage; phase kUp returns before using it otherwise.
  const Time began = outage == Outage::kDark ? later(seen.last_seen, started) : track.render_heard;

  switch (track.phase) {
    case Phase::kUp:
      if (outage == Outage::kNone) {
        if (!track.back_at.IsZero() && !now.Before(track.back_at.Add(timing.flap))) {
          track.back_at = Time::Zero();
        }
        return std::nullopt;
      }
      track.outage = outage;
      track.out_since = began;
      // With a flap time of 60 min, a screen back at 10:00 and found out at 10:40 is flapping;
      // found out at 11:00 or later, it is an ordinary outage again.
      if (!track.back_at.IsZero() && now.Before(track.back_at.Add(timing.flap))) {
        track.phase = Phase::kFlapping;
        track.up_since = Time::Zero();
        return event(AlertKind::kFlapping, outage, began, now);
      }
      track.phase = Phase::kOut;
      return event(outage == Outage::kDark ? AlertKind::kDark : AlertKind::kFrozen, outage, began,
                   now);

    case Phase::kOut:
      if (outage != Outage::kNone) {
        // A change between dark and frozen brings no event and leaves out_since alone; the later
        // kBack names the latest kind.
        track.outage = outage;
        return std::nullopt;
      }
      track.phase = Phase::kUp;
      track.back_at = now;
      return event(AlertKind::kBack, std::exchange(track.outage, Outage::kNone), track.out_since,
                   now);

    case Phase::kFlapping:
      if (outage != Outage::kNone) {
        track.outage = outage;
        // Each drop restarts the wait: back at 11:00, out at 11:30 and back at 11:35 means steady
        // at 12:35 at the earliest.
        track.up_since = Time::Zero();
        return std::nullopt;
      }
      if (track.up_since.IsZero()) track.up_since = now;
      if (now.Before(track.up_since.Add(timing.flap))) return std::nullopt;
      // Back for the whole flap time: steady again, and a later outage is a
      // fresh one.
      track.phase = Phase::kUp;
      // Without this reset, an old back_at could make the next outage count as flapping.
      track.back_at = Time::Zero();
      return event(AlertKind::kSteady, std::exchange(track.outage, Outage::kNone), track.out_since,
                   track.up_since);
  }
  return std::nullopt;
}

void addToBatch(std::map<std::string, AlertBatch>& open, AlertEvent e) {
  // Only the first event sets opened, so later ones join the batch without putting off its
  // sending.
  auto [it, fresh] = open.try_emplace(e.building_id);
  if (fresh) {
    it->second.building_id = e.building_id;
    it->second.opened = e.at;
  }
  it->second.events.push_back(std::move(e));
}

std::vector<AlertBatch> takeDue(std::map<std::string, AlertBatch>& open, const Time& now,
                                const AlertTiming& timing,
                                const std::function<bool(const std::string&)>& quiet) {
  std::vector<AlertBatch> due;
  for (auto it = open.begin(); it != open.end();) {
    AlertBatch& b = it->second;
    if (now.Before(b.opened.Add(timing.group))) {
      ++it;
      continue;
    }
    if (quiet(b.building_id)) {
      // The mark stays once set, so the batch still goes out as a summary after the quiet hours,
      // along with events that joined it meanwhile.
      b.held = true;
      ++it;
      continue;
    }
    due.push_back(std::move(b));
    it = open.erase(it);
  }
  return due;
}

}  // namespace signage
