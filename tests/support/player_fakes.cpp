#include "tests/player_fakes.h"

namespace signage::test {

void ScriptedClient::Reply(const SyncResponse& r) {
  Result<std::string> text = WriteJson(r);
  ASSERT_TRUE(text) << text.error().message();
  Reply(200, *text);
}

void ScriptedClient::Fail(Error e) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(e));
}

Result<HttpsReply> ScriptedClient::Send(const HttpsRequest& req, std::size_t max_body,
                                        std::stop_token) {
  std::lock_guard lock(mu_);
  // Recorded before the script is looked at, so an unscripted request shows up in requests() too.
  requests_.push_back(req);
  if (script_.empty()) {
    ADD_FAILURE() << "unscripted request to " << req.url;
    return Error::Unavailable("no scripted reply");
  }
  // Each entry serves one request; pending() tells how many are still unused.
  std::variant<HttpsReply, Error> next = std::move(script_.front());
  script_.pop_front();
  if (Error* e = std::get_if<Error>(&next)) return *e;
  HttpsReply reply = std::get<HttpsReply>(std::move(next));
  // A 10-byte body under a cap of 4 becomes 4 bytes and is marked; one of exactly max_body bytes
  // passes unmarked.
  if (reply.body.size() > max_body) {
    reply.body.resize(max_body);
    reply.body_truncated = true;
  }
  return reply;
}

std::vector<HttpsRequest> ScriptedClient::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

SyncRequest ScriptedClient::lastSync() const {
  SyncRequest out;
  std::lock_guard lock(mu_);
  if (requests_.empty()) {
    ADD_FAILURE() << "no request was sent";
    return out;
  }
  Status s = ReadJson(requests_.back().body, out);
  EXPECT_TRUE(s) << s.error().message();
  return out;
}

std::size_t ScriptedClient::pending() const {
  std::lock_guard lock(mu_);
  return script_.size();
}

// For a positive d the length is ignored: the call blocks until the stop and returns false. For
// zero or less it returns at once, true unless a stop was requested.
bool untilStopped(std::stop_token stop, std::chrono::milliseconds d) {
  if (d <= std::chrono::milliseconds::zero()) return !stop.stop_requested();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is never true and nothing notifies cv, so only the stop token ends the wait; a
  // token that cannot be stopped would block forever.
  cv.wait(lock, stop, [] { return false; });
  return false;
}

void writePlayerConfig(const std::filesystem::path& dir) {
  Result<std::string> text = WriteJsonIndented(
      PlayerConfig{kServerOrigin, "0123456789abcdef01234567", kScreenToken}, "  ");
  ASSERT_TRUE(text);
  Status s = atomicWrite(dir / "player.json", *text, kOwnerOnly);
  ASSERT_TRUE(s) << s.error().message();
}

std::unique_ptr<Player> openPlayer(const std::filesystem::path& dir,
                                   std::shared_ptr<HttpsClient> client, const FakeClock& clock,
                                   Waiter wait, FileWriter* writer) {
  Result<std::unique_ptr<Player>> p = NewPlayer(
      dir,
      PlayerOptions{.clock = &clock,
                    .client = std::move(client),
                    .wait = std::move(wait),
                    .writer = writer,
                    .steady = &clock});
  if (!p) {
    ADD_FAILURE() << p.error().message();
    return nullptr;
  }
  return std::move(*p);
}

void PlayerFixture::SetUp() {
  // A fatal failure inside a helper only leaves that helper; the wrapper makes SetUp return as
  // well, before it opens a player without a configuration.
  ASSERT_NO_FATAL_FAILURE(writePlayerConfig(dir()));
  open();
}

void PlayerFixture::open() {
  player_ = openPlayer(dir(), client_, clock_);
  ASSERT_NE(player_, nullptr);
}

std::string PlayerFixture::cacheFile() const {
  Result<std::string> text = readFile(dir() / "cache.json");
  // The parentheses set an error text apart from the file's content, so a failed comparison shows
  // why the file could not be read.
  return text ? *text : "(" + text.error().message() + ")";
}

void PlayerFixture::storeSnapshot(int64_t revision, int64_t temperature) {
  // Queued before syncOnce asks for it. Entries already in the script would be served first, so it
  // should be empty here.
  client_->Reply(SyncResponse{makeSnapshot(revision), makeWeather(temperature), 300, clock_.Now()});
  Result<bool> r = player_->syncOnce({});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(*r);
}

Directory validDirectory(int rows) {
  Directory d;
  d.title = "Harbor Point";
  d.timezone = "America/New_York";
  d.background = "#102030";
  d.foreground = "#f0f0f0";
  d.weather_label = "Boston";
  d.latitude = 42.36;
  d.longitude = -71.06;
  d.weather_enabled = true;
  // Makes the list present even for 0 rows, which differs from no list at all.
  d.tenants.emplace();
  for (int i = 0; i < rows; ++i) {
    // Row 7 becomes "row7", "107" and "Tenant 07"; the two digits hold for i up to 99.
    d.tenants->push_back(
        // Zero-padded so that the rows are already in Validate's order.
        Tenant{"row" + std::to_string(i), std::to_string(100 + i),
               std::string("Tenant ") + char('0' + i / 10) + char('0' + i % 10)});
  }
  return d;
}

Snapshot makeSnapshot(int64_t revision, int rows) {
  // The time grows with the revision: revision 5 gets 1735000005, so a higher revision is also
  // later.
  return Snapshot{revision, Time::FromUnix(1735000000 + revision), validDirectory(rows)};
}

Weather makeWeather(int64_t temperature) {
  // Only the temperature varies. The two times are 3600 seconds apart, and the coordinates equal
  // those of validDirectory.
  return Weather{
      temperature, "F",   "Sunny", Time::FromUnix(1735689000), Time::FromUnix(1735692600),
      42.36,       -71.06};
}

}  // namespace signage::test
