#include "signage/player/update_supervisor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "signage/player/update_record.h"
#include "tests/release_fixtures.h"
#include "tests/test_util.h"

namespace signage {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;

// What the children were asked to do; outlives each of them.
struct ChildLog {
  int input_closes = 0;
  int kills = 0;
};

// A child that ends with exit_code after `runs` looks, or never; each look
// moves the fake clock on by the look's timeout, as waiting would.
struct FakeChild final : Subprocess {
  FakeClock& clock;
  ChildLog& log;
  int runs;
  std::optional<int> exit_code;
  std::function<void(int look)> on_look;
  bool input_closed = false, killed = false;
  int looks = 0;

  FakeChild(FakeClock& c, ChildLog& l, int r, std::optional<int> code)
      : clock(c), log(l), runs(r), exit_code(code) {}
  std::optional<int> Wait(milliseconds timeout) override {
    if (killed || input_closed) return 137;
    ++looks;
    if (on_look) on_look(looks);
    // The code comes on look number `runs`, before the clock moves: with runs 2 the first look
    // uses up its timeout and the second returns the code. Without an exit_code the child runs
    // until its input is closed or it is killed.
    if (exit_code && looks >= runs) return exit_code;
    clock.Advance(timeout);
    return std::nullopt;
  }
  void CloseInput() override {
    input_closed = true;
    ++log.input_closes;
  }
  void Kill() override {
    killed = true;
    ++log.kills;
  }
  std::optional<std::string> ReadLine() override { return std::nullopt; }
};

struct Fixture {
  TempDir dir;
  FakeClock clock;
  std::stop_source stop;
  int installed_runs = 0;
  int starts = 0;
  std::vector<std::string> launched;  // the version each child was told it is
  ChildLog children;
  std::function<std::unique_ptr<FakeChild>()> make_child;

  Fixture() {
    // The executable and the manifest must come from the same signed release, because the
    // supervisor compares them before it starts a child.
    const test::SignedRelease& r = test::kSignedReleases[1];  // 0.3.0
    const std::filesystem::path kept = VersionDir(dir.path(), "0.3.0");
    EXPECT_TRUE(atomicWrite(kept / PlayerExeName(), r.file, kOwnerOnly));
    EXPECT_TRUE(atomicWrite(kept / "manifest.json", r.manifest, kOwnerOnly));
    EXPECT_TRUE(SaveUpdateRecord(dir.path(), UpdateRecord{.current = "0.3.0",
                                                          .previous = "",
                                                          .step = kUpdateTrial,
                                                          .trial_since = clock.Now(),
                                                          .trial_starts = 0,
                                                          .outcome = std::nullopt,
                                                          .failed = {},
                                                          .refused = {}}));
  }

  SupervisorOptions options() {
    SupervisorOptions o;
    o.dir = dir.path();
    o.listen = "127.0.0.1:8765";
    o.key = ParseReleaseKey(test::kReleaseKeyA).value();
    o.clock = &clock;
    o.wait = [this](std::stop_token, milliseconds d) {
      clock.Advance(d);
      return true;
    };
    // Stands in for the installed version: it counts the run, reports no switch and ends at once
    // without error.
    o.run_here = [this](std::stop_token, bool& switched) {
      ++installed_runs;
      switched = false;
      return Status{};
    };
    o.start_child = [this](const std::filesystem::path&, const std::vector<std::string>&,
                           const std::vector<std::pair<std::string, std::string>>& env)
        -> Result<std::unique_ptr<Subprocess>> {
      // Counted before make_child runs, so a make_child that reads starts sees the number of the
      // start in progress.
      ++starts;
      launched.push_back(env.at(0).second);
      std::unique_ptr<FakeChild> child = make_child();
      return std::unique_ptr<Subprocess>(std::move(child));
    };
    return o;
  }
  UpdateRecord record() const { return LoadUpdateRecord(dir.path()).value(); }
};

// The record once the trial of 0.3.0 failed: the installed version back,
// the reason kept for it to report, 0.3.0 never taken again.
void expectRestored(const UpdateRecord& r, const std::string& reason) {
  // An empty current stands for the installed version, and an empty step means no trial is open.
  EXPECT_EQ(r.current, "");
  EXPECT_EQ(r.step, "");
  ASSERT_TRUE(r.outcome);
  EXPECT_EQ(r.outcome->version, "0.3.0");
  EXPECT_EQ(r.outcome->result, "restored");
  EXPECT_NE(r.outcome->reason.find(reason), std::string::npos) << r.outcome->reason;
  EXPECT_EQ(r.failed, std::vector<std::string>{"0.3.0"});
}

TEST(UpdateSupervisorTest, ANewVersionThatExitsAtStartIsUndoneAtOnce) {
  Fixture f;
  // Exits with code 3 on the first look, before any time passes. One such exit is enough to undo
  // the trial, so starts stays at 1.
  f.make_child = [&f] { return std::make_unique<FakeChild>(f.clock, f.children, 1, 3); };
  EXPECT_TRUE(superviseUpdates(f.stop.get_token(), f.options()));
  EXPECT_EQ(f.starts, 1);
  EXPECT_EQ(f.launched, std::vector<std::string>{"0.3.0"});
  expectRestored(f.record(), "exit code 3 before it showed the directory");
  EXPECT_EQ(f.installed_runs, 1);
}

TEST(UpdateSupervisorTest, ANewVersionThatNeverRendersIsEndedAtTheBound) {
  Fixture f;
  f.make_child = [&f] { return std::make_unique<FakeChild>(f.clock, f.children, 0, std::nullopt); };
  // Each look moves the clock by its own timeout, so the limit of two seconds over the bound below
  // catches a supervisor that looks too rarely.
  const auto before = f.clock.SteadyNow();
  EXPECT_TRUE(superviseUpdates(f.stop.get_token(), f.options()));
  EXPECT_EQ(f.children.kills, 1);
  EXPECT_GE(f.clock.SteadyNow() - before, kTrialBound);
  EXPECT_LT(f.clock.SteadyNow() - before, kTrialBound + std::chrono::seconds(2));
  expectRestored(f.record(), "did not show the directory within 5 minutes");
}

TEST(UpdateSupervisorTest, ANewVersionThatProvesItselfKeepsRunningUntilTheStop) {
  Fixture f;
  f.make_child = [&f] {
    auto child = std::make_unique<FakeChild>(f.clock, f.children, 0, std::nullopt);
    child->on_look = [&f](int look) {
      if (look == 30) {  // the child settles the record, as its update task does
        // The cleared step on disk is what tells the supervisor that the trial is over; from then
        // on the bound must no longer end the child.
        UpdateRecord r = f.record();
        r.step.clear();
        ASSERT_TRUE(SaveUpdateRecord(f.dir.path(), r));
      }
      if (look == 600) f.stop.request_stop();  // well past the bound
    };
    return child;
  };
  EXPECT_TRUE(superviseUpdates(f.stop.get_token(), f.options()));
  EXPECT_EQ(f.starts, 1);
  // The stop closes the child's input once and the fake child then ends, so no kill is needed.
  EXPECT_EQ(f.children.input_closes, 1);
  EXPECT_EQ(f.children.kills, 0);
  const UpdateRecord r = f.record();
  EXPECT_EQ(r.current, "0.3.0");
  EXPECT_EQ(r.step, "");
  EXPECT_EQ(f.installed_runs, 0);
}

TEST(UpdateSupervisorTest, ASettledVersionThatCrashesIsStartedAgain) {
  Fixture f;
  UpdateRecord settled = f.record();
  settled.step.clear();
  ASSERT_TRUE(SaveUpdateRecord(f.dir.path(), settled));
  f.make_child = [&f] {
    // The stop comes while the third child is being made, so the first two crashes are followed by
    // a restart and the third is not.
    if (f.starts == 3) f.stop.request_stop();
    return std::make_unique<FakeChild>(f.clock, f.children, 1, 139);
  };
  EXPECT_TRUE(superviseUpdates(f.stop.get_token(), f.options()));
  EXPECT_EQ(f.starts, 3);
  EXPECT_EQ(f.record().current, "0.3.0");
}

TEST(UpdateSupervisorTest, KeptFilesThatNoLongerMatchTheirManifestAreNeverRun) {
  Fixture f;
  // Replaces only the executable; the signed manifest beside it stays, so the two no longer agree.
  ASSERT_TRUE(atomicWrite(VersionDir(f.dir.path(), "0.3.0") / PlayerExeName(),
                          std::string("release 0.3"), kOwnerOnly));
  f.make_child = [&f] { return std::make_unique<FakeChild>(f.clock, f.children, 1, 0); };
  EXPECT_TRUE(superviseUpdates(f.stop.get_token(), f.options()));
  EXPECT_EQ(f.starts, 0);
  expectRestored(f.record(), "do not match its signed manifest");
}

TEST(UpdateSupervisorTest, ATrialThatKeepsBeingCutShortEndsAfterThreeStarts) {
  Fixture f;
  // Power cuts: each start is cut short before the version proves itself,
  // which the child reports as a clean end.
  f.make_child = [&f] { return std::make_unique<FakeChild>(f.clock, f.children, 2, 0); };
  // A clean exit leaves the trial open, unlike the exit with code 3 above, so the version is
  // started again. The third start without proof uses up the trial.
  EXPECT_TRUE(superviseUpdates(f.stop.get_token(), f.options()));
  EXPECT_EQ(f.starts, 3);
  expectRestored(f.record(), "in 3 starts");
}

TEST(UpdateSupervisorTest, TheTrialBoundCanOnlyBeShortened) {
  using std::chrono::seconds;
  const struct {
    const char* value;
    std::chrono::milliseconds bound;
  } cases[] = {
      {nullptr, kTrialBound}, {"20", seconds(20)},  {"3", seconds(10)}, {"-5", seconds(10)},
      {"86400", kTrialBound}, {"20s", kTrialBound}, {"", kTrialBound},
      {"9223372036854775807", kTrialBound},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trialBoundFrom(c.value), c.bound) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace signage
