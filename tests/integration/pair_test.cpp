// `directory pair` end to end: the built executable pairs with the real
// central server, served in this process over loopback, using a code that
// the owner registered through the API; the credentials it writes then
// authorise a sync.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cctype>
#include <filesystem>
#include <string>

#include "signage/json/json_reader.h"
#include "signage/json/json_record.h"
#include "signage/model/model_json.h"
#include "signage/net/curl_client.h"
#include "signage/platform/files.h"
#include "signage/player/server_client.h"
#include "tests/loopback_server.h"
#include "tests/process_runner.h"
#include "tests/server_harness.h"

namespace signage {
namespace {

namespace fs = std::filesystem;

TEST(PairCommandTest, PairsWithTheRealServerAndTheCredentialsAuthoriseASync) {
  ServerHarness h;
  ASSERT_NO_FATAL_FAILURE(h.SignIn());
  test::LoopbackServer central([&](const http::Request& r) { return h.server->ServeHTTP(r); });

  const boost::json::value state = ServerHarness::Json(h.Get("/api/state"));
  const std::string building(state.at("buildings").at(0).at("id").as_string());
  const http::Response made =
      h.Post("/api/devices", R"({"buildingId":")" + building + R"(","name":"Lobby"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const boost::json::value reg = ServerHarness::Json(made);
  const std::string id(reg.at("id").as_string());
  std::string code(reg.at("code").as_string());

  TempDir tmp;
  const fs::path data = tmp.path() / "player-data";
  // Typed as a person might: lower case, a hyphen, blanks and a CRLF.
  std::string typed = code.substr(0, 6) + "-" + code.substr(6);
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::vector<std::string> args = {"pair", "-server", central.origin() + "/", "-data",
                                         data.string()};
  const Outcome o = runDirectory(args, {.input = "  " + typed + " \r\n", .cwd = {}, .env = {}});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "One-time pairing code: Screen paired. Credentials saved locally.\n");
  EXPECT_EQ(o.err, "");

  const Result<std::string> text = readFile(data / "player.json");
  ASSERT_TRUE(text) << text.error().message();
  PlayerConfig config;
  ASSERT_TRUE(ReadJson(*text, config));
  EXPECT_EQ(config.server, central.origin());
  EXPECT_EQ(config.device_id, id);
  ASSERT_EQ(config.token.size(), 64u);
  EXPECT_EQ(*text, WriteJsonIndented(config, "  ").value());
  EXPECT_EQ(fs::status(data / "player.json").permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);

  CurlClient client;
  SyncResponse reply;
  SyncRequest request;
  request.version = "0.1.0";
  request.platform = "linux/amd64";
  Status synced =
      apiPost({}, client, config.server + "/api/player/sync", config.token, request, reply);
  ASSERT_TRUE(synced) << synced.error().message();
  EXPECT_EQ(reply.poll_seconds, 300);
  EXPECT_TRUE(reply.snapshot.has_value());

  // Paired already: refused before the server is asked.
  const Outcome again = runDirectory(args, {.input = code + "\n", .cwd = {}, .env = {}});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(
      again.err.find("player is already paired; preserve the current configuration before pairing "
                     "again\n"),
      std::string::npos)
      << again.err;
  EXPECT_EQ(readFile(data / "player.json").value(), *text);

  // The code is used up: with the file moved away the server refuses it.
  fs::rename(data / "player.json", data / "player.json.old");
  const Outcome used = runDirectory(args, {.input = code + "\n", .cwd = {}, .env = {}});
  EXPECT_EQ(used.status, 1);
  EXPECT_NE(used.err.find("server returned HTTP 403\n"), std::string::npos) << used.err;
  EXPECT_FALSE(fs::exists(data / "player.json"));
}

}  // namespace
}  // namespace signage
