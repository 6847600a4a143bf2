// The release scripts under scripts/ with the public tools they use
// (openssl, sha256sum, base64): what they make is what the program checks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "signage/model/release.h"
#include "signage/store/releases.h"
#include "tests/process_runner.h"
#include "tests/test_util.h"

namespace signage {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Runs the release scripts through bash as child processes and gives what they write to the
// program's own parsing and checking functions. The test makes a key pair, signs a small file with
// the private half, then opens the manifest with the public half. Order matters: signing needs the
// key on disk, and the closing loop of bad calls reuses both key and file.
Outcome runScript(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> all = {std::string(DIRECTORY_SOURCE_DIR) + "/scripts/" + script};
  all.insert(all.end(), args.begin(), args.end());
  std::unique_ptr<ChildProcess> child = ChildProcess::StartProgram("/bin/bash", all, {});
  if (!child) return {};
  const std::optional<int> status = child->wait(seconds(60));
  // No status from the 60-second wait becomes -1, which matches none of the exit codes expected
  // below.
  return {status.value_or(-1), child->out(), child->err()};
}

TEST(ReleaseScriptsTest, AKeyPairAndASignedReleaseFromThePublicToolsPassTheChecks) {
  TempDir dir;
  const fs::path keys = dir.path() / "keys", exe = dir.path() / "directory.exe";
  Outcome o = runScript("release-key.sh", {keys.string()});
  ASSERT_EQ(o.status, 0) << o.err;
  struct stat st {};
  ASSERT_EQ(::stat((keys / "release-private.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Never over a key that exists.
  o = runScript("release-key.sh", {keys.string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("exists; not overwriting"), std::string::npos) << o.err;

  ASSERT_TRUE(atomicWrite(exe, std::string("MZ a player build\n"), kOwnerOnly));
  const std::string private_key = (keys / "release-private.pem").string();
  o = runScript("sign-release.sh", {private_key, exe.string(), "1.2.3", "windows-amd64", "7"});
  ASSERT_EQ(o.status, 0) << o.err;

  const ReleaseKey key = ParseReleaseKey(readAll(keys / "release-public.pem")).value();
  EXPECT_NE(o.out.find("windows-amd64, 18 bytes"), std::string::npos) << o.out;
  Result<ReleaseManifest> m =
      OpenReleaseManifest(readAll(dir.path() / "directory.exe.manifest"), key);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, "1.2.3");
  EXPECT_EQ(m->file, "directory.exe");
  const Time now = SystemClock::Instance().Now();
  EXPECT_TRUE(CheckReleaseClaims(*m, {"windows-amd64", "1.2.2", now}));
  EXPECT_FALSE(
      CheckReleaseClaims(*m, {"windows-amd64", "1.2.2", now.Add(std::chrono::hours(8 * 24))}));
  EXPECT_TRUE(CheckReleaseFile(*m, readAll(exe)));

  // A server built without a key takes the release with the key its
  // variable names, and says why when that names no key.
  if (PinnedReleaseKeyPem().empty()) {
    const std::vector<std::string> args = {"release", "-data", (dir.path() / "data").string(),
                                           exe.string() + ".manifest", exe.string()};
    RunOptions with_key;
    with_key.env = {std::string(kReleaseKeyVariable) + "=" +
                    (keys / "release-public.pem").string()};
    o = runDirectory(args, with_key);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out,
              "Release 1.2.3 for windows-amd64 kept. Start it for a building in the console.\n");
    with_key.env = {std::string(kReleaseKeyVariable) + "=" + private_key};
    o = runDirectory(args, with_key);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find(std::string(kReleaseKeyVariable) + " ("), std::string::npos) << o.err;
  }

  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {private_key, exe.string(), "1.2.x", "windows-amd64"},
           {private_key, exe.string(), "1.2.3", "windows/amd64"},
           {private_key, exe.string(), "1.2.3", "windows-amd64", "0"},
           {private_key, exe.string()},
       }) {
    SCOPED_TRACE(testing::PrintToString(bad));
    EXPECT_EQ(runScript("sign-release.sh", bad).status, 2);
  }
}

}  // namespace
}  // namespace signage
