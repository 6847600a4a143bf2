#include "signage/server/alerts.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "signage/base/ascii.h"
#include "signage/base/log.h"
#include "signage/base/product.h"
#include "signage/model/lookup.h"
#include "signage/net/mail_message.h"
#include "signage/net/url.h"
#include "signage/platform/tokens.h"

namespace signage {
namespace {

// Passed to the HTTPS client as the limit for a webhook's reply; at most the first 200 bytes of it
// reach the owner, through replyExcerpt.
constexpr std::size_t kMaxHookReply = 1024;
constexpr std::size_t kShownHookReply = 200;

const char* channelName(AlertChannel c) { return c == AlertChannel::kEmail ? "e-mail" : "webhook"; }

// The building's wall-clock rule and names, from its published directory.
AlertBuilding buildingInfo(const State& state, const std::string& id) {
  AlertBuilding b;
  b.id = id;
  if (const Building* found = findBuilding(state, id)) {
    b.name = found->name;
    b.timezone = found->published.directory.timezone;
  }
  // For an unknown id the name and timezone stay at their defaults and the rule is derived from
  // that timezone. The rule may be empty, so users need a fallback, as Step's quiet check has.
  b.rule = ZoneRuleOf(b.timezone);
  return b;
}

// The first entry for the building wins, and null means it has no quiet hours. The pointer leads
// into s, so the caller must keep that settings snapshot alive while using it.
const QuietHours* quietHoursOf(const AlertSettings& s, const std::string& building_id) {
  for (const QuietHours& q : s.quiet_hours) {
    if (q.building_id == building_id) return &q;
  }
  return nullptr;
}

// A reply body's start as one line, for the owner to read.
std::string replyExcerpt(std::string_view body) {
  std::string out(body.substr(0, kShownHookReply));
  for (char& c : out) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would compare as -61 and be
    // blanked along with the control characters.
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return std::string(TrimBlanks(out));
}

}  // namespace

// Members are initialized in their declaration order, which this list relies on: options_ is
// filled before the own clients are made from it, and those exist before mail_ and https_ bind to
// them. An own client is made only when the options bring none. started_ repeats the clock
// fallback because the body, which fills in options_.clock, has not run yet.
Alerts::Alerts(std::unique_ptr<AlertSettingsFile> settings, const Store& store,
               const StatusTable& status, std::string origin, AlertsOptions options)
    : settings_(std::move(settings)),
      store_(store),
      status_(status),
      origin_(std::move(origin)),
      options_(std::move(options)),
      own_mail_(options_.mail == nullptr ? newSmtpClient({.timeout = options_.send_timeout})
                                         : nullptr),
      own_https_(options_.https == nullptr ? newHttpsClient({.timeout = options_.send_timeout})
                                           : nullptr),
      mail_(options_.mail != nullptr ? *options_.mail : *own_mail_),
      https_(options_.https != nullptr ? *options_.https : *own_https_),
      started_((options_.clock != nullptr ? options_.clock : &SystemClock::Instance())->Now()),
      outbox_(options_.outbox) {
  // From here on options_.clock is never null, so the methods dereference it unchecked.
  if (options_.clock == nullptr) options_.clock = &SystemClock::Instance();
}

Result<std::unique_ptr<Alerts>> Alerts::Open(const std::filesystem::path& data_dir,
                                             const Store& store, const StatusTable& status,
                                             std::string origin, AlertsOptions options) {
  Result<std::unique_ptr<AlertSettingsFile>> file = OpenAlertSettings(data_dir, options.writer);
  if (!file) return file.error();
  return std::make_unique<Alerts>(std::move(*file), store, status, std::move(origin),
                                  std::move(options));
}

void Alerts::Step(std::stop_token stop) {
  std::lock_guard step(step_mu_);
  const Clock& clock = *options_.clock;
  // One instant serves the whole evaluation, so all screens, batches and quiet windows are judged
  // alike. Finished deliveries read the clock again, since sending takes time.
  const Time now = clock.Now();
  // Every other part's view first: mu_ is never held while their locks are.
  const std::shared_ptr<const AlertSettings> settings = settings_->View();
  const std::shared_ptr<const State> state = store_.View();
  const std::map<std::string, DeviceStatus> statuses = status_.All();
  AlertTiming timing = options_.timing;
  timing.dark = std::chrono::minutes(settings->dark_minutes);
  const bool email_on = settings->email.enabled && options_.mail_supported;
  const bool webhook_on = settings->webhook.enabled;

  // A building is quiet only if it has an entry whose window parses; otherwise its alerts are not
  // held back. Without a known zone rule a default ZoneRule gives the local minute.
  const auto quiet = [&](const std::string& building_id) {
    const QuietHours* q = quietHoursOf(*settings, building_id);
    if (q == nullptr) return false;
    const std::optional<QuietWindow> w = parseQuietWindow(q->start, q->end);
    if (!w) return false;
    const ZoneRule rule = buildingInfo(*state, building_id).rule.value_or(ZoneRule{});
    return inQuietWindow(*w, localMinuteOfDay(now, rule));
  };

  std::vector<AlertJob> jobs;
  {
    std::lock_guard lock(mu_);
    // Clearing a switched-off channel keeps its old messages from going out when it is switched on
    // again.
    if (!email_on) outbox_.Clear(AlertChannel::kEmail);
    if (!webhook_on) outbox_.Clear(AlertChannel::kWebhook);
    if (!email_on && !webhook_on) {
      tracks_.clear();
      batches_.clear();
    } else {
      // The map is rebuilt from the present devices, so a removed, revoked or unpaired screen
      // loses its track simply by not being carried over.
      std::map<std::string, ScreenTrack> next;
      for (const StoredDevice& d : state->devices.value_or(std::vector<StoredDevice>{})) {
        if (d.revoked || d.token_hash.empty() || findBuilding(*state, d.building_id) == nullptr) {
          continue;
        }
        ScreenSeen seen;
        seen.id = d.id;
        seen.name = d.name;
        seen.building_id = d.building_id;
        seen.watched = true;
        // A screen without a status entry keeps the default seen times, and observe then has only
        // the track and the start time to go by.
        if (const auto s = statuses.find(d.id); s != statuses.end()) {
          seen.last_seen = s->second.last_seen;
          seen.renderer_seen = s->second.renderer_seen;
        }
        const auto old = tracks_.find(d.id);
        // A screen met for the first time is tracked from the engine's start, not from now.
        // observe works on this copy, which then moves into next.
        ScreenTrack track = old != tracks_.end() ? old->second : newTrack(started_);
        if (std::optional<AlertEvent> e = observe(track, seen, now, started_, timing)) {
          addToBatch(batches_, std::move(*e));
        }
        next.emplace(d.id, std::move(track));
      }
      // This must precede the loop below, whose filter looks screens up in tracks_: with the old
      // map, a screen revoked since the last Step would still be reported.
      tracks_ = std::move(next);
      for (AlertBatch& b : takeDue(batches_, now, timing, quiet)) {
        // A screen disconnected since its event is no longer reported.
        std::erase_if(b.events,
                      [&](const AlertEvent& e) { return !tracks_.contains(e.screen_id); });
        if (b.events.empty()) continue;
        const QuietHours* q = quietHoursOf(*settings, b.building_id);
        const std::string hours = q != nullptr ? q->start + " to " + q->end : "";
        const AlertMessage m =
            composeAlert(b, buildingInfo(*state, b.building_id), now, origin_, timing, hours);
        // Each enabled channel gets its own entry for the same message, so one channel's failures
        // do not make the other send twice.
        for (const auto& [channel, on] : {std::pair{AlertChannel::kEmail, email_on},
                                          std::pair{AlertChannel::kWebhook, webhook_on}}) {
          if (!on) continue;
          // A value here means the outbox was full and a message was given up; the log is the only
          // place that tells of it.
          if (std::optional<std::string> dropped = outbox_.Add(channel, m, now)) {
            Log(std::string("Alert ") + channelName(channel) +
                " dropped, too many waiting: " + *dropped);
          }
        }
      }
    }
    // Taken under the lock but sent after it is released, so Reply and Test need not wait for a
    // slow mail server.
    jobs = outbox_.TakeDue(now);
  }

  for (AlertJob& job : jobs) {
    if (stop.stop_requested()) return;
    // The settings as they are now: a fixed password or address counts at
    // the next try, and a channel switched off sends nothing more.
    const std::shared_ptr<const AlertSettings> current = settings_->View();
    const bool on =
        job.channel == AlertChannel::kEmail ? current->email.enabled : current->webhook.enabled;
    // Skipped without Finish: no try is counted and the channel's last outcome stays as it was.
    if (!on) continue;
    const Result<std::string> sent = send(job.channel, job.message, *current, stop);
    // A send cut short by stop is not a failure of the peer, so it is neither recorded nor logged.
    if (!sent && sent.error().code() == ErrorCode::kCancelled) return;
    // Copied first because job is moved into Finish below.
    const AlertChannel channel = job.channel;
    DeliveryOutcome outcome;
    {
      std::lock_guard lock(mu_);
      outcome = outbox_.Finish(std::move(job), sent ? Status{} : Status{sent.error()},
                               sent ? *sent : sent.error().message(), clock.Now());
      (channel == AlertChannel::kEmail ? last_email_ : last_webhook_) = outcome;
    }
    std::string line = std::string("Alert ") + channelName(channel);
    if (outcome.ok) {
      line += " sent: " + outcome.subject;
    } else {
      line += " not sent (try " + std::to_string(outcome.attempts) + "): " + outcome.detail;
      // A set retry_at means another try is planned. If the time cannot be formatted, the line
      // goes out without it.
      if (outcome.retry_at) {
        const Result<std::string> when = FormatTime(*outcome.retry_at);
        if (when) line += " Trying again at " + *when + ".";
      }
    }
    Log(line);
  }
}

// Shared by Step and Test, which can run at the same time because they hold different mutexes, so
// the mail and HTTPS clients must bear concurrent calls. It takes settings as an argument because
// Test passes unsaved ones.
Result<std::string> Alerts::send(AlertChannel channel, const AlertMessage& m,
                                 const AlertSettings& settings, std::stop_token stop) {
  if (channel == AlertChannel::kEmail) {
    const EmailAlertSettings& e = settings.email;
    const SmtpServer server{.host = e.host,
                            .port = static_cast<int>(e.port),
                            .implicit_tls = e.security == "tls",
                            .username = e.username,
                            .password = e.password};
    // The host only completes the mail's identifier, so an origin that does not parse falls back
    // to localhost instead of failing the delivery.
    Result<Url> origin = ParseUrl(origin_);
    const std::string domain = origin && !origin->hostname.empty() ? origin->hostname : "localhost";
    // The text is composed anew at each try, so a retried mail carries a new time and a new random
    // token.
    const std::string text = composeMail(MailMessage{e.from, e.to, m.subject, m.text},
                                         options_.clock->Now(), token(16) + "@" + domain);
    if (Status s = mail_.Send(server, e.from, e.to, text, stop); !s) return s.error();
    std::string to;
    for (const std::string& a : e.to) to += (to.empty() ? "" : ", ") + a;
    return "Sent to " + to + ".";
  }
  HttpsRequest req;
  req.method = "POST";
  req.url = settings.webhook.url;
  req.headers = {{"Content-Type", "application/json"},
                 {"User-Agent", std::string(kProductName) + "/" + kVersion}};
  req.body = m.json;
  req.timeout = options_.send_timeout;
  Result<HttpsReply> reply = https_.Send(req, kMaxHookReply, stop);
  if (!reply) return reply.error();
  const std::string status = "HTTP " + std::to_string(reply->status);
  // Only 2xx counts as delivered: 204 passes, while 302 or 404 becomes an error and so a failed
  // try. A 500 with the body "no hook" reads "The webhook answered HTTP 500: no hook"; a blank
  // body ends the sentence after the number.
  if (reply->status < 200 || reply->status > 299) {
    std::string detail = "The webhook answered " + status;
    const std::string excerpt = replyExcerpt(reply->body);
    detail += excerpt.empty() ? "." : ": " + excerpt;
    return Error::Unavailable(std::move(detail));
  }
  return "Delivered (" + status + ").";
}

AlertsReply Alerts::Reply() const {
  AlertsReply r;
  // Read before mu_ is taken, as the settings file has a lock of its own.
  r.settings = viewOf(*settings_->View());
  r.email_available = options_.mail_supported;
  std::lock_guard lock(mu_);
  // E-mail comes first, then webhook; an entry is empty until that channel has an outcome since
  // the start.
  r.deliveries = {last_email_, last_webhook_};
  return r;
}

Status Alerts::Save(const AlertSettingsForm& form) {
  const std::shared_ptr<const State> state = store_.View();
  Status s = settings_->Update([&](AlertSettings& settings) -> Status {
    // The form is checked inside the update, against the very settings it replaces, and these are
    // assigned only once the check has passed.
    Result<AlertSettings> next = settingsFromForm(form, settings, *state, options_.mail_supported,
                                                  AlertFormCheck::forSave(form));
    if (!next) return next.error();
    settings = std::move(*next);
    return {};
  });
  if (s) Log("Alert settings saved.");
  return s;
}

Result<std::string> Alerts::Test(const AlertTestForm& form) {
  // try_to_lock refuses at once instead of making a second request wait out a delivery, which may
  // take the whole send timeout. The lock is held until the return.
  std::unique_lock running(test_mu_, std::try_to_lock);
  if (!running) return Error::Conflict("A test is being sent. Try again in a moment.");
  if (stop_.stop_requested()) return Error::Cancelled("The server is stopping.");
  AlertChannel channel;
  if (form.channel == "email") {
    channel = AlertChannel::kEmail;
  } else if (form.channel == "webhook") {
    channel = AlertChannel::kWebhook;
  } else {
    return Error::InvalidArgument("Choose the e-mail or the webhook channel to test.");
  }
  const std::shared_ptr<const State> state = store_.View();
  // The check is asked for the tested channel alone, so an unfinished form for the other one does
  // not block the test. The result stays local and is not saved.
  Result<AlertSettings> settings =
      settingsFromForm(form.settings, *settings_->View(), *state, options_.mail_supported,
                       {channel == AlertChannel::kEmail, channel == AlertChannel::kWebhook});
  if (!settings) return settings.error();
  const AlertMessage m = composeTest(options_.clock->Now(), origin_, channelName(channel));
  Result<std::string> sent = send(channel, m, *settings, stop_.get_token());
  if (!sent && sent.error().code() == ErrorCode::kCancelled) {
    return Error::Cancelled("The server is stopping.");
  }
  // A test is tried once and never retried, hence the fixed attempts and the empty retry_at. It
  // replaces the channel's last outcome, marked as a test.
  const DeliveryOutcome outcome{.at = options_.clock->Now(),
                                .ok = bool(sent),
                                .test = true,
                                .subject = m.subject,
                                .detail = sent ? *sent : sent.error().message(),
                                .attempts = 1,
                                .retry_at = std::nullopt};
  {
    std::lock_guard lock(mu_);
    (channel == AlertChannel::kEmail ? last_email_ : last_webhook_) = outcome;
  }
  Log(std::string("Alert test ") + channelName(channel) + (outcome.ok ? " sent: " : " not sent: ") +
      outcome.detail);
  return sent;
}

void alertLoop(std::stop_token stop, Alerts& alerts) {
  const AlertsOptions& options = alerts.options();
  while (!stop.stop_requested()) {
    alerts.Step(stop);
    // The wait starts after Step returns, so slow deliveries push the next evaluation back. A
    // false result ends the loop.
    if (!options.wait(stop, options.interval)) return;
  }
}

}  // namespace signage
