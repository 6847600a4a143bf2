/*
 * Builds a Server over a data directory inside the test process and hands it requests made here,
 * without a socket. Start passes a request to Serve and collects the answer in a PendingReply,
 * which may be filled later. SignIn and LogIn store the session cookie and CSRF token that Make
 * then adds to requests. PlayerRequest carries neither, since screens identify themselves by the
 * token that PairScreen returns and SyncScreen sends.
 */
#include "tests/server_harness.h"

#include <utility>

namespace signage {

// Without data, the store goes below tmp_, so tmp_ must be initialised before data_. The one clock
// serves as wall and monotonic clock alike. A server that cannot be built is recorded as a test
// failure and leaves server unset.
ServerHarness::ServerHarness(std::string public_url, std::optional<std::filesystem::path> data,
                             FileWriter* writer, AlertsOptions alerts,
                             std::optional<ReleaseKey> release_key)
    : data_(data.value_or(tmp_.path() / "data")) {
  StoreOptions store;
  if (writer != nullptr) store.writer = writer;
  Result<std::unique_ptr<Server>> s = NewServer(data_, public_url,
                                                {.clock = &clock,
                                                 .monotonic_clock = &clock,
                                                 .store = store,
                                                 .password_hasher = {.iterations = kTestIterations},
                                                 .alerts = std::move(alerts),
                                                 .release_key = std::move(release_key)});
  if (!s)
    ADD_FAILURE() << s.error().message();
  else
    server = std::move(*s);
}

// The callback captures a copy of box_, not this, so it never touches the PendingReply object
// itself.
http::Respond PendingReply::Respond() const {
  return [box = box_](http::Response res) {
    std::lock_guard lock(box->mu);
    // Only the first reply is kept, but each call counts: after two calls, calls() gives 2 and
    // reply() still gives the first.
    if (!box->reply) box->reply = std::move(res);
    ++box->calls;
  };
}

bool PendingReply::answered() const {
  std::lock_guard lock(box_->mu);
  return box_->reply.has_value();
}

int PendingReply::calls() const {
  std::lock_guard lock(box_->mu);
  return box_->calls;
}

// Before an answer arrives this gives status 599, so a check for an expected status fails with a
// readable body.
http::Response PendingReply::reply() const {
  std::lock_guard lock(box_->mu);
  return box_->reply.value_or(http::textResponse(599, "no reply"));
}

// Does not wait for the answer: check answered() before relying on reply().
std::shared_ptr<PendingReply> ServerHarness::Start(const http::Request& r) const {
  auto pending = std::make_shared<PendingReply>();
  server->Serve(r, pending->Respond());
  return pending;
}

http::Request ServerHarness::Make(std::string method, std::string path, std::string body) const {
  http::Request r;
  r.method = std::move(method);
  r.target = path;
  // For "/api/x?a=1", target keeps the whole text, query gets "a=1" and path is cut to "/api/x".
  // The query must be copied before the cut.
  if (const std::size_t q = path.find('?'); q != std::string::npos) {
    r.query = path.substr(q + 1);
    path.resize(q);
  }
  r.path = path;
  r.raw_path = path;
  r.host = "127.0.0.1:9870";
  r.body = std::move(body);
  r.remote_address = "192.0.2.10";
  r.remote_port = 40000;
  if (r.method != "GET") r.headers.Set("Content-Type", "application/json");
  if (!session_id.empty()) r.headers.Set("Cookie", "directory_session=" + session_id);
  if (!csrf.empty()) r.headers.Set("X-CSRF-Token", csrf);
  return r;
}

// Needs the setup key file in the data directory. The cookie is stored before the session is
// fetched, because that reply supplies the CSRF token. A failed ASSERT returns from this function
// only, leaving session_id and csrf as they were.
void ServerHarness::SignIn() {
  const std::string key = setupKey();
  http::Response r =
      Post("/api/setup",
           R"({"key":")" + key + R"(","username":"owner","password":")" + kTestPassword + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
  session_id = cookieValue(r);
  http::Response s = Get("/api/session");
  csrf = std::string(boost::json::parse(s.body).at("csrf").as_string());
}

// Expects the "owner" account to exist with kTestPassword, as SignIn creates it. Replaces the
// stored session and token with those of the new login.
void ServerHarness::LogIn() {
  http::Response r = Post(
      "/api/login", std::string(R"({"username":"owner","password":")") + kTestPassword + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
  session_id = cookieValue(r);
  http::Response s = Get("/api/session");
  csrf = std::string(boost::json::parse(s.body).at("csrf").as_string());
}

boost::json::object ServerHarness::StateJson() const {
  const http::Response r = Get("/api/state");
  EXPECT_EQ(r.status, 200) << r.body;
  return Json(r).as_object();
}

// Returns a copy, as the parsed state ends with the call. An unknown id records a failure and
// yields an empty object.
boost::json::object ServerHarness::DeviceJson(std::string_view id) const {
  const boost::json::object state = StateJson();
  for (const boost::json::value& d : state.at("devices").as_array()) {
    if (d.at("id").as_string() == id) return d.as_object();
  }
  ADD_FAILURE() << "no device " << id;
  return {};
}

http::Request ServerHarness::PlayerRequest(std::string path, std::string body,
                                           std::string address) {
  http::Request r;
  r.method = "POST";
  // All three fields get the same text, so path should hold no query; Make is the one that splits
  // it.
  r.path = r.raw_path = r.target = std::move(path);
  r.host = "127.0.0.1:9870";
  r.body = std::move(body);
  r.remote_address = std::move(address);
  r.headers.Set("Content-Type", "application/json");
  return r;
}

// Registers the device, then redeems the code from that reply as the player would, and returns the
// player's token. Either step failing records a failure and returns an empty string.
std::string ServerHarness::PairScreen(std::string_view building_id, std::string_view name) const {
  boost::json::object reg;
  reg["buildingId"] = building_id;
  reg["name"] = name;
  const http::Response made = Post("/api/devices", boost::json::serialize(reg));
  EXPECT_EQ(made.status, 201) << made.body;
  if (made.status != 201) return "";
  boost::json::object code;
  code["code"] = Json(made).at("code");
  const http::Response paired = Do(PlayerRequest("/api/player/pair", boost::json::serialize(code)));
  EXPECT_EQ(paired.status, 200) << paired.body;
  if (paired.status != 200) return "";
  return std::string(Json(paired).at("token").as_string());
}

// Without renderer_seen, the screen reports its renderer as seen at the harness clock's current
// time; pass an earlier time to report a stale one.
http::Response ServerHarness::SyncScreen(std::string_view token,
                                         std::optional<Time> renderer_seen) const {
  const Result<std::string> seen = FormatTime(renderer_seen.value_or(clock.Now()));
  http::Request r = PlayerRequest(
      "/api/player/sync", R"({"revision":1,"renderedRevision":1,"rendererSeen":")" + seen.value() +
                              R"(","version":"0.1.0","platform":"linux/amd64"})");
  r.headers.Set("Authorization", "Bearer " + std::string(token));
  return Do(r);
}

std::string ServerHarness::setupKey() const {
  Result<std::string> k = readFile(data_ / "setup-key.txt");
  return k ? *k : std::string();
}

// For "name=abc; Path=/", eq is 4 and semi is 8, so 3 characters from position 5 give "abc".
// Without a semicolon the count is huge and substr stops at the end of the text.
std::string ServerHarness::cookieValue(const http::Response& r) {
  std::string_view c = r.headers.Get("Set-Cookie");
  const std::size_t eq = c.find('='), semi = c.find(';');
  if (eq == std::string_view::npos) return "";
  return std::string(c.substr(eq + 1, semi - eq - 1));
}

}  // namespace signage
