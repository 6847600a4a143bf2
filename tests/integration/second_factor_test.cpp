// The owner's sign-in with authenticator codes on, through the server's
// routes: enrolment, a password that starts no session but a pending step,
// the code step with its refusals, the shared attempt limit, the front's
// origin check, and the unchanged reply once codes are off again.
#include <gtest/gtest.h>

#include <regex>

#include "signage/server/totp.h"
#include "tests/server_harness.h"

namespace signage {
namespace {

// Drives the two-step sign-in through a server harness whose clock moves only when a test advances
// it. SetUp signs in, enrols an authenticator and drops the session, so a test begins signed out
// with codes on. From there a password yields a pending token, and that token with a code yields
// the session cookie. Spent codes and counted attempts live in the harness, and each test gets a
// fresh one.
class SecondFactorSignInTest : public testing::Test {
 protected:
  void SetUp() override {
    h_.SignIn();
    http::Response start = h_.Post("/api/factors/totp/start", "{}");
    ASSERT_EQ(start.status, 200) << start.body;
    const boost::json::value v = ServerHarness::Json(start);
    secret_ = *base32Decode(std::string(v.at("secret").as_string()));
    EXPECT_TRUE(std::string(v.at("qr").as_string()).starts_with("data:image/svg+xml;base64,"));
    // Confirming spends the code of the current time step, so the tests sign in with code(1), the
    // next step's.
    http::Response confirm = h_.Post("/api/factors/totp/confirm", R"({"code":")" + code(0) + "\"}");
    ASSERT_EQ(confirm.status, 200) << confirm.body;
    recovery_ = std::string(ServerHarness::Json(confirm).at("recoveryCodes").at(0).as_string());
    // Later calls as a browser without a session.
    h_.session_id.clear();
    h_.csrf.clear();
  }

  // Computes the six-digit code for the harness clock's time step plus ahead, from the secret
  // handed out at enrolment.
  std::string code(int ahead) {
    return *hotpCode(secret_, static_cast<uint64_t>(totpStep(h_.clock.Now()) + ahead), 6);
  }

  // Returns the reply unchecked, because callers expect different bodies with codes on and off.
  http::Response password() {
    return h_.Post("/api/login",
                   std::string(R"({"username":"owner","password":")") + kTestPassword + "\"}");
  }

  // Each call posts the password again, so it yields a new token and also uses up one sign-in
  // attempt.
  std::string pending() {
    http::Response r = password();
    EXPECT_EQ(r.status, 200) << r.body;
    return std::string(ServerHarness::Json(r).at("pending").as_string());
  }

  http::Response sendCode(const std::string& token, const std::string& c) {
    return h_.Post("/api/login/code", R"({"pending":")" + token + R"(","code":")" + c + "\"}");
  }

  ServerHarness h_;
  std::string secret_;
  std::string recovery_;
};

TEST_F(SecondFactorSignInTest, PasswordThenCodeStartsTheSession) {
  http::Response r = password();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(r.headers.Has("Set-Cookie"));
  const boost::json::value v = ServerHarness::Json(r);
  EXPECT_EQ(v.at("totp"), true);
  EXPECT_EQ(v.at("passkey"), false);
  const std::string token(v.at("pending").as_string());
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(h_.Get("/api/session").body,
            "{\"setupRequired\":false,\"signedIn\":false}\n");

  http::Response wrong = sendCode(token, code(0));  // spent on the enrolment
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(ServerHarness::Error(wrong), "That code is not right. Try again.");
  // The same token still works here: one wrong code does not end the pending step.
  http::Response ok = sendCode(token, code(1));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  h_.session_id = ServerHarness::cookieValue(ok);
  EXPECT_NE(h_.Get("/api/session").body.find("\"signedIn\":true"), std::string::npos);
  // The token was single-use.
  EXPECT_EQ(sendCode(token, code(1)).status, 401);
}

TEST_F(SecondFactorSignInTest, ARecoveryCodeStandsInOnce) {
  ASSERT_EQ(sendCode(pending(), recovery_).status, 200);
  // A new token is fetched for the second try, so the refusal comes from the spent recovery code
  // and not from a used token.
  EXPECT_EQ(sendCode(pending(), recovery_).status, 401);
}

TEST_F(SecondFactorSignInTest, WrongCodesCountInTheSignInAttemptLimit) {
  const std::string token = pending();  // one attempt
  // Counts calls let through: 1 password, 4 wrong codes, then 10 more passwords make 15. Passwords
  // and codes share the one limit, and a correct password does not reset it.
  int allowed = 1;
  for (int i = 0; i < 4; ++i, ++allowed) ASSERT_EQ(sendCode(token, "000000").status, 401);
  while (allowed < 15) {
    ASSERT_EQ(password().status, 200);
    ++allowed;
  }
  // The sixteenth call, a right code on a live token, is turned away.
  http::Response r = sendCode(token, code(1));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(ServerHarness::Error(r), "Too many attempts. Try again in ten minutes.");
}

TEST_F(SecondFactorSignInTest, TheCodeStepKeepsTheFrontChecks) {
  const std::string token = pending();
  http::Request r = h_.Make("POST", "/api/login/code",
                            R"({"pending":")" + token + R"(","code":")" + code(1) + "\"}");
  r.headers.Set("Origin", "https://evil.example");
  EXPECT_EQ(h_.Do(r).status, 403);
  // The origin is put right before the content type is spoilt, so that the 415 can only come from
  // the latter.
  r.headers.Set("Origin", "http://127.0.0.1:9870");
  r.headers.Set("Content-Type", "text/plain");
  EXPECT_EQ(h_.Do(r).status, 415);
  // A passkey sign-in needs a passkey the owner has.
  http::Response options = h_.Post("/api/login/passkey/options", "{}");
  ASSERT_EQ(options.status, 200) << options.body;
  EXPECT_EQ(ServerHarness::Json(options).at("rpId"), "127.0.0.1");
}

TEST_F(SecondFactorSignInTest, OffAgainThePasswordAloneSignsInAsBefore) {
  http::Response in = sendCode(pending(), code(1));
  ASSERT_EQ(in.status, 200);
  h_.session_id = ServerHarness::cookieValue(in);
  // The disable call is a write within the session, so it gets the session's csrf value as well as
  // the cookie.
  h_.csrf = std::string(ServerHarness::Json(h_.Get("/api/session")).at("csrf").as_string());
  EXPECT_EQ(h_.Post("/api/factors/totp/disable", R"({"code":"000000"})").status, 401);
  // Sign-in spent the code one step after enrolment. Moving the clock by one 30-second step makes
  // code(1) the code two steps after it, which is still unused.
  h_.clock.Advance(std::chrono::seconds(30));
  http::Response off = h_.Post("/api/factors/totp/disable", R"({"code":")" + code(1) + "\"}");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(ServerHarness::Json(off).at("totp"), false);
  http::Response r = password();
  ASSERT_EQ(r.status, 200);
  // With codes off the body carries no pending token, and the cookie comes with the password reply
  // itself.
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_FALSE(ServerHarness::cookieValue(r).empty());
}

}  // namespace
}  // namespace signage
