// The owner account: password hash, client address and attempt limits,
// sessions and their cookie, the admin wrapper, setup, login and sign-out.
#include "signage/server/auth.h"

#include <gtest/gtest.h>

#include <stop_token>

#include "signage/json/json_record.h"
#include "signage/model/model_json.h"
#include "signage/server/password_hasher.h"
#include "signage/store/store.h"
#include "tests/server_harness.h"

namespace signage {
namespace {

using std::chrono::seconds;

// The one-round and two-round vectors differ only in the count, so a hash that ignored its
// iteration argument would fail one of them. The result is lower-case hex, 64 characters for 32
// bytes.
TEST(PasswordHashTest, IsPbkdf2HmacSha256WithTheSaltTextsBytes) {
  // Published PBKDF2-HMAC-SHA-256 vectors.
  EXPECT_EQ(passwordHash("password", "salt", 1),
            "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
  EXPECT_EQ(passwordHash("password", "salt", 2),
            "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43");
  // The salt is not hex-decoded: "00" is two bytes of '0', not one zero byte.
  EXPECT_NE(passwordHash("pw", "00", 1), passwordHash("pw", std::string(1, '\0'), 1));
}

// The prefix is "Bearer" and one space, matched with case. In "Bearer  abc " the second space and
// the trailing one therefore belong to the token, giving " abc ". A missing header, another scheme
// and an empty token all come back as the empty string, so a caller cannot tell them apart.
TEST(BearerTest, TakesTheTextAfterTheExactPrefix) {
  const std::pair<std::optional<std::string>, std::string> kCases[] = {
      {std::nullopt, ""},       {"Bearer abc", "abc"},  {"Bearer  abc ", " abc "},
      {"bearer abc", ""},       {"Bearer", ""},         {"Basic abc", ""},
      {"Bearer ", ""},
  };
  for (const auto& [header, want] : kCases) {
    SCOPED_TRACE(header.value_or("(none)"));
    http::Request r;
    if (header) r.headers.Set("Authorization", *header);
    EXPECT_EQ(bearer(r), want);
  }
}

TEST(ClientAddressTest, HonoursForwardedForOnlyFromLoopback) {
  struct Case {
    std::string peer;
    std::optional<std::string> forwarded;
    std::string want;
  };
  const Case kCases[] = {
      {"192.0.2.1", std::nullopt, "192.0.2.1"},
      {"192.0.2.1", "198.51.100.7", "192.0.2.1"},
      {"127.0.0.1", std::nullopt, "127.0.0.1"},
      {"127.0.0.1", "198.51.100.7", "198.51.100.7"},
      {"127.0.0.1", "203.0.113.9, 198.51.100.7", "198.51.100.7"},
      {"127.0.0.1", "198.51.100.7,  2001:db8::5 ", "2001:db8::5"},
      {"127.0.0.1", "198.51.100.7, unknown", "127.0.0.1"},
      // Trimmed with the same white-space set as every other text.
      {"127.0.0.1", "10.7.7.7\u00a0", "10.7.7.7"},
      {"127.0.0.1", "\u3000198.51.100.7\u2028", "198.51.100.7"},
      {"127.0.0.1", "198.51.100.7:443", "127.0.0.1"},
      {"127.0.0.1", "", "127.0.0.1"},
      {"127.8.9.10", "198.51.100.7", "198.51.100.7"},
      {"::1", "198.51.100.7", "198.51.100.7"},
      {"::ffff:127.0.0.1", "198.51.100.7", "198.51.100.7"},
      {"2001:db8::1", "198.51.100.7", "2001:db8::1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.peer + " / " + c.forwarded.value_or("(none)"));
    http::Request r;
    r.remote_address = c.peer;
    // The header is left out for nullopt but set for an empty string, so an absent and an empty
    // header are separate cases.
    if (c.forwarded) r.headers.Set("X-Forwarded-For", *c.forwarded);
    EXPECT_EQ(clientAddress(r), c.want);
  }
}

// Sets just the two fields that the attempt limit keys on. With no X-Forwarded-For header, the
// client address is the peer address given here.
http::Request from(std::string path, std::string address) {
  http::Request r;
  r.path = std::move(path);
  r.remote_address = std::move(address);
  return r;
}

// The limit is an argument of each call, not part of the state: the sixteenth call with limit 15
// is the first one refused.
TEST(AttemptLimitTest, CountsPerPathAndAddressWithinTheWindow) {
  FakeClock clock;
  AuthState auth(clock);
  for (int i = 0; i < 15; ++i) EXPECT_TRUE(auth.allow(from("/api/login", "192.0.2.1"), 15)) << i;
  EXPECT_FALSE(auth.allow(from("/api/login", "192.0.2.1"), 15));
  // Other paths and other addresses count on their own.
  EXPECT_TRUE(auth.allow(from("/api/setup", "192.0.2.1"), 10));
  EXPECT_TRUE(auth.allow(from("/api/login", "192.0.2.2"), 15));

  // The window runs from the first counted call; denials do not move it.
  clock.Advance(seconds(600));
  // Exactly 600 seconds after the first call the window is still closed; it opens at 601. This
  // refused call also shows that denials are not counted as a new start, or the next one, a second
  // later, would be refused too.
  EXPECT_FALSE(auth.allow(from("/api/login", "192.0.2.1"), 15));
  clock.Advance(seconds(1));
  EXPECT_TRUE(auth.allow(from("/api/login", "192.0.2.1"), 15));
}

// Windows and sessions live in memory and follow elapsed time: steps of the
// wall clock, either way, move neither.
TEST(AttemptLimitTest, WallClockStepsNeitherEndALockoutNorASession) {
  // Set moves the wall clock alone, while Advance lets time pass. The test needs both to tell the
  // two kinds of time apart.
  FakeClock clock;
  AuthState auth(clock);
  auto [id, session] = auth.create();
  http::Request signed_in;
  signed_in.headers.Set("Cookie", "directory_session=" + id);
  // Uses up the whole allowance, so that a window lost to a clock step would show as an allowed
  // call below.
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(auth.allow(from("/api/login", "192.0.2.1"), 15));

  const Time start = clock.Now();
  // Thirteen hours is longer than both the ten-minute window and the twelve-hour session, so
  // either would end if it followed the wall clock. Each step is taken from start, so they do not
  // add up.
  for (const auto step : {std::chrono::hours(-1), std::chrono::hours(13)}) {
    SCOPED_TRACE(step.count());
    clock.Set(start.Add(step));
    EXPECT_FALSE(auth.allow(from("/api/login", "192.0.2.1"), 15));
    EXPECT_TRUE(auth.get(signed_in).has_value());
  }
  // Now time really passes: 601 seconds free the address, and a further full session lifetime ends
  // the session.
  clock.Advance(seconds(601));
  EXPECT_TRUE(auth.allow(from("/api/login", "192.0.2.1"), 15));
  clock.Advance(kSessionLifetime);
  EXPECT_FALSE(auth.get(signed_in).has_value());
}

// One subscriber commonly holds a whole IPv6 /64: it counts as one client,
// whichever of its addresses it uses. IPv4 counts per address, also when the
// listener sees it as an IPv4-mapped IPv6 address.
TEST(AttemptLimitTest, CountsIpv6ClientsByTheirSlash64) {
  struct Case {
    std::string first, second;
    bool shared;
  };
  const Case kCases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:0db8:0001:0002:0000:0000:0000:0001", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"2001:db8:1:2::1", "2001:db9:1:2::1", false},
      {"192.0.2.1", "::ffff:192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.2", false},
  };
  for (const Case& c : kCases) {
    // Seen directly, and as the last hop a proxy on the same machine names.
    for (const bool proxied : {false, true}) {
      SCOPED_TRACE(c.first + " then " + c.second + (proxied ? " (proxied)" : ""));
      const auto request = [&](const std::string& client) {
        if (!proxied) return from("/api/login", client);
        http::Request r = from("/api/login", "127.0.0.1");
        r.headers.Set("X-Forwarded-For", "203.0.113.50, " + client);
        return r;
      };
      FakeClock clock;
      AuthState auth(clock);
      // With a limit of 1 the first call spends the whole allowance, so the second is refused
      // exactly when both addresses map to the same key. The fresh AuthState keeps the cases from
      // affecting each other.
      ASSERT_TRUE(auth.allow(request(c.first), 1));
      EXPECT_EQ(auth.allow(request(c.second), 1), !c.shared);
    }
  }
}

TEST(AttemptLimitTest, DeniesEveryoneWhileTheTableIsOverItsBound) {
  FakeClock clock;
  AuthState auth(clock);
  // The loop runs to i equal to the bound, which adds one entry more than kMaxAttemptEntries. That
  // last call still passes, since the table is over its bound only once it has been added.
  // Splitting i by 256 gives each round its own address: i = 10000 becomes 10.0.39.16.
  for (std::size_t i = 0; i <= kMaxAttemptEntries; ++i) {
    ASSERT_TRUE(auth.allow(from("/api/login", "10.0." + std::to_string(i / 256) + "." +
                                                  std::to_string(i % 256)),
                           15))
        << i;
  }
  // 10001 entries: new and known keys alike are refused until entries age out.
  EXPECT_FALSE(auth.allow(from("/api/login", "192.0.2.99"), 15));
  // This address has used one of its 15 calls, so the refusal comes from the size of the table and
  // not from its own count.
  EXPECT_FALSE(auth.allow(from("/api/login", "10.0.0.0"), 15));
  // All entries were made at the same fake time, so 601 seconds age out the whole table at once
  // and a new client gets in.
  clock.Advance(seconds(601));
  EXPECT_TRUE(auth.allow(from("/api/login", "192.0.2.99"), 15));
}

// The session is looked up by the id in the cookie, and the csrf value is a second, separate
// 64-character text that belongs to the same session.
TEST(SessionTest, LastTwelveHoursAndEndAtSignOut) {
  FakeClock clock;
  AuthState auth(clock);
  auto [id, s] = auth.create();
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(s.csrf.size(), 64u);
  http::Request r;
  // Other cookies stand before and after the session cookie, so the lookup has to pick it out by
  // name.
  r.headers.Set("Cookie", "theme=dark; directory_session=" + id + "; other=1");
  ASSERT_TRUE(auth.get(r).has_value());
  EXPECT_EQ(auth.get(r)->csrf, s.csrf);
  // The last valid second is 43199; at 43200, twelve hours to the second, the session is over. The
  // lookups before this do not extend it, as the end still counts from create.
  clock.Advance(seconds(43199));
  EXPECT_TRUE(auth.get(r).has_value());
  clock.Advance(seconds(1));
  EXPECT_FALSE(auth.get(r).has_value());

  // The first session has expired, so sign-out needs a new one to show that it ends a session that
  // is still good.
  auto [id2, s2] = auth.create();
  http::Request r2;
  r2.headers.Set("Cookie", "directory_session=" + id2);
  EXPECT_TRUE(auth.get(r2).has_value());
  auth.logout(r2);
  EXPECT_FALSE(auth.get(r2).has_value());
  // A request with no Cookie header at all has no session.
  EXPECT_FALSE(auth.get(http::Request{}).has_value());
}

// setupRequired depends on the stored account and signedIn on the cookie. The csrf token and the
// username appear in the reply only while signed in.
TEST(OwnerTest, SessionStatusFollowsTheAccount) {
  ServerHarness h;
  EXPECT_EQ(h.Get("/api/session").body, "{\"setupRequired\":true,\"signedIn\":false}\n");
  h.SignIn();
  EXPECT_EQ(h.Get("/api/session").body,
            "{\"csrf\":\"" + h.csrf + "\",\"setupRequired\":false,\"signedIn\":true," +
                "\"username\":\"owner\"}\n");
  const std::string id = h.session_id;
  h.session_id.clear();
  EXPECT_EQ(h.Get("/api/session").body, "{\"setupRequired\":false,\"signedIn\":false}\n");
  // Twelve hours later the same cookie no longer counts anywhere.
  h.session_id = id;
  h.clock.Advance(seconds(43200));
  EXPECT_EQ(h.Get("/api/session").body, "{\"setupRequired\":false,\"signedIn\":false}\n");
  EXPECT_EQ(h.Get("/api/state").status, 401);
}

// Setup compares the key as given but trims the username, and a successful call both stores the
// account and signs the caller in.
TEST(OwnerTest, SetupChecksKeyThenLengthsAndSignsIn) {
  ServerHarness h;
  // Taken before any request, because the key file is removed once setup succeeds.
  const std::string key = h.setupKey();
  const auto body = [](std::string k, std::string user, std::string pw) {
    // The values are pasted into the JSON unescaped, so they must not contain quotes or
    // backslashes.
    return R"({"key":")" + k + R"(","username":")" + user + R"(","password":")" + pw + R"("})";
  };
  const std::string pw14 = "fourteen-bytes";
  struct Case {
    std::string name, body;
    int want_status;
    std::string want_error;
  };
  const std::string kLengths =
      "Use a username of 3–80 characters and a password of 14–256 characters.";
  // Each row breaks one rule and keeps the other values valid, so the error names the rule under
  // test. "  ab  " is refused because the trimmed name has two characters. The lengths sit just
  // outside the limits: 81 for the name, 13 and 257 for the password.
  const Case kCases[] = {
      {"wrong key", body("nope", "owner", pw14), 403, "Invalid setup key."},
      {"key with blank", body(key + " ", "owner", pw14), 403, "Invalid setup key."},
      {"short username", body(key, "  ab  ", pw14), 400, kLengths},
      {"long username", body(key, std::string(81, 'u'), pw14), 400, kLengths},
      {"short password", body(key, "owner", "thirteen-byte"), 400, kLengths},
      {"long password", body(key, "owner", std::string(257, 'p')), 400, kLengths},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    http::Response r = h.Post("/api/setup", c.body);
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(ServerHarness::Error(r), c.want_error);
  }
  // None of the refused calls may leave an account behind, or the valid setup below would meet a
  // conflict.
  EXPECT_FALSE(h.server->store().View()->admin.has_value());

  // Five three-byte characters are 15 bytes: long enough.
  http::Response r = h.Post("/api/setup", body(key, "  owner  ", "€€€€€"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  const std::string cookie(r.headers.Get("Set-Cookie"));
  EXPECT_EQ(cookie, "directory_session=" + ServerHarness::cookieValue(r) +
                        "; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict");
  EXPECT_FALSE(std::filesystem::exists(h.data() / "setup-key.txt"));
  const std::shared_ptr<const State> st = h.server->store().View();
  ASSERT_TRUE(st->admin.has_value());
  EXPECT_EQ(st->admin->username, "owner");
  EXPECT_EQ(st->admin->salt.size(), 32u);
  // Recomputes the hash from the stored salt, passed as text and not decoded, with the iteration
  // count the tests use. Login can only work if the stored values fit together this way.
  EXPECT_EQ(st->admin->hash, passwordHash("€€€€€", st->admin->salt, kTestIterations));

  // The key stays in memory: a second setup passes the key check and conflicts.
  r = h.Post("/api/setup", body(key, "other", pw14));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(ServerHarness::Error(r), "Administrator already configured, or could not save account.");
}

// Unlike setup, login does not trim the name: "owner " is wrong although setup accepted "  owner
// ".
TEST(OwnerTest, LoginNeedsTheExactNameAndPassword) {
  ServerHarness h;
  const auto login = [&](std::string user, std::string pw) {
    return h.Post("/api/login", R"({"username":")" + user + R"(","password":")" + pw + R"("})");
  };
  // The reply before any account exists is the same as the one for a wrong password, so it does
  // not reveal whether setup has been done.
  http::Response r = login("owner", kTestPassword);
  EXPECT_EQ(r.status, 401);  // no owner yet
  EXPECT_EQ(ServerHarness::Error(r), "Username or password is incorrect.");

  h.SignIn();
  // Drops the session and token that SignIn left in the harness, so the logins below start from a
  // signed-out client.
  h.session_id.clear();
  h.csrf.clear();
  // A password of 257 bytes, over the setup limit, gets the same 401 as any other wrong one, not a
  // length error.
  for (const auto& [user, pw] : std::vector<std::pair<std::string, std::string>>{
           {"owner", "wrong password!!"},
           {"owner ", kTestPassword},
           {"Owner", kTestPassword},
           {"owner", std::string(257, 'p')}}) {
    SCOPED_TRACE(user + "/" + pw.substr(0, 20));
    r = login(user, pw);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(ServerHarness::Error(r), "Username or password is incorrect.");
    EXPECT_FALSE(r.headers.Has("Set-Cookie"));
  }
  r = login("owner", kTestPassword);
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(ServerHarness::cookieValue(r), "");

  // 15 calls per window, successes included: this was the 6th; 9 more pass.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(login("owner", "x").status, 401);
  // The sixteenth call has the right password and is still refused, so the limit is applied before
  // the credentials count.
  r = login("owner", kTestPassword);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(ServerHarness::Error(r), "Too many attempts. Try again in ten minutes.");
}

// A client that has gone gets no hash: nothing is set up or signed in, and
// the reply that nobody reads is the one for a busy server.
TEST(OwnerTest, NoHashForAClientThatHasGone) {
  // A stop token on the request tells the server that its client has left. Stopping the source
  // before the requests are made means the token is already set when the handler first sees it.
  ServerHarness h;
  std::stop_source gone;
  gone.request_stop();
  const auto post = [&](std::string path, std::string body) {
    http::Request r = h.Make("POST", std::move(path), std::move(body));
    r.abandoned = gone.get_token();
    return h.Do(r);
  };
  // The key and the lengths are valid, so the 503 can come only from the skipped hash and not from
  // an earlier check.
  const std::string key = h.setupKey();
  http::Response r =
      post("/api/setup",
           R"({"key":")" + key + R"(","username":"owner","password":")" + kTestPassword + R"("})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(ServerHarness::Error(r), "The server is busy. Try again in a minute.");
  EXPECT_FALSE(h.server->store().View()->admin.has_value());

  // A normal setup still succeeds after the abandoned one, so that attempt did not use up the key.
  h.SignIn();
  h.session_id.clear();
  h.csrf.clear();
  r = post("/api/login",
           std::string(R"({"username":"owner","password":")") + kTestPassword + R"("})");
  EXPECT_EQ(r.status, 503);
  EXPECT_FALSE(r.headers.Has("Set-Cookie"));
}

// A missing session gives 401 and a wrong token 403. The first post has neither and gets 401,
// which shows that the session is checked first.
TEST(OwnerTest, AdminWrapperChecksSessionThenCsrf) {
  ServerHarness h;
  http::Response r = h.Post("/api/buildings", R"({"name":"Tower"})");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(ServerHarness::Error(r), "Please sign in.");
  // Sign-out is behind the same wrapper, so without a session it is refused and does not send a
  // cookie that clears anything.
  r = h.Post("/api/logout", "{}");
  EXPECT_EQ(r.status, 401);
  EXPECT_FALSE(r.headers.Has("Set-Cookie"));

  h.SignIn();
  EXPECT_EQ(h.Get("/api/state").status, 200);
  const std::string csrf = h.csrf;
  h.csrf.clear();
  EXPECT_EQ(h.Get("/api/state").status, 200);  // GET needs no token
  r = h.Post("/api/buildings", R"({"name":"Tower"})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(ServerHarness::Error(r), "Session verification failed. Reload the editor.");
  // The true token with one character added is refused, so the whole value must match, not just
  // its beginning.
  h.csrf = csrf + "0";
  EXPECT_EQ(h.Post("/api/buildings", R"({"name":"Tower"})").status, 403);

  h.csrf = csrf;
  r = h.Post("/api/logout", "");  // the body is not read
  EXPECT_EQ(r.status, 200);
  // Max-Age=0 with an empty value makes the browser drop the cookie. Path must be the same as when
  // it was set, or the browser would treat it as another cookie.
  EXPECT_EQ(r.headers.Get("Set-Cookie"),
            "directory_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_EQ(h.Get("/api/state").status, 401);
}

TEST(OwnerTest, CookieIsSecureOnlyForAnHttpsOrigin) {
  // The origin passed to the harness decides the Secure attribute. A browser sends a Secure cookie
  // back only over a secure connection, so a plain http origin must do without it.
  ServerHarness h("https://directory.example.com");
  h.SignIn();
  http::Response r = h.Post("/api/logout", "{}");
  EXPECT_EQ(r.headers.Get("Set-Cookie"),
            "directory_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
}

TEST(OwnerTest, RestartSignsEveryoneOut) {
  // Declared before both servers, so the folder outlives them. The inner block ends the first
  // server before the second opens the same data.
  TempDir tmp;
  std::string id;
  {
    ServerHarness h("http://127.0.0.1:9870", tmp.path());
    h.SignIn();
    id = h.session_id;
  }
  ServerHarness h("http://127.0.0.1:9870", tmp.path());
  h.session_id = id;
  // setupRequired is false, so the account was read back from disk, while the old session id means
  // nothing to the new process.
  EXPECT_EQ(h.Get("/api/session").body, "{\"setupRequired\":false,\"signedIn\":false}\n");
}

}  // namespace
}  // namespace signage
