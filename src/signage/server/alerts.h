// Alerts: the central server's alert engine. It watches the screens through
// the store (which screens exist, paired and not revoked, in which building)
// and the status table (when each was last heard from and the page's last
// heartbeat), turns outages and returns into events by the rules of
// alert_rules.h, gathers them per building, holds them through the
// building's quiet hours, and delivers the messages by e-mail (SmtpClient)
// and webhook (HttpsClient) through its outbox with retries. It also owns
// the alert settings (alerts.json) and answers the console's alert routes.
//
// Step is one evaluation and the deliveries then due; it never sleeps.
// alertLoop runs Step every interval on a background thread of its own, so
// no delivery ever runs on a request's path. "Send a test" (Test) is the one
// delivery a request makes: it answers with the outcome.
//
// The engine reads the status table only, so anything that writes a
// screen's lastSeen there (the sync, a held wait) counts as hearing from it.
// While both channels are off it keeps no memory, so switching alerts on
// reports every screen that is out at that moment.
//
// Thread safety: every method may be called from any thread. Steps run one
// at a time (step_mu_, held across their deliveries and taken by nothing
// else); mu_ guards the engine's memory and is never held while another
// part's lock is taken or while anything is sent. Tests run one at a time
// (test_mu_); a second one meanwhile is refused.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "signage/base/result.h"
#include "signage/base/time.h"
#include "signage/base/wait.h"
#include "signage/http/request.h"
#include "signage/http/response.h"
#include "signage/net/https_client.h"
#include "signage/net/smtp_client.h"
#include "signage/platform/files.h"
#include "signage/server/alert_form.h"
#include "signage/server/alert_outbox.h"
#include "signage/server/alert_rules.h"
#include "signage/server/live_table.h"
#include "signage/store/alert_settings.h"
#include "signage/store/store.h"

namespace signage {

struct AlertsOptions {
  const Clock* clock = nullptr;  // not owned; null: the system's (the Server passes its own)
  AlertTiming timing;            // its dark delay comes from the settings
  OutboxOptions outbox;
  SmtpClient* mail = nullptr;    // not owned; null: the platform's (newSmtpClient)
  HttpsClient* https = nullptr;  // not owned; null: the platform's (newHttpsClient)
  bool mail_supported = mailSupported();
  FileWriter* writer = nullptr;                   // alerts.json's writes; null: the disk
  std::chrono::milliseconds send_timeout{20000};  // one delivery
  std::chrono::milliseconds interval{30000};      // between evaluations
  Waiter wait = waitFor;                          // the loop's waits
};

class Alerts {
 public:
  // Watches store and status, which outlive the engine, with the settings
  // of settings and the clock's now as the start. origin is the server's
  // public URL, named in the messages.
  Alerts(std::unique_ptr<AlertSettingsFile> settings, const Store& store, const StatusTable& status,
         std::string origin, AlertsOptions options);

  // Reads alerts.json in data_dir (OpenAlertSettings's errors) and
  // starts watching store and status, which outlive the engine, with the
  // clock's now as the start. origin is the server's public URL.
  static Result<std::unique_ptr<Alerts>> Open(const std::filesystem::path& data_dir,
                                              const Store& store, const StatusTable& status,
                                              std::string origin, AlertsOptions options = {});

  // One evaluation at the clock's now, then every delivery due, each with no
  // lock held. stop aborts a delivery in flight (it is tried again later).
  void Step(std::stop_token stop);

  // The settings (no password), whether e-mail can be sent here, and the
  // last delivery over each channel.
  AlertsReply Reply() const;

  // Checks form against the saved settings and the store's buildings and
  // saves the result. Errors: kInvalidArgument with the owner's message
  // (settingsFromForm), else the write's error; nothing changes on either.
  Status Save(const AlertSettingsForm& form);

  // Sends the test message over channel ("email" or "webhook") with the
  // settings that form makes, saved or not, and records the outcome. On
  // success, what was done ("Sent to ann@example.org."). Errors:
  // kInvalidArgument for an unknown channel or a form the check refuses;
  // kConflict while another test runs; kUnavailable with the peer's refusal
  // or the transport's failure; kCancelled after Stop.
  Result<std::string> Test(const AlertTestForm& form);

  // Cancels a test in flight and refuses later ones, for the server's stop.
  void Stop() { stop_.request_stop(); }

  const AlertsOptions& options() const { return options_; }

 private:
  // Sends one message over channel with settings; the detail to show.
  Result<std::string> send(AlertChannel channel, const AlertMessage& m,
                           const AlertSettings& settings, std::stop_token stop);

  // Constant after construction.
  const std::unique_ptr<AlertSettingsFile> settings_;  // locks itself
  const Store& store_;                                 // locks itself
  const StatusTable& status_;                          // locks itself
  const std::string origin_;
  AlertsOptions options_;
  std::unique_ptr<SmtpClient> own_mail_;
  std::unique_ptr<HttpsClient> own_https_;
  SmtpClient& mail_;
  HttpsClient& https_;
  const Time started_;
  std::stop_source stop_;

  std::mutex step_mu_;  // one Step at a time
  std::mutex test_mu_;  // one Test at a time

  mutable std::mutex mu_;
  // Protected by mu_.
  std::map<std::string, ScreenTrack> tracks_;  // by device id
  std::map<std::string, AlertBatch> batches_;  // by building id
  AlertOutbox outbox_;
  std::optional<DeliveryOutcome> last_email_;
  std::optional<DeliveryOutcome> last_webhook_;
};

// The console's alert routes (alert_handlers.cpp), behind the owner's
// session and CSRF checks of the route table.
// GET /api/alerts: the AlertsReply.
http::Response getAlerts(const http::Request& req, const Alerts& alerts);
// POST /api/alerts: saves an AlertSettingsForm and answers with the new
// AlertsReply; 400 with the owner's message for a refused form, 409 when the
// file could not be written.
http::Response saveAlerts(const http::Request& req, Alerts& alerts);
// POST /api/alerts/test: sends a test over an AlertTestForm's channel and
// answers {"sent": what was done}; 400 for a refused form, 409 while another
// test runs, 502 with the peer's refusal or the failure, 503 while stopping.
http::Response testAlert(const http::Request& req, Alerts& alerts);

// The alert task: a Step at once, then one every options().interval, until
// stop fires. Returns promptly once it does.
void alertLoop(std::stop_token stop, Alerts& alerts);

}  // namespace signage
