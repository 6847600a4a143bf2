// The alert settings as the console sends and sees them: the form posted to
// save or test them, the view sent back (the settings less the SMTP
// password, which is only said to be set), and the check that turns a form
// into settings with a message for the owner on every refusal.
//
// Stateless; every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "signage/base/result.h"
#include "signage/json/json_record.h"
#include "signage/model/model.h"
#include "signage/server/alert_outbox.h"
#include "signage/store/alert_settings.h"

namespace signage {

struct EmailAlertForm {
  bool enabled = false;
  std::string host;
  int64_t port = 587;
  std::string security = "starttls";
  std::string username;
  std::string password;         // "" keeps the saved one
  bool clear_password = false;  // removes the saved one (when password is "")
  std::string from;
  std::vector<std::string> to;
};

struct AlertSettingsForm {
  int64_t dark_minutes = 15;
  EmailAlertForm email;
  WebhookAlertSettings webhook;
  std::vector<QuietHours> quiet_hours;
};

// POST /api/alerts/test: the channel ("email" or "webhook") and the form as
// it stands, saved or not.
struct AlertTestForm {
  std::string channel;
  AlertSettingsForm settings;
};

struct EmailAlertView {
  bool enabled = false;
  std::string host;
  int64_t port = 587;
  std::string security;
  std::string username;
  bool password_set = false;
  std::string from;
  std::vector<std::string> to;
};

struct AlertSettingsView {
  int64_t dark_minutes = 15;
  EmailAlertView email;
  WebhookAlertSettings webhook;
  std::vector<QuietHours> quiet_hours;
};

struct AlertDeliveries {
  std::optional<DeliveryOutcome> email;
  std::optional<DeliveryOutcome> webhook;
};

// GET /api/alerts and the reply of a save.
struct AlertsReply {
  AlertSettingsView settings;
  bool email_available = true;  // false where e-mail cannot be sent (Windows)
  AlertDeliveries deliveries;   // the last delivery over each channel since the start
};

// The settings with the password left out.
AlertSettingsView viewOf(const AlertSettings& s);

// Which channels a check holds to their rules: a save checks those that are
// switched on (forSave), a test only the one it tests, on or off.
struct AlertFormCheck {
  bool email = false;
  bool webhook = false;
  static AlertFormCheck forSave(const AlertSettingsForm& f) {
    return {f.email.enabled, f.webhook.enabled};
  }
};

// The settings that form makes over saved (whose password it keeps unless
// it sets or clears it), for the buildings of state. Texts are trimmed and
// empty recipients dropped. Fails with kInvalidArgument and the message to
// show, e.g. "Not a valid e-mail address: ann@", "The webhook URL must use
// https (http only on this machine: localhost, 127.0.0.1 or ::1).", or
// kMailNeedsLinux for e-mail where mail_supported is false.
Result<AlertSettings> settingsFromForm(const AlertSettingsForm& form, const AlertSettings& saved,
                                       const State& state, bool mail_supported,
                                       AlertFormCheck check);

template <>
inline constexpr auto kJsonTable<EmailAlertForm> = MakeJsonTable<EmailAlertForm>(
    JsonField<&EmailAlertForm::enabled>{"enabled"}, JsonField<&EmailAlertForm::host>{"host"},
    JsonField<&EmailAlertForm::port>{"port"}, JsonField<&EmailAlertForm::security>{"security"},
    JsonField<&EmailAlertForm::username>{"username"},
    JsonField<&EmailAlertForm::password>{"password"},
    JsonField<&EmailAlertForm::clear_password>{"clearPassword"},
    JsonField<&EmailAlertForm::from>{"from"}, JsonField<&EmailAlertForm::to>{"to"});
template <>
inline constexpr auto kJsonTable<AlertSettingsForm> =
    MakeJsonTable<AlertSettingsForm>(JsonField<&AlertSettingsForm::dark_minutes>{"darkMinutes"},
                                     JsonField<&AlertSettingsForm::email>{"email"},
                                     JsonField<&AlertSettingsForm::webhook>{"webhook"},
                                     JsonField<&AlertSettingsForm::quiet_hours>{"quietHours"});
template <>
inline constexpr auto kJsonTable<AlertTestForm> = MakeJsonTable<AlertTestForm>(
    JsonField<&AlertTestForm::channel>{"channel"}, JsonField<&AlertTestForm::settings>{"settings"});
template <>
inline constexpr auto kJsonTable<EmailAlertView> = MakeJsonTable<EmailAlertView>(
    JsonField<&EmailAlertView::enabled>{"enabled"}, JsonField<&EmailAlertView::host>{"host"},
    JsonField<&EmailAlertView::port>{"port"}, JsonField<&EmailAlertView::security>{"security"},
    JsonField<&EmailAlertView::username>{"username"},
    JsonField<&EmailAlertView::password_set>{"passwordSet"},
    JsonField<&EmailAlertView::from>{"from"}, JsonField<&EmailAlertView::to>{"to"});
template <>
inline constexpr auto kJsonTable<AlertSettingsView> =
    MakeJsonTable<AlertSettingsView>(JsonField<&AlertSettingsView::dark_minutes>{"darkMinutes"},
                                     JsonField<&AlertSettingsView::email>{"email"},
                                     JsonField<&AlertSettingsView::webhook>{"webhook"},
                                     JsonField<&AlertSettingsView::quiet_hours>{"quietHours"});
template <>
inline constexpr auto kJsonTable<DeliveryOutcome> = MakeJsonTable<DeliveryOutcome>(
    JsonField<&DeliveryOutcome::at>{"at"}, JsonField<&DeliveryOutcome::ok>{"ok"},
    JsonField<&DeliveryOutcome::test>{"test"}, JsonField<&DeliveryOutcome::subject>{"subject"},
    JsonField<&DeliveryOutcome::detail>{"detail"},
    JsonField<&DeliveryOutcome::attempts>{"attempts"},
    JsonField<&DeliveryOutcome::retry_at>{"retryAt"});
template <>
inline constexpr auto kJsonTable<AlertDeliveries> = MakeJsonTable<AlertDeliveries>(
    JsonField<&AlertDeliveries::email>{"email"}, JsonField<&AlertDeliveries::webhook>{"webhook"});
template <>
inline constexpr auto kJsonTable<AlertsReply> =
    MakeJsonTable<AlertsReply>(JsonField<&AlertsReply::settings>{"settings"},
                               JsonField<&AlertsReply::email_available>{"emailAvailable"},
                               JsonField<&AlertsReply::deliveries>{"deliveries"});

}  // namespace signage
