#include "signage/server/live_updates.h"

#include <utility>
#include <vector>

#include "signage/http/json_reply.h"
#include "signage/json/json_record.h"
#include "signage/model/lookup.h"
#include "signage/model/model_json.h"
#include "signage/server/rollout.h"

namespace signage {
namespace {

constexpr std::string_view kRevoked = "Screen authorization was revoked or is invalid.";

// The answer that the state e gives a wait, or nullopt to keep it held: 403
// once its token is no longer a paired screen's or its building is gone,
// news once the building's published revision is another.
std::optional<http::Response> decide(const EncodedState& e, const WaitingScreen& w) {
  const auto it = e.screens.find(std::string_view(w.token_hash));
  if (it == e.screens.end() || it->second.building == nullptr) return http::problem(403, kRevoked);
  const int64_t published = it->second.building->published.revision;
  if (published != w.revision) return waitReply(published);
  return std::nullopt;
}

// The first device with id, as everywhere else; null when none.
const StoredDevice* findDevice(const State& st, std::string_view id) {
  if (!st.devices) return nullptr;
  for (const StoredDevice& d : *st.devices) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

// The two reports tell the same but for when the screen was seen.
bool sameReport(const DeviceStatus& a, const DeviceStatus& b) {
  return a.revision == b.revision && a.rendered_revision == b.rendered_revision &&
         a.renderer_seen == b.renderer_seen && a.version == b.version && a.platform == b.platform;
}

}  // namespace

LiveUpdates::LiveUpdates(const Store& store, StateEncodings& encodings, StatusTable& status,
                         const Clock& clock, const MonotonicClock& monotonic, LiveOptions options)
    : encodings_(encodings),
      status_(status),
      clock_(clock),
      monotonic_(monotonic),
      waits_(monotonic, options.hold, options.grace),
      feed_(monotonic, EventFeedOptions{.hold = options.hold}),
      seen_(store.View()) {}

void LiveUpdates::Wait(const std::string& device_id, std::string token_hash, int64_t revision,
                       http::Respond respond, std::stop_token abandoned) {
  Outbox out;
  {
    std::lock_guard lock(mu_);
    touchLocked(device_id, revision);
    // Decided under mu_ on the current state: a change made before this point
    // is seen here, one made after finds the wait held.
    WaitingScreen wait{device_id, std::move(token_hash), revision};
    std::optional<http::Response> reply;
    const Result<std::shared_ptr<const EncodedState>> encoded = encodings_.Current();
    if (encoded) {
      reply = decide(**encoded, wait);
    } else {
      reply = http::problem(500, "Internal error.");
    }
    const bool turned_live =
        waits_.Begin(std::move(wait), std::move(respond), std::move(reply), abandoned, out);
    screenEventLocked(device_id, turned_live, out);
  }
  out.Send();
  nudge();
}

void LiveUpdates::Reported(const std::string& device_id, DeviceStatus status) {
  Outbox out;
  {
    std::lock_guard lock(mu_);
    const std::optional<DeviceStatus> before = status_.Find(device_id);
    const bool news = !before || !sameReport(*before, status);
    status.render_heard = RenderHeard(status.renderer_seen, before ? before->renderer_seen : Time{},
                                      before ? before->render_heard : Time{}, status.last_seen);
    status_.Set(device_id, std::move(status));
    screenEventLocked(device_id, news, out);
  }
  out.Send();
}

void LiveUpdates::Events(std::optional<std::string_view> stream, std::optional<int64_t> after,
                         http::Respond respond, std::stop_token abandoned) {
  Outbox out;
  feed_.Serve(stream, after, std::move(respond), std::move(abandoned), out);
  out.Send();
  nudge();
}

std::string LiveUpdates::Cursor() const {
  return feed_.stream() + "/" + std::to_string(feed_.seq());
}

void LiveUpdates::StoreChanged() {
  Outbox out;
  {
    std::lock_guard lock(mu_);
    const Result<std::shared_ptr<const EncodedState>> encoded = encodings_.Current();
    if (!encoded || (*encoded)->state == seen_) return;
    const std::shared_ptr<const State> before = std::exchange(seen_, (*encoded)->state);
    const State& now = *seen_;

    const std::vector<WaitingScreen> answered =
        waits_.Take([&](const WaitingScreen& w) { return decide(**encoded, w); }, out);
    for (const WaitingScreen& w : answered) touchLocked(w.device_id, w.revision);

    if (now.buildings) {
      for (const Building& b : *now.buildings) {
        const Building* old = findBuilding(*before, b.id);
        if (old != nullptr && *old == b) continue;
        if (Result<std::string> text = WriteJson(b)) {
          feed_.Append("building", "building", *text, out);
        }
      }
    }
    if (now.devices) {
      for (const StoredDevice& d : *now.devices) {
        const StoredDevice* old = findDevice(*before, d.id);
        if (old == nullptr || !(*old == d)) screenEventLocked(d.id, true, out);
      }
    }
    // After the news above, which already showed these screens as they are now.
    for (const WaitingScreen& w : answered) screenEventLocked(w.device_id, false, out);
  }
  out.Send();
  nudge();
}

std::optional<LiveUpdates::TimePoint> LiveUpdates::ExpireHolds() {
  Outbox out;
  {
    std::lock_guard lock(mu_);
    const ScreenWaits::Expired expired = waits_.Expire(out);
    for (const WaitingScreen& w : expired.ended) {
      touchLocked(w.device_id, w.revision);
      screenEventLocked(w.device_id, false, out);
    }
    for (const std::string& id : expired.not_live) screenEventLocked(id, true, out);
    feed_.Expire(out);
  }
  out.Send();
  return nextDeadline();
}

void LiveUpdates::RunExpiry(std::stop_token stop) {
  while (!stop.stop_requested()) {
    ExpireHolds();
    std::unique_lock lock(wake_mu_);
    if (woken_) {
      woken_ = false;
      continue;
    }
    // Read with wake_mu_ held, so that a nudge for anything added after this
    // finds the task asleep and compares with what it sleeps until.
    sleeping_until_ = nextDeadline();
    sleeping_ = true;
    const auto woken = [this] { return woken_; };
    if (sleeping_until_) {
      wake_cv_.wait_for(lock, stop, *sleeping_until_ - monotonic_.SteadyNow(), woken);
    } else {
      wake_cv_.wait(lock, stop, woken);
    }
    sleeping_ = false;
    woken_ = false;
  }
}

void LiveUpdates::Stop() {
  Outbox out;
  {
    std::lock_guard lock(mu_);
    waits_.Stop(out);
    feed_.Stop(out);
  }
  out.Send();
}

void LiveUpdates::touchLocked(const std::string& device_id, int64_t revision) {
  std::optional<DeviceStatus> found = status_.Find(device_id);
  DeviceStatus s;
  if (found) {
    s = std::move(*found);
  } else {
    s.revision = revision;
  }
  s.last_seen = clock_.Now().Utc();
  status_.Set(device_id, std::move(s));
}

void LiveUpdates::screenEventLocked(const std::string& device_id, bool news, Outbox& out) {
  const TimePoint now = monotonic_.SteadyNow();
  const auto shown = shown_.find(device_id);
  if (!news && shown != shown_.end() && now - shown->second < kScreenRefresh) return;
  // A screen not yet in the state seen here is shown by the change that adds it.
  const StoredDevice* device = findDevice(*seen_, device_id);
  if (device == nullptr) return;
  const LiveDeviceView view =
      liveDeviceView(*device, status_.Find(device_id), waits_.Live(device_id));
  Result<std::string> text = WriteJson(view);
  if (!text) return;
  shown_[device_id] = now;
  feed_.Append("screen", "device", *text, out);
}

std::optional<LiveUpdates::TimePoint> LiveUpdates::nextDeadline() const {
  const std::optional<TimePoint> a = waits_.NextDeadline();
  const std::optional<TimePoint> b = feed_.NextDeadline();
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

void LiveUpdates::nudge() {
  const std::optional<TimePoint> next = nextDeadline();
  if (!next) return;
  std::lock_guard lock(wake_mu_);
  if (!sleeping_ || (sleeping_until_ && *sleeping_until_ <= *next)) return;
  woken_ = true;
  wake_cv_.notify_one();
}

}  // namespace signage
