// AlertSettings: the owner's server-wide alert settings (when a screen counts
// as dark, the e-mail and webhook channels, quiet hours per building), and
// AlertSettingsFile, which holds them in memory and mirrors them to
// alerts.json beside state.json in the data directory.
//
// The file is separate from the state so that state.json keeps its form: a
// server that never had alerts has no alerts.json, and that reads as the
// defaults, every channel off. Members missing from the file keep their
// defaults; unknown members are skipped, so an older or newer file reads.
// It holds the SMTP password in plain text, like the state holds its hashes:
// the file is owner-only (0600) in the owner-only data directory, and the
// password leaves it only towards the mail server.
//
// Thread safety: AlertSettingsFile's methods may be called from any thread;
// Updates run one at a time, and a View taken during one sees the settings
// from before it. The change passed to Update runs under the file's lock and
// must not call back into it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "signage/base/result.h"
#include "signage/json/json_record.h"
#include "signage/platform/files.h"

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

class AlertSettingsFile {
 public:
  using Change = std::function<Status(AlertSettings&)>;

  // Reads alerts.json in data_dir; a missing file gives the defaults and is
  // not created. Errors, the file left as it is: "read alert settings
  // (preserved on disk): <reason>" when it cannot be read or is not a JSON
  // object of the settings' form.
  static Result<std::unique_ptr<AlertSettingsFile>> Open(const std::filesystem::path& data_dir,
                                                         FileWriter* writer = nullptr);

  // The current settings. Never null; the pointee never changes.
  std::shared_ptr<const AlertSettings> View() const;

  // Runs change on a copy, writes the copy to alerts.json (owner-only,
  // atomicWrite's contract) and only then makes it current. A failing change
  // or write returns its error and leaves memory and file as they were.
  Status Update(const Change& change);

  const std::filesystem::path& path() const { return path_; }

 private:
  AlertSettingsFile(std::filesystem::path path, FileWriter& writer,
                    std::shared_ptr<const AlertSettings> settings);

  // Constant after construction.
  const std::filesystem::path path_;
  FileWriter& writer_;  // not owned

  std::mutex update_mu_;   // serialises Updates; held across the write
  mutable std::mutex mu_;  // guards settings_ only, so Views never wait for a write
  std::shared_ptr<const AlertSettings> settings_;  // protected by mu_
};

}  // namespace signage
