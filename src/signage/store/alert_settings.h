// AlertSettings: the owner's server-wide alert settings (when a screen counts
// as dark, the e-mail and webhook channels, quiet hours per building), held
// in alerts.json beside state.json in the data directory (a JsonFile).
//
// A server that never had alerts has no alerts.json, and that reads as the
// defaults, every channel off. The file holds the SMTP password in plain
// text, like the state holds its hashes: it is owner-only (0600) in the
// owner-only data directory, and the password leaves it only towards the
// mail server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "signage/base/result.h"
#include "signage/json/json_record.h"
#include "signage/platform/files.h"
#include "signage/store/json_file.h"

namespace signage {

struct EmailAlertSettings {
  bool enabled = false;
  std::string host;
  int64_t port = 587;
  std::string security = "starttls";  // "starttls" (smtp:// upgraded) or "tls" (smtps://)
  std::string username;               // "" for a server that takes mail without signing in
  std::string password;
  std::string from;
  std::vector<std::string> to;
  friend bool operator==(const EmailAlertSettings&, const EmailAlertSettings&) = default;
};

struct WebhookAlertSettings {
  bool enabled = false;
  std::string url;
  friend bool operator==(const WebhookAlertSettings&, const WebhookAlertSettings&) = default;
};

// Messages about a building's screens wait while its local time (in the
// building's published time zone) lies in [start, end); an end before the
// start runs across midnight. Times are "HH:MM".
struct QuietHours {
  std::string building_id;
  std::string start;
  std::string end;
  friend bool operator==(const QuietHours&, const QuietHours&) = default;
};

struct AlertSettings {
  int64_t dark_minutes = 15;
  EmailAlertSettings email;
  WebhookAlertSettings webhook;
  std::vector<QuietHours> quiet_hours;
  friend bool operator==(const AlertSettings&, const AlertSettings&) = default;
};

template <>
inline constexpr auto kJsonTable<EmailAlertSettings> = MakeJsonTable<EmailAlertSettings>(
    JsonField<&EmailAlertSettings::enabled>{"enabled"},
    JsonField<&EmailAlertSettings::host>{"host"}, JsonField<&EmailAlertSettings::port>{"port"},
    JsonField<&EmailAlertSettings::security>{"security"},
    JsonField<&EmailAlertSettings::username>{"username"},
    JsonField<&EmailAlertSettings::password>{"password"},
    JsonField<&EmailAlertSettings::from>{"from"}, JsonField<&EmailAlertSettings::to>{"to"});

template <>
inline constexpr auto kJsonTable<WebhookAlertSettings> =
    MakeJsonTable<WebhookAlertSettings>(JsonField<&WebhookAlertSettings::enabled>{"enabled"},
                                        JsonField<&WebhookAlertSettings::url>{"url"});

template <>
inline constexpr auto kJsonTable<QuietHours> = MakeJsonTable<QuietHours>(
    JsonField<&QuietHours::building_id>{"buildingId"}, JsonField<&QuietHours::start>{"start"},
    JsonField<&QuietHours::end>{"end"});

template <>
inline constexpr auto kJsonTable<AlertSettings> = MakeJsonTable<AlertSettings>(
    JsonField<&AlertSettings::dark_minutes>{"darkMinutes"},
    JsonField<&AlertSettings::email>{"email"}, JsonField<&AlertSettings::webhook>{"webhook"},
    JsonField<&AlertSettings::quiet_hours>{"quietHours"});

using AlertSettingsFile = JsonFile<AlertSettings>;

// Reads alerts.json in data_dir (JsonFile::Open; errors say "read alert
// settings (preserved on disk): <reason>").
Result<std::unique_ptr<AlertSettingsFile>> OpenAlertSettings(const std::filesystem::path& data_dir,
                                                             FileWriter* writer = nullptr);

}  // namespace signage
