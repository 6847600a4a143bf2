// The alert engine inside the server, with a fake mail client and a scripted
// webhook client and the server's fake clock: dark and back over both
// channels, one message per building, screens that never alert, alerts
// switched on while screens are out, quiet hours, retries with back-off,
// the owner's alert routes (session, CSRF, no password in any reply, the
// state file untouched) and the loop. The outbox's schedule on its own.
#include "signage/server/alerts.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "tests/scripted_https_client.h"
#include "tests/server_harness.h"

namespace signage {
namespace {

namespace json = boost::json;
using std::chrono::minutes;
using std::chrono::seconds;

// Used both as the URL in the form and as the key under which the scripted client's answer is set,
// so the two must stay the same text.
constexpr char kHook[] = "https://hooks.example.org/a";
constexpr char kPassword[] = "s3cret-pass-9";

// Records what it is asked to send; fails with the scripted errors first.
class FakeSmtp final : public SmtpClient {
 public:
  struct Sent {
    SmtpServer server;
    std::string from;
    std::vector<std::string> to;
    std::string message;
  };
  // Records the call first and only then decides whether to fail, so sent() counts tries, failed
  // ones included. With no scripted error left the call succeeds.
  Status Send(const SmtpServer& server, const std::string& from, const std::vector<std::string>& to,
              std::string_view message, std::stop_token) override {
    std::lock_guard lock(mu_);
    sent_.push_back({server, from, to, std::string(message)});
    if (failures_.empty()) return {};
    Error e = failures_.front();
    failures_.pop_front();
    return e;
  }
  // Errors are used up in the order they were added, one for each later Send.
  void FailNext(Error e) {
    std::lock_guard lock(mu_);
    failures_.push_back(std::move(e));
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // The Subject lines sent, in order.
  std::vector<std::string> subjects() const {
    std::vector<std::string> out;
    // subjects() takes no lock of its own: sent() locks mu_ and returns a copy, and a std::mutex
    // must not be locked twice by one thread.
    for (const Sent& s : sent()) {
      // The match covers 11 characters, the line break and the word Subject with its colon and
      // space, so the text starts at at + 11. The search for its end starts at at + 2 to step over
      // the line break the match begins with. The message needs a header line before the Subject
      // for this to match.
      const std::size_t at = s.message.find("\r\nSubject: ");
      out.push_back(s.message.substr(at + 11, s.message.find("\r\n", at + 2) - at - 11));
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
  std::deque<Error> failures_;
};

// The body of a save. quiet is pasted in as a JSON array and password between quotes without
// escaping, so neither may break the JSON around it. An empty password stands for keeping the
// saved one.
std::string form(bool email, bool webhook, std::string quiet = "[]",
                 std::string password = kPassword) {
  return std::string(R"({"darkMinutes":15,"email":{"enabled":)") + (email ? "true" : "false") +
         R"(,"host":"smtp.example.org","port":465,"security":"tls","username":"lobby","password":")" +
         password +
         R"(","clearPassword":false,"from":"lobby@example.org","to":["ann@example.org"]},)"
         R"("webhook":{"enabled":)" +
         (webhook ? "true" : "false") + R"(,"url":")" + kHook + R"("},"quietHours":)" + quiet + "}";
}

// A signed-in server whose alert engine talks to smtp and hooks and whose clock a test moves by
// hand. Tests drive the engine themselves: Save settings, Pair and Sync screens, then Step to
// advance the clock and run the engine once.
class AlertsTest : public testing::Test {
 protected:
  // options() runs here, before the constructor's body, and may only point to members declared
  // ahead of h.
  AlertsTest() : h("http://127.0.0.1:9870", std::nullopt, nullptr, options()) {}

  AlertsOptions options() {
    AlertsOptions o;
    o.mail = &smtp;
    o.https = &hooks;
    o.mail_supported = true;
    // Looks up the member wait at each call, so a test can replace it after the server was built.
    o.wait = [this](std::stop_token stop, std::chrono::milliseconds d) { return wait(stop, d); };
    return o;
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(h.SignIn());
    const json::value state = ServerHarness::Json(h.Get("/api/state"));
    building = std::string(state.at("buildings").at(0).at("id").as_string());
    building_name = std::string(state.at("buildings").at(0).at("name").as_string());
  }

  void Save(const std::string& body) {
    http::Response r = h.Post("/api/alerts", body);
    ASSERT_EQ(r.status, 200) << r.body;
  }

  std::string Pair(const std::string& name) { return h.PairScreen(building, name); }
  void Sync(const std::string& token) {
    const http::Response r = h.SyncScreen(token);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // The clock moves first, so the engine sees the new time. Whatever is due is sent before Step
  // returns, which lets tests check smtp right after it.
  void Step(std::chrono::seconds after = seconds(0)) {
    h.clock.Advance(after);
    h.server->alerts().Step({});
  }
  std::vector<json::value> hookBodies() const {
    std::vector<json::value> out;
    for (const test::SentRequest& s : hooks.sent()) out.push_back(json::parse(s.request.body));
    return out;
  }

  // Declared before h: the server gets pointers to both clients when h is built, and as members
  // are destroyed in reverse order it is gone before they are.
  FakeSmtp smtp;
  test::ScriptedHttpsClient hooks;
  Waiter wait = [](std::stop_token, std::chrono::milliseconds) { return false; };
  ServerHarness h;
  std::string building;
  std::string building_name;
};

// Dark needs more than 15 minutes of silence, and a message goes out 3 minutes after the first
// event of its batch. Times below are minutes and seconds since the start.
TEST_F(AlertsTest, DarkScreensOfABuildingMakeOneMessageAndBackAnother) {
  Save(form(true, true));
  hooks.Set(kHook, {});
  const std::string east = Pair("Lobby east");
  const std::string west = Pair("Lobby west");
  Sync(east);
  Sync(west);
  Step();
  Step(minutes(14));
  Sync(east);                      // east checks in until 14 min, west went quiet at 0
  Step(minutes(1) + seconds(30));  // 15:30, west is dark
  Step(minutes(2));                // 17:30, within its grouping window
  EXPECT_TRUE(smtp.sent().empty());
  Step(minutes(1));  // 18:30
  ASSERT_EQ(smtp.subjects(),
            std::vector<std::string>{"[Directory] " + building_name + ": 1 screen dark"});
  Step(minutes(11) + seconds(30));  // 30:00, east is dark: a message of its own
  // 33:00 sends east's message. West's return is noticed after that, at 33:30, and so opens a new
  // batch, due at 36:30.
  Step(minutes(3));
  Sync(west);
  Step(seconds(30));  // 33:30, west is back
  Step(minutes(3));
  const std::vector<std::string> subjects = smtp.subjects();
  ASSERT_EQ(subjects.size(), 3u);
  EXPECT_EQ(subjects[1], "[Directory] " + building_name + ": 1 screen dark");
  EXPECT_EQ(subjects[2], "[Directory] " + building_name + ": 1 screen back");

  const FakeSmtp::Sent first = smtp.sent()[0];
  EXPECT_EQ(first.server.host, "smtp.example.org");
  EXPECT_EQ(first.server.port, 465);
  EXPECT_TRUE(first.server.implicit_tls);
  EXPECT_EQ(first.server.username, "lobby");
  EXPECT_EQ(first.server.password, kPassword);
  EXPECT_EQ(first.from, "lobby@example.org");
  EXPECT_EQ(first.to, std::vector<std::string>{"ann@example.org"});
  // 2025-01-01 00:00Z is 18:00 the day before in the seed's Chicago.
  EXPECT_NE(first.message.find("- Lobby west is dark: not heard from since 18:00 (18 min)."),
            std::string::npos)
      << first.message;
  EXPECT_NE(
      smtp.sent()[2].message.find("- Lobby west is back after 33 min (dark from 18:00 to 18:33)."),
      std::string::npos)
      << smtp.sent()[2].message;

  const std::vector<json::value> bodies = hookBodies();
  ASSERT_EQ(bodies.size(), 3u);
  const json::object& o = bodies[0].as_object();
  EXPECT_EQ(o.at("kind").as_string(), "screens");
  EXPECT_EQ(o.at("subject").as_string(), subjects[0]);
  EXPECT_EQ(o.at("building").at("id").as_string(), building);
  EXPECT_EQ(o.at("building").at("timezone").as_string(), "America/Chicago");
  EXPECT_EQ(o.at("screens").at(0).at("name").as_string(), "Lobby west");
  EXPECT_EQ(o.at("screens").at(0).at("state").as_string(), "dark");
  EXPECT_EQ(o.at("screens").at(0).at("since").as_string(), "2025-01-01T00:00:00Z");
  EXPECT_TRUE(o.at("screens").at(0).at("backAt").is_null());
  EXPECT_EQ(bodies[2].at("screens").at(0).at("state").as_string(), "back");
  // The time of the step that noticed the return, 30 seconds after the check-in at 33:00.
  EXPECT_EQ(bodies[2].at("screens").at(0).at("backAt").as_string(), "2025-01-01T00:33:30Z");
  EXPECT_EQ(hooks.sent()[0].request.method, "POST");
  EXPECT_EQ(hooks.sent()[0].request.headers.at(0).second, "application/json");
}

TEST_F(AlertsTest, ScreensOfOneBuildingGoingDarkTogetherShareAMessage) {
  Save(form(true, false));
  const std::string a = Pair("Lobby east"), b = Pair("Lobby west"), c = Pair("Garage");
  Sync(a);
  Step(minutes(1));
  Sync(b);
  Step(minutes(1));
  Sync(c);
  Step(minutes(15));  // a is dark at 17, b, c within the next two minutes
  // c was silent for exactly 15 minutes at the step before, which is not yet dark. It joins here
  // at 18 minutes, within the 3 minutes opened at 17, and the batch goes out at 20.
  Step(minutes(1));
  Step(minutes(1));
  Step(minutes(1));
  ASSERT_EQ(smtp.subjects(),
            std::vector<std::string>{"[Directory] " + building_name + ": 3 screens dark"});
  const std::string text = smtp.sent()[0].message;
  for (const char* name : {"Lobby east", "Lobby west", "Garage"}) {
    EXPECT_NE(text.find(std::string("- ") + name + " is dark"), std::string::npos) << name;
  }
}

TEST_F(AlertsTest, RevokedAndNeverPairedScreensNeverAlert) {
  Save(form(true, false));
  const std::string revoked = Pair("Old lobby");
  Sync(revoked);
  const json::value state = ServerHarness::Json(h.Get("/api/state"));
  const std::string revoked_id(state.at("devices").at(0).at("id").as_string());
  ASSERT_EQ(h.Post("/api/devices/" + revoked_id + "/revoke", "{}").status, 200);
  ASSERT_EQ(h.Post("/api/devices", R"({"buildingId":")" + building + R"(","name":"Never paired"})")
                .status,
            201);
  for (int i = 0; i < 8; ++i) Step(minutes(10));
  EXPECT_TRUE(smtp.sent().empty());
  // Nor does one disconnected between going dark and its message.
  const std::string late = Pair("Late lobby");
  Sync(late);
  // 15:30 of silence: dark, with its message still waiting for the 3 minutes to pass. So a batch
  // has to be checked again for disconnected screens when it is due.
  Step(seconds(930));
  const json::value now = ServerHarness::Json(h.Get("/api/state"));
  const std::string late_id(now.at("devices").at(2).at("id").as_string());
  ASSERT_EQ(h.Post("/api/devices/" + late_id + "/revoke", "{}").status, 200);
  Step(minutes(3));
  EXPECT_TRUE(smtp.sent().empty());
}

TEST_F(AlertsTest, SwitchingAlertsOnReportsScreensAlreadyOut) {
  const std::string token = Pair("Lobby");
  Sync(token);
  Step(minutes(30));
  Step(minutes(30));
  EXPECT_TRUE(smtp.sent().empty());  // off: nothing, and nothing remembered
  Save(form(true, false));
  // The first step with alerts on finds the screen out and opens the batch, the next sends it. Had
  // the steps before the save marked the screen as reported, nothing would come here.
  Step(seconds(30));
  Step(minutes(3));
  EXPECT_EQ(smtp.subjects(),
            std::vector<std::string>{"[Directory] " + building_name + ": 1 screen dark"});
}

TEST_F(AlertsTest, QuietHoursHoldMessagesForOneSummary) {
  // 00:00Z is 18:00 in Chicago: quiet from 18:00 to 19:00.
  Save(
      form(true, false, R"([{"buildingId":")" + building + R"(","start":"18:00","end":"19:00"}])"));
  const std::string token = Pair("Lobby");
  Sync(token);
  Step(minutes(16));
  Step(minutes(10));
  Sync(token);
  Step(seconds(30));  // back
  // The check-ins keep the screen from going dark again before the quiet hours end; the last is at
  // 18:56:30, 4 minutes before the final step.
  for (int i = 0; i < 6; ++i) {
    Step(minutes(5));  // until 18:56:30, still quiet
    Sync(token);
  }
  EXPECT_TRUE(smtp.sent().empty());
  Step(minutes(4));  // 19:00:30
  // The outage began and ended within the quiet hours, so the summary counts the screen once, as
  // back, and not once for each event.
  ASSERT_EQ(smtp.subjects(), std::vector<std::string>{"[Directory] " + building_name +
                                                      ": 1 screen back (quiet-hours summary)"});
  const std::string text = smtp.sent()[0].message;
  EXPECT_NE(text.find("Held during the quiet hours (18:00 to 19:00) and sent together now."),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("- Lobby is back after 26 min (dark from 18:00 to 18:26)."),
            std::string::npos)
      << text;
}

TEST_F(AlertsTest, AFailedDeliveryIsTriedAgainWithBackOff) {
  test::LogCapture log;
  Save(form(true, false));
  // Two failures, then success: the tries fall 18.5, 19.5 and 21.5 minutes after the start.
  smtp.FailNext(Error::Unavailable("The mail server refused the user name or password."));
  smtp.FailNext(Error::Unavailable("Couldn't connect to server."));
  const std::string token = Pair("Lobby");
  Sync(token);
  Step(seconds(930));  // dark
  Step(minutes(3));    // due: the first try fails
  ASSERT_EQ(smtp.sent().size(), 1u);
  json::value reply = ServerHarness::Json(h.Get("/api/alerts"));
  // Refers into reply, so it must not be used once reply is assigned again further down.
  const json::object& failed = reply.at("deliveries").at("email").as_object();
  EXPECT_FALSE(failed.at("ok").as_bool());
  EXPECT_EQ(failed.at("attempts").as_int64(), 1);
  EXPECT_EQ(failed.at("detail").as_string(), "The mail server refused the user name or password.");
  // The clock has not moved since the step, so this is the time of the failed try.
  const Time first_try = h.clock.Now();
  EXPECT_EQ(failed.at("retryAt").as_string(), *FormatTime(first_try.Add(minutes(1))));

  Step(seconds(30));
  EXPECT_EQ(smtp.sent().size(), 1u);  // not yet
  Step(seconds(30));                  // +1 min: the second try fails, next in 2
  EXPECT_EQ(smtp.sent().size(), 2u);
  Step(minutes(1) + seconds(30));
  EXPECT_EQ(smtp.sent().size(), 2u);
  Step(seconds(30));  // +2 min
  ASSERT_EQ(smtp.sent().size(), 3u);
  reply = ServerHarness::Json(h.Get("/api/alerts"));
  const json::object& ok = reply.at("deliveries").at("email").as_object();
  EXPECT_TRUE(ok.at("ok").as_bool());
  EXPECT_EQ(ok.at("attempts").as_int64(), 3);
  EXPECT_EQ(ok.at("detail").as_string(), "Sent to ann@example.org.");
  EXPECT_TRUE(ok.at("retryAt").is_null());
  for (const std::string& line : log.lines())
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
}

TEST_F(AlertsTest, TheRoutesAreTheOwnersAndNeverShowThePassword) {
  const std::string state_before = *readFile(h.data() / "state.json");
  // Off until saved; no file yet.
  json::value reply = ServerHarness::Json(h.Get("/api/alerts"));
  EXPECT_FALSE(reply.at("settings").at("email").at("enabled").as_bool());
  EXPECT_FALSE(reply.at("settings").at("email").at("passwordSet").as_bool());
  EXPECT_FALSE(std::filesystem::exists(h.data() / "alerts.json"));

  http::Response saved = h.Post("/api/alerts", form(true, true));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body.find(kPassword), std::string::npos);
  EXPECT_TRUE(ServerHarness::Json(saved).at("settings").at("email").at("passwordSet").as_bool());
  EXPECT_EQ(ServerHarness::Json(saved).at("settings").at("email").as_object().count("password"),
            0u);
  EXPECT_EQ(h.Get("/api/alerts").body.find(kPassword), std::string::npos);
  EXPECT_EQ(h.Get("/api/state").body.find(kPassword), std::string::npos);
  EXPECT_EQ(*readFile(h.data() / "state.json"), state_before);
  const std::string file = *readFile(h.data() / "alerts.json");
  // The password did reach the file, so the searches above looked for something that was really
  // saved.
  EXPECT_NE(file.find(kPassword), std::string::npos);

  // A refused form changes nothing; an empty password keeps the saved one.
  http::Response bad = h.Post(
      "/api/alerts", form(true, true).replace(form(true, true).find("https://"), 8, "http://"));
  // The body differs from the accepted one in the webhook's scheme alone, https made http, so no
  // other rule can answer.
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(
      ServerHarness::Error(bad),
      "The webhook URL must use https (http only on this machine: localhost, 127.0.0.1 or ::1).");
  EXPECT_EQ(*readFile(h.data() / "alerts.json"), file);
  ASSERT_EQ(h.Post("/api/alerts", form(true, true, "[]", "")).status, 200);
  // The same bytes again: the empty password field left the saved password in place.
  EXPECT_EQ(*readFile(h.data() / "alerts.json"), file);

  // The session and, for writes, the CSRF token.
  http::Request no_csrf = h.Make("POST", "/api/alerts", form(false, false));
  no_csrf.headers.Set("X-CSRF-Token", "wrong");
  EXPECT_EQ(h.Do(no_csrf).status, 403);
  http::Request test_no_csrf = h.Make("POST", "/api/alerts/test", R"({"channel":"email"})");
  test_no_csrf.headers.Set("X-CSRF-Token", "wrong");
  EXPECT_EQ(h.Do(test_no_csrf).status, 403);
  h.session_id.clear();
  h.csrf.clear();
  EXPECT_EQ(h.Get("/api/alerts").status, 401);
  EXPECT_EQ(h.Post("/api/alerts", form(false, false)).status, 401);
  EXPECT_TRUE(smtp.sent().empty());
}

TEST_F(AlertsTest, TestSendsWithTheFormAsTypedAndRecordsTheOutcome) {
  hooks.Set(
      kHook,
      {.reply = HttpsReply{
           .status = 403, .location = "", .body = "invalid token\n", .body_truncated = false}});
  // Both channels are switched off in the form and nothing was ever saved, yet the test sends,
  // with the password from the form.
  http::Response sent =
      h.Post("/api/alerts/test", R"({"channel":"email","settings":)" + form(false, false) + "}");
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(ServerHarness::Json(sent).at("sent").as_string(), "Sent to ann@example.org.");
  ASSERT_EQ(smtp.subjects(), std::vector<std::string>{"[Directory] Test message"});
  EXPECT_EQ(smtp.sent()[0].server.password, kPassword);

  http::Response refused =
      h.Post("/api/alerts/test", R"({"channel":"webhook","settings":)" + form(false, false) + "}");
  // 502 stands for a failure on the far side, the webhook's or the mail server's; a channel that
  // does not exist is the caller's mistake and gets 400.
  EXPECT_EQ(refused.status, 502);
  // The webhook's answer is quoted without its final line break.
  EXPECT_EQ(ServerHarness::Error(refused), "The webhook answered HTTP 403: invalid token");
  EXPECT_EQ(json::parse(hooks.sent()[0].request.body).at("kind").as_string(), "test");

  // Set only now, as the next Send uses it up; the first test message had to succeed.
  smtp.FailNext(Error::Unavailable(
      "Login denied. The mail server answered: 535 5.7.8 Authentication credentials invalid"));
  http::Response login =
      h.Post("/api/alerts/test", R"({"channel":"email","settings":)" + form(false, false) + "}");
  EXPECT_EQ(login.status, 502);
  EXPECT_EQ(ServerHarness::Error(login),
            "Login denied. The mail server answered: 535 5.7.8 Authentication credentials invalid");

  http::Response bad =
      h.Post("/api/alerts/test", R"({"channel":"pager","settings":)" + form(false, false) + "}");
  EXPECT_EQ(bad.status, 400);

  const json::value reply = ServerHarness::Json(h.Get("/api/alerts"));
  EXPECT_TRUE(reply.at("deliveries").at("email").at("test").as_bool());
  // The later, failed login has replaced the earlier success as the channel's last delivery.
  EXPECT_FALSE(reply.at("deliveries").at("email").at("ok").as_bool());
  EXPECT_EQ(reply.at("deliveries").at("webhook").at("detail").as_string(),
            "The webhook answered HTTP 403: invalid token");
  // Nothing was saved by testing.
  EXPECT_FALSE(std::filesystem::exists(h.data() / "alerts.json"));
  // After the stop a test is refused at once.
  h.server->alerts().Stop();
  EXPECT_EQ(
      h.Post("/api/alerts/test", R"({"channel":"email","settings":)" + form(false, false) + "}")
          .status,
      503);
}

TEST_F(AlertsTest, TheLoopStepsEveryIntervalUntilStopped) {
  Save(form(true, false));
  const std::string token = Pair("Lobby");
  Sync(token);
  // The loop's waits move the fake clock; it stops itself after 40 of them.
  std::stop_source stop;
  int waits = 0;
  // Replaces the fixture's wait, which the server's options call through, so no real time passes.
  wait = [&](std::stop_token, std::chrono::milliseconds d) {
    EXPECT_EQ(d, std::chrono::milliseconds(30000));
    h.clock.Advance(d);
    if (++waits == 40) stop.request_stop();
    return !stop.stop_requested();
  };
  // 40 waits of 30 seconds make 20 minutes. The screen is dark at 15:30, after 31 waits, and its
  // message is due at 18:30, after 37, so it goes out before the loop ends. The call runs on the
  // test's own thread and returns once the stop is seen.
  alertLoop(stop.get_token(), h.server->alerts());
  EXPECT_EQ(waits, 40);
  EXPECT_EQ(smtp.subjects(),
            std::vector<std::string>{"[Directory] " + building_name + ": 1 screen dark"});
}

TEST(AlertOutboxTest, BackOffDoublesUpToItsCap) {
  const OutboxOptions o;  // 1 min doubling to 30
  // The sixth delay would be 32 minutes by doubling and is cut to 30.
  const int kWant[] = {1, 2, 4, 8, 16, 30, 30};
  for (int failed = 1; failed <= 7; ++failed) {
    EXPECT_EQ(retryDelay(failed, o), minutes(kWant[failed - 1])) << failed;
  }
}

AlertMessage titled(const char* subject) {
  AlertMessage m;
  m.subject = subject;
  return m;
}

TEST(AlertOutboxTest, GivesUpAfterItsTriesAndDropsTheOldestWhenFull) {
  const Time t0 = Time::FromUnix(1735689600);
  AlertOutbox box({.capacity = 2, .max_attempts = 2});
  EXPECT_FALSE(box.Add(AlertChannel::kEmail, titled("one"), t0));
  EXPECT_FALSE(box.Add(AlertChannel::kEmail, titled("two"), t0));
  // The box is full at 2, so the oldest makes room; Add returns its subject, and nothing when no
  // message had to go.
  EXPECT_EQ(box.Add(AlertChannel::kEmail, titled("three"), t0), "one");
  // A new message is due at once, at the time it was added.
  std::vector<AlertJob> due = box.TakeDue(t0);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].message.subject, "two");
  // A job taken is handed back through Finish, which sets the next try after a failure and drops
  // the job on success.
  DeliveryOutcome first = box.Finish(std::move(due[0]), Error::Unavailable("down"), "down", t0);
  EXPECT_EQ(first.retry_at, t0.Add(minutes(1)));
  box.Finish(std::move(due[1]), {}, "ok", t0);
  EXPECT_TRUE(box.TakeDue(t0.Add(seconds(59))).empty());
  due = box.TakeDue(t0.Add(minutes(1)));
  ASSERT_EQ(due.size(), 1u);
  const DeliveryOutcome last =
      box.Finish(std::move(due[0]), Error::Unavailable("down"), "down", t0);
  // Two tries are the limit set above, so there is no third and the box is empty.
  EXPECT_EQ(last.attempts, 2);
  EXPECT_FALSE(last.retry_at.has_value());  // given up
  EXPECT_EQ(box.size(AlertChannel::kEmail), 0u);
}

}  // namespace
}  // namespace signage
