// Alerts end to end over real transports on loopback: the server's engine,
// on a fake clock, sends its dark and back messages to a real SMTP server
// (aiosmtpd, with STARTTLS or implicit TLS and AUTH, its certificate from a
// test CA) through the libcurl mail client, and posts its webhooks to an
// HTTPS receiver, retrying after a refusal; "Send a test" reports the mail
// server's exact refusal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "signage/net/curl_client.h"
#include "signage/net/curl_smtp_client.h"
#include "tests/process_runner.h"
#include "tests/server_harness.h"
#include "tests/smtp_server.h"
#include "tests/tls_server.h"

namespace signage {
namespace {

namespace json = boost::json;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::HasSubstr;

constexpr char kUser[] = "lobby";
constexpr char kPassword[] = "mail-pass-4417";

// The alert settings form with e-mail to host:port and a webhook to url,
// each on when given.
std::string form(const std::string& host, int port, const std::string& security,
                 const std::string& password, const std::string& url = "") {
  // darkMinutes below is 15 and the quiet hours are empty; the clock steps in the tests are chosen
  // to fit these values.
  json::object email{{"enabled", !host.empty()},
                     {"host", host},
                     {"port", port},
                     {"security", security},
                     {"username", kUser},
                     {"password", password},
                     {"clearPassword", false},
                     {"from", "lobby@example.org"},
                     {"to", json::array{"ann@example.org", "bo@example.org"}}};
  json::object webhook{{"enabled", !url.empty()}, {"url", url}};
  return json::serialize(json::object{
      {"darkMinutes", 15}, {"email", email}, {"webhook", webhook}, {"quietHours", json::array{}}});
}

// Call it after SignIn, as the tests do. at() throws when a member is missing, so a reply of
// another form fails the test.
std::string firstBuilding(const ServerHarness& h) {
  return std::string(
      ServerHarness::Json(h.Get("/api/state")).at("buildings").at(0).at("id").as_string());
}

// Takes one screen through dark and back for each TLS mode. Every round builds its own mail server
// and harness, so message counts start again from zero.
TEST(AlertsEndToEndTest, DarkAndBackReachARealMailServer) {
  for (const std::string mode : {"starttls", "tls"}) {
    SCOPED_TRACE(mode);
    test::SmtpTestServer mail(mode, kUser, kPassword);
    ASSERT_TRUE(mail.started());
    // client is declared before the harness, which sends through a pointer to it, and so is
    // destroyed after it.
    CurlSmtpClient client({.timeout = std::chrono::seconds(20)},
                          {.ca_file = mail.ca_file(), .resolve = {mail.resolve()}});
    AlertsOptions options;
    options.mail = &client;
    ServerHarness h("http://127.0.0.1:9870", std::nullopt, nullptr, options);
    // An ASSERT inside a helper only leaves that helper; this wrapper also ends the test.
    ASSERT_NO_FATAL_FAILURE(h.SignIn());
    ASSERT_EQ(h.Post("/api/alerts", form(mail.host(), mail.port(), mode, kPassword)).status, 200);
    const std::string token = h.PairScreen(firstBuilding(h), "Lobby east");
    ASSERT_EQ(h.SyncScreen(token).status, 200);
    Alerts& alerts = h.server->alerts();
    alerts.Step({});
    // 930 s is 15 min 30 s, just past the 15 minutes set in the form.
    h.clock.Advance(seconds(930));
    alerts.Step({});  // dark
    // The Step that notices the dark screen is not the one whose mail is checked; that takes
    // another Step after more time. The screen has then been silent for 15:30 + 3:00 = 18:30,
    // which the mail shows as 18 min.
    h.clock.Advance(minutes(3));
    alerts.Step({});  // sent
    std::vector<std::string> got = mail.AwaitMessages(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_THAT(got[0], HasSubstr("X-Envelope-From: lobby@example.org\r\n"));
    EXPECT_THAT(got[0], HasSubstr("X-Envelope-To: ann@example.org, bo@example.org\r\n"));
    // Matching starts at the colon, so the text before it is left open.
    EXPECT_THAT(got[0], HasSubstr(": 1 screen dark\r\n"));
    EXPECT_THAT(got[0],
                HasSubstr("- Lobby east is dark: not heard from since 18:00 (18 min).\r\n"));

    // Hearing from the screen again is what ends the dark spell. The next Step runs 18:30 + 0:30 =
    // 19 min after the first sync, the length that the second mail names.
    ASSERT_EQ(h.SyncScreen(token).status, 200);
    h.clock.Advance(seconds(30));
    alerts.Step({});  // back
    h.clock.Advance(minutes(3));
    alerts.Step({});
    // The list holds everything received in this round, so the back message is got[1].
    got = mail.AwaitMessages(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_THAT(got[1], HasSubstr(": 1 screen back\r\n"));
    EXPECT_THAT(got[1],
                HasSubstr("- Lobby east is back after 19 min (dark from 18:00 to 18:19).\r\n"));
    // The delivery status must agree with what the mail server really received.
    const json::value reply = ServerHarness::Json(h.Get("/api/alerts"));
    EXPECT_EQ(reply.at("deliveries").at("email").at("detail").as_string(),
              "Sent to ann@example.org, bo@example.org.");
  }
}

// Posts settings straight to the test endpoint, without saving them first, and compares status and
// text for one success, four failures and a loopback relay.
TEST(AlertsEndToEndTest, ATestReportsTheMailServersExactRefusal) {
  test::SmtpTestServer starttls("starttls", kUser, kPassword);
  test::SmtpTestServer plain("plain", kUser, kPassword);
  ASSERT_TRUE(starttls.started());
  ASSERT_TRUE(plain.started());
  // Nothing is started on this port, so connecting to it is refused.
  const uint16_t closed = freePort();
  struct Case {
    const char* name;
    std::string host;
    int port;
    std::string password;
    bool trust_ca;  // the client trusts the test CA; else only the system's roots
    int status;
    std::string message;  // the whole reply's text, or a part of it after "~"
  };
  const std::string refused_login =
      "The mail server refused the user name or password. The mail server answered: 535 5.7.8 "
      "Authentication credentials invalid";
  // Rows are mostly the first row with one thing changed. The loopback row differs from
  // "certificate not trusted" in its host alone, yet expects 200. A "~" marks texts of which only
  // a part is fixed.
  const Case kCases[] = {
      {"sent", starttls.host(), starttls.port(), kPassword, true, 200,
       "Sent to ann@example.org, bo@example.org."},
      {"wrong password", starttls.host(), starttls.port(), "guess", true, 502, refused_login},
      {"no STARTTLS offered", plain.host(), plain.port(), kPassword, true, 502,
       "The mail server does not offer STARTTLS, and the password and messages are never sent "
       "without TLS."},
      {"certificate not trusted", starttls.host(), starttls.port(), kPassword, false, 502,
       "~certificate"},
      {"nobody listening", starttls.host(), closed, kPassword, true, 502,
       "~Couldn't connect to server"},
      // On loopback the relay's own certificate is taken as it is.
      {"loopback relay", "127.0.0.1", starttls.port(), kPassword, false, 200,
       "Sent to ann@example.org, bo@example.org."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // An entry of curl's form HOST:PORT:ADDRESS, which sends the row's host name to loopback
    // without DNS. It holds the port, so each row needs its own.
    const std::string resolve = c.host + ":" + std::to_string(c.port) + ":127.0.0.1";
    CurlSmtpClient client({.timeout = std::chrono::seconds(20)},
                          {.ca_file = c.trust_ca ? starttls.ca_file() : "", .resolve = {resolve}});
    AlertsOptions options;
    options.mail = &client;
    ServerHarness h("http://127.0.0.1:9870", std::nullopt, nullptr, options);
    ASSERT_NO_FATAL_FAILURE(h.SignIn());
    // form returns finished JSON text, so it is spliced in as an object, not quoted as a string.
    // The security is "starttls" in every row, which is why the plain server is refused.
    const http::Response r =
        h.Post("/api/alerts/test", R"({"channel":"email","settings":)" +
                                       form(c.host, c.port, "starttls", c.password) + "}");
    EXPECT_EQ(r.status, c.status) << r.body;
    // A success answers with "sent", a failure with "error"; one text variable serves both.
    const std::string text(ServerHarness::Json(r).as_object().contains("sent")
                               ? ServerHarness::Json(r).at("sent").as_string()
                               : ServerHarness::Json(r).at("error").as_string());
    if (c.message.starts_with("~")) {
      EXPECT_THAT(text, HasSubstr(c.message.substr(1)));
    } else {
      EXPECT_EQ(text, c.message);
    }
    // No reply, whether success or failure, may repeat the password that was submitted.
    EXPECT_EQ(text.find(c.password), std::string::npos);
  }
  // Two rows expect 200, "sent" and "loopback relay", and both use this server; the four failing
  // rows must not add to its messages.
  EXPECT_EQ(starttls.AwaitMessages(2).size(), 2u);
}

TEST(AlertsEndToEndTest, WebhooksReachAnHttpsReceiverAndARefusalIsRetried) {
  // The handler runs on the receiver's side and captures mu and calls by reference, so both are
  // declared before the receiver and outlive it.
  std::mutex mu;
  int calls = 0;
  test::TlsServer receiver(
      [&](const test::TlsRequest&) {
        std::lock_guard lock(mu);
        test::TlsReply reply;
        // Only the first call is refused; every later one gets 204, a status that carries no body.
        reply.status = ++calls == 1 ? 503 : 204;
        if (calls == 1) reply.body = "busy, try later";
        return reply;
      },
      "hooks.example.test");
  // connect_to redirects the connection to the local receiver while the URL keeps its host name,
  // so the certificate is still checked against hooks.example.test.
  CurlClient client(
      {.timeout = std::chrono::seconds(20)},
      {.ca_file = receiver.ca_file(), .resolve = {}, .connect_to = {receiver.connect_to()}});
  AlertsOptions options;
  options.https = &client;
  ServerHarness h("http://127.0.0.1:9870", std::nullopt, nullptr, options);
  ASSERT_NO_FATAL_FAILURE(h.SignIn());
  // The empty host turns e-mail off, so the port and security only fill the form.
  ASSERT_EQ(h.Post("/api/alerts", form("", 587, "starttls", "", "https://hooks.example.test/lobby"))
                .status,
            200);
  const std::string token = h.PairScreen(firstBuilding(h), "Lobby east");
  ASSERT_EQ(h.SyncScreen(token).status, 200);
  Alerts& alerts = h.server->alerts();
  h.clock.Advance(seconds(930));
  alerts.Step({});
  h.clock.Advance(minutes(3));
  alerts.Step({});  // refused with 503
  json::value reply = ServerHarness::Json(h.Get("/api/alerts"));
  // The detail quotes the receiver's status and body, so the owner can read why it was refused.
  EXPECT_EQ(reply.at("deliveries").at("webhook").at("detail").as_string(),
            "The webhook answered HTTP 503: busy, try later");
  // One more minute is enough for the retry to be due.
  h.clock.Advance(minutes(1));
  alerts.Step({});  // the retry is taken
  reply = ServerHarness::Json(h.Get("/api/alerts"));
  EXPECT_EQ(reply.at("deliveries").at("webhook").at("detail").as_string(), "Delivered (HTTP 204).");
  // Counts the refused attempt and the accepted one: 1 + 1 = 2.
  EXPECT_EQ(reply.at("deliveries").at("webhook").at("attempts").as_int64(), 2);

  // The receiver records refused requests too, so seen[0] is the 503 and seen[1] the retry.
  const std::vector<test::TlsRequest> seen = receiver.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/lobby");
  EXPECT_EQ(seen[1].headers.at("content-type"), "application/json");
  const json::value body = json::parse(seen[1].body);
  EXPECT_EQ(body.at("kind").as_string(), "screens");
  EXPECT_EQ(body.at("screens").at(0).at("name").as_string(), "Lobby east");
  EXPECT_EQ(body.at("screens").at(0).at("state").as_string(), "dark");
  EXPECT_THAT(std::string(body.at("text").as_string()), HasSubstr("- Lobby east is dark"));
  // The clock moved on by a minute between the two, so equal bodies show that the text was not
  // worked out anew for the retry.
  EXPECT_EQ(seen[0].body, seen[1].body);  // the same message, tried again
}

}  // namespace
}  // namespace signage
