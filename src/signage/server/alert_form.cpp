/*
 * Turns the alert settings form into settings ready to be stored, and stored settings into the
 * view sent back. settingsFromForm trims and copies the fields, applies the size limits to every
 * form, and runs checkEmail or checkWebhook only when the caller's check asks for it. The first
 * problem found ends the work with a message for the owner, and nothing is saved here, so a
 * refused form leaves the saved settings as they were.
 */
#include "signage/server/alert_form.h"

#include <set>

#include "signage/base/text.h"
#include "signage/model/lookup.h"
#include "signage/net/mail_message.h"
#include "signage/net/smtp_client.h"
#include "signage/net/url.h"
#include "signage/platform/ip_address.h"
#include "signage/server/alert_rules.h"

namespace signage {
namespace {

// The messages in settingsFromForm spell out these limits as text, so a changed number has to be
// changed there too.
constexpr int64_t kMinDarkMinutes = 5;
constexpr int64_t kMaxDarkMinutes = 1440;
constexpr std::size_t kMaxHost = 253;
constexpr std::size_t kMaxCredential = 256;
constexpr std::size_t kMaxRecipients = 10;
constexpr std::size_t kMaxUrl = 2048;

Error invalid(std::string message) { return Error::InvalidArgument(std::move(message)); }

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// A host name of letters, digits, dots and hyphens, or an IP address.
bool isMailHost(std::string_view host) {
  if (host.empty() || host.size() > kMaxHost) return false;
  // A colon cannot occur in a host name, so such a host has to be an IPv6 address, as ::1. An IPv4
  // address has no colon and passes through the character test below.
  if (host.find(':') != std::string_view::npos) return parseIpAddress(host).has_value();
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-';
    if (!ok) return false;
  }
  // The empty host was refused above, so front() has a character to read.
  return host.front() != '-' && host.front() != '.';
}

// Expects fields already trimmed and free of blank recipients, as settingsFromForm leaves them.
Status checkEmail(EmailAlertSettings& e, bool mail_supported) {
  if (!mail_supported) return invalid(kMailNeedsLinux);
  if (e.host.empty()) return invalid("Enter the mail server's host name.");
  if (!isMailHost(e.host)) return invalid("The mail server's host name is not valid.");
  if (e.port < 1 || e.port > 65535) return invalid("Choose a mail server port from 1 to 65535.");
  if (e.security != "tls" && e.security != "starttls") {
    return invalid("Choose TLS or STARTTLS for the mail server.");
  }
  if (!isMailAddress(e.from)) return invalid("The sender address is not a valid e-mail address.");
  if (e.to.empty()) return invalid("Add at least one recipient address.");
  for (const std::string& a : e.to) {
    if (!isMailAddress(a)) return invalid("Not a valid e-mail address: " + a);
  }
  return {};
}

Status checkWebhook(const WebhookAlertSettings& w) {
  if (w.url.empty()) return invalid("Enter the webhook URL.");
  Result<Url> u = ParseUrl(w.url);
  // The scheme is limited to http and https here, so the next test has only to decide whether
  // plain http is allowed for this host.
  if (!u || u->host.empty() || (u->scheme != "https" && u->scheme != "http")) {
    return invalid("The webhook URL is not a valid URL.");
  }
  if (!httpsOrLoopback(*u)) {
    return invalid(
        "The webhook URL must use https (http only on this machine: localhost, 127.0.0.1 or ::1).");
  }
  return {};
}

}  // namespace

// The password is reduced to whether one is set, so its text does not go out with the view.
AlertSettingsView viewOf(const AlertSettings& s) {
  const EmailAlertSettings& e = s.email;
  return AlertSettingsView{.dark_minutes = s.dark_minutes,
                           .email = EmailAlertView{.enabled = e.enabled,
                                                   .host = e.host,
                                                   .port = e.port,
                                                   .security = e.security,
                                                   .username = e.username,
                                                   .password_set = !e.password.empty(),
                                                   .from = e.from,
                                                   .to = e.to},
                           .webhook = s.webhook,
                           .quiet_hours = s.quiet_hours};
}

Result<AlertSettings> settingsFromForm(const AlertSettingsForm& form, const AlertSettings& saved,
                                       const State& state, bool mail_supported,
                                       AlertFormCheck check) {
  AlertSettings s;
  if (form.dark_minutes < kMinDarkMinutes || form.dark_minutes > kMaxDarkMinutes) {
    return invalid("Choose a delay from 5 to 1440 minutes.");
  }
  s.dark_minutes = form.dark_minutes;

  const EmailAlertForm& f = form.email;
  EmailAlertSettings& e = s.email;
  e.enabled = f.enabled;
  e.host = trimmed(f.host);
  // An IPv6 address may be typed in URL form: [::1] is kept as ::1, the form isMailHost can parse.
  // A bare [] is left alone and fails the character test there.
  if (e.host.size() > 2 && e.host.front() == '[' && e.host.back() == ']') {
    e.host = e.host.substr(1, e.host.size() - 2);
  }
  e.port = f.port;
  e.security = f.security;
  e.username = trimmed(f.username);
  // A typed password wins, even with clear_password set; otherwise clear_password empties it, and
  // with neither the saved one stays. As the view never shows the password, an empty field has to
  // mean unchanged.
  e.password = !f.password.empty() ? f.password : f.clear_password ? "" : saved.email.password;
  e.from = trimmed(f.from);
  for (const std::string& a : f.to) {
    std::string t = trimmed(a);
    // Blank rows are dropped before counting, so twelve rows with three blank ones make nine
    // recipients and pass the limit of ten.
    if (!t.empty()) e.to.push_back(std::move(t));
  }
  // These limits hold even when check.email is off, so an unfinished form can be accepted but not
  // one of unbounded size.
  if (e.host.size() > kMaxHost) return invalid("The mail server's host name is not valid.");
  if (e.username.size() > kMaxCredential || e.password.size() > kMaxCredential) {
    return invalid("The user name or password is too long (256 bytes at most).");
  }
  if (e.from.size() > 254) return invalid("The sender address is not a valid e-mail address.");
  if (e.to.size() > kMaxRecipients) return invalid("Use at most 10 recipient addresses.");
  for (const std::string& a : e.to) {
    // Only the first 60 bytes are quoted, as an entry refused here may be very long.
    if (a.size() > 254) return invalid("Not a valid e-mail address: " + a.substr(0, 60) + "...");
  }
  if (check.email) {
    if (Status st = checkEmail(e, mail_supported); !st) return st.error();
  }

  s.webhook.enabled = form.webhook.enabled;
  s.webhook.url = trimmed(form.webhook.url);
  if (s.webhook.url.size() > kMaxUrl) return invalid("The webhook URL is too long.");
  if (check.webhook) {
    if (Status st = checkWebhook(s.webhook); !st) return st.error();
  }

  std::set<std::string> seen;
  for (const QuietHours& q : form.quiet_hours) {
    if (findBuilding(state, q.building_id) == nullptr) return invalid("Building not found.");
    // insert reports false in second when the building was already there, so a repeated building
    // is refused rather than overwriting the earlier period.
    if (!seen.insert(q.building_id).second) return invalid("One quiet-hours period per building.");
    if (!parseClock(q.start) || !parseClock(q.end)) {
      return invalid("Quiet hours take times as HH:MM, from 00:00 to 23:59.");
    }
    // Only equal times are refused: 22:00 to 06:00 passes, so whoever reads the periods must
    // expect an end earlier than the start.
    if (q.start == q.end) return invalid("Quiet hours need different start and end times.");
    s.quiet_hours.push_back(q);
  }
  return s;
}

}  // namespace signage
