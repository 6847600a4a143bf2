// Every API call of the central server that stores a change, each with its
// state write failing in each way: a full disk before the write starts, and
// each step of the atomic replace in turn. Up to the rename the call is
// refused with its own status and the write's error, memory and file keep
// what they had, and the same call goes through once the disk works again;
// once the rename has happened (only the directory flush failed) the change
// stands and the call succeeds. Either way a restart finds what memory holds.
// Sync is not here: it never writes the state file (DeviceTest).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "signage/json/json_reader.h"
#include "signage/json/json_record.h"
#include "signage/model/model_json.h"
#include "tests/server_harness.h"

namespace signage {
namespace {

// A valid directory as the console sends it.
constexpr char kDirectory[] =
    R"({"title":"Plaza","timezone":"America/Chicago","background":"#112233",)"
    R"("foreground":"#ffffff","weatherLabel":"","latitude":0,"longitude":0,)"
    R"("weatherEnabled":false,"tenants":[{"id":"","suite":"101","name":"Tenant A"}]})";

// What a case's request may refer to, made before the failure is armed.
struct Context {
  std::string seed;  // the seed building's id
  std::string device;
  std::string code;  // the device's pairing code
};

struct WriteCase {
  std::string name;
  bool owner;         // signed in first (false: the setup itself)
  bool needs_device;  // a registered device to revoke or pair
  std::function<std::string(const Context&)> path;
  std::function<std::string(const ServerHarness&, const Context&)> body;
  int done;                                   // the status of success
  std::function<bool(const State&)> changed;  // true once the call's change is in a state
  int refused;                                // the status when the write fails
  std::optional<std::string> error;           // the refusal's fixed text; else the write's error
};

const Building& seed(const State& s) { return s.buildings->front(); }
const StoredDevice& device(const State& s) { return s.devices->front(); }

const WriteCase kWriteCases[] = {
    {"setup", false, false, [](const Context&) { return std::string("/api/setup"); },
     [](const ServerHarness& h, const Context&) {
       return R"({"key":")" + h.setupKey() + R"(","username":"owner","password":")" +
              kTestPassword + R"("})";
     },
     200, [](const State& s) { return s.admin.has_value(); }, 409,
     "Administrator already configured, or could not save account."},
    {"new building", true, false, [](const Context&) { return std::string("/api/buildings"); },
     [](const ServerHarness&, const Context&) { return std::string(R"({"name":"Tower"})"); }, 201,
     [](const State& s) { return s.buildings->size() == 2; }, 400, std::nullopt},
    {"save", true, false, [](const Context& c) { return "/api/buildings/" + c.seed + "/save"; },
     [](const ServerHarness&, const Context&) {
       return std::string(R"({"version":1,"directory":)") + kDirectory + "}";
     },
     200, [](const State& s) { return seed(s).draft.title == "Plaza"; }, 409, std::nullopt},
    {"publish", true, false,
     [](const Context& c) { return "/api/buildings/" + c.seed + "/publish"; },
     [](const ServerHarness&, const Context&) { return std::string(R"({"version":1})"); }, 200,
     [](const State& s) { return seed(s).published.revision == 2; }, 409, std::nullopt},
    {"restore", true, false,
     [](const Context& c) { return "/api/buildings/" + c.seed + "/restore"; },
     [](const ServerHarness&, const Context&) {
       return std::string(R"({"revision":1,"version":1})");
     },
     200, [](const State& s) { return seed(s).draft_version == 2; }, 409, std::nullopt},
    {"create device", true, false, [](const Context&) { return std::string("/api/devices"); },
     [](const ServerHarness&, const Context& c) {
       return R"({"buildingId":")" + c.seed + R"(","name":"Lobby"})";
     },
     201, [](const State& s) { return s.devices->size() == 1; }, 400, std::nullopt},
    {"revoke device", true, true,
     [](const Context& c) { return "/api/devices/" + c.device + "/revoke"; },
     [](const ServerHarness&, const Context&) { return std::string("{}"); }, 200,
     [](const State& s) { return device(s).revoked; }, 404, std::nullopt},
    {"pair", true, true, [](const Context&) { return std::string("/api/player/pair"); },
     [](const ServerHarness&, const Context& c) { return R"({"code":")" + c.code + R"("})"; }, 200,
     [](const State& s) { return !device(s).token_hash.empty(); }, 403, std::nullopt},
};

// How the write fails: before it starts, as a full disk does, or at one step.
struct Failure {
  std::string name;
  std::optional<WriteStep> step;  // nullopt: the full disk
  bool stands;                    // the change is on disk all the same
};

std::vector<Failure> failures() {
  std::vector<Failure> out = {{"full disk", std::nullopt, false}};
  for (const WriteStepCase& c : kWriteStepCases) {
    out.push_back({std::string(writeStepName(c.step)), c.step, c.stands});
  }
  return out;
}

std::string writeError(const Failure& f, const std::filesystem::path& file) {
  if (!f.step) return "write " + file.string() + ": no space left on device";
  return std::string(writeStepName(*f.step)) + " " + file.string() + ": input/output error";
}

void arm(FailingWriter& writer, const Failure& f) {
  if (f.step) {
    writer.FailAt(f.step);
  } else {
    writer.fail = true;
  }
}

void disarm(FailingWriter& writer) {
  writer.fail = false;
  writer.FailAt(std::nullopt);
}

State readState(const std::filesystem::path& file) {
  State state;
  Result<std::string> text = readFile(file);
  if (!text) {
    ADD_FAILURE() << text.error().message();
    return state;
  }
  EXPECT_TRUE(ReadJson(*text, state));
  return state;
}

TEST(WriteFailureTest, EveryStoredChangeAtEveryFailedStep) {
  for (const WriteCase& c : kWriteCases) {
    for (const Failure& f : failures()) {
      SCOPED_TRACE(c.name + ", " + f.name);
      FailingWriter writer;
      ServerHarness h("http://127.0.0.1:9870", std::nullopt, &writer);
      ASSERT_NE(h.server, nullptr);
      const std::filesystem::path file = h.data() / "state.json";
      Context ctx;
      ctx.seed = std::string((*h.server->store().View()->buildings)[0].id);
      if (c.owner) {
        ASSERT_NO_FATAL_FAILURE(h.SignIn());
      }
      if (c.needs_device) {
        http::Response r =
            h.Post("/api/devices", R"({"buildingId":")" + ctx.seed + R"(","name":"Lobby"})");
        ASSERT_EQ(r.status, 201) << r.body;
        ctx.device = std::string(ServerHarness::Json(r).at("id").as_string());
        ctx.code = std::string(ServerHarness::Json(r).at("code").as_string());
      }
      const State memory_before = *h.server->store().View();
      ASSERT_FALSE(c.changed(memory_before));
      const std::string file_before = *readFile(file);
      const std::string reply_before = c.owner ? h.Get("/api/state").body : "";
      const std::string path = c.path(ctx), body = c.body(h, ctx);

      test::LogCapture log;  // the failed directory flush is logged
      arm(writer, f);
      http::Response r = h.Post(path, body);
      disarm(writer);

      if (f.stands) {
        EXPECT_EQ(r.status, c.done) << r.body;
        EXPECT_TRUE(c.changed(*h.server->store().View()));
        EXPECT_EQ(readState(file), *h.server->store().View());
      } else {
        EXPECT_EQ(r.status, c.refused) << r.body;
        EXPECT_EQ(ServerHarness::Error(r), c.error.value_or(writeError(f, file)));
        EXPECT_EQ(*h.server->store().View(), memory_before);
        if (c.owner) {
          EXPECT_EQ(h.Get("/api/state").body, reply_before);
        }
        EXPECT_EQ(*readFile(file), file_before);
      }
      // A restart finds what memory holds.
      {
        Result<std::unique_ptr<Store>> restarted = OpenStore(h.data());
        ASSERT_TRUE(restarted) << restarted.error().message();
        EXPECT_EQ(*(*restarted)->View(), *h.server->store().View());
      }
      // Nothing the refused call needed was used up: it goes through now.
      if (!f.stands) {
        http::Response again = h.Post(path, body);
        EXPECT_EQ(again.status, c.done) << again.body;
      }
    }
  }
}

}  // namespace
}  // namespace signage
