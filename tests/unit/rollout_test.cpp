#include "signage/server/rollout.h"

#include <gtest/gtest.h>

#include "tests/test_util.h"

namespace signage {
namespace {

using std::chrono::minutes;

const Time kStart = ParseTime("2030-01-01T02:00:00Z").value();

// The canary is set before StartRollout, which refuses a plan without one. EXPECT is used because
// an ASSERT cannot return from a function that has a value to return.
BuildingUpdatePlan startedPlan() {
  BuildingUpdatePlan plan;
  plan.building_id = "b1";
  plan.canary = "canary";
  EXPECT_TRUE(StartRollout(plan, "0.3.0", "windows-amd64", "0.2.0", kStart));
  return plan;
}

ScreenReport report(std::string version, Time seen, Time rendered) {
  return {std::move(version), "windows-amd64", seen, rendered, Time{}};
}

TEST(RolloutTest, CanaryFirstThenEveryScreenOnceProven) {
  BuildingUpdatePlan plan = startedPlan();
  const ScreenReport old_screen = report("0.2.0", kStart, kStart);
  // Only the canary, only in the window, only on its platform.
  EXPECT_TRUE(OfferFor(plan, "canary", old_screen, true));
  EXPECT_FALSE(OfferFor(plan, "canary", old_screen, false));
  EXPECT_FALSE(OfferFor(plan, "other", old_screen, true));
  ScreenReport linux_screen = old_screen;
  linux_screen.platform = "linux-amd64";
  EXPECT_FALSE(OfferFor(plan, "canary", linux_screen, true));

  // Still on the old version: nothing moves.
  EXPECT_FALSE(Advance(plan, old_screen, std::nullopt, kStart.Add(minutes(1))));
  // Runs the new one but has not rendered since: still the canary phase.
  EXPECT_FALSE(Advance(plan, report("0.3.0", kStart.Add(minutes(2)), kStart), std::nullopt,
                       kStart.Add(minutes(2))));
  // The first report whose render is later than the start, so it begins the proving. The 30
  // minutes count from here, not from kStart.
  const Time t0 = kStart.Add(minutes(3));
  ASSERT_TRUE(Advance(plan, report("0.3.0", t0, t0), std::nullopt, t0));
  EXPECT_EQ(plan.rollout->phase, kPhaseProving);
  EXPECT_FALSE(OfferFor(plan, "other", old_screen, true));

  // Renders for 29 minutes: not yet; at 30, every other screen is offered it.
  const Time t29 = t0.Add(minutes(29)), t30 = t0.Add(minutes(30));
  EXPECT_FALSE(Advance(plan, report("0.3.0", t29, t29), std::nullopt, t29));
  // Seen at minute 30 but last rendered at minute 29, so only 29 minutes are proven. A screen that
  // still reports in is not enough.
  EXPECT_FALSE(Advance(plan, report("0.3.0", t30, t29), std::nullopt, t30));
  ASSERT_TRUE(Advance(plan, report("0.3.0", t30, t30), std::nullopt, t30));
  EXPECT_EQ(plan.rollout->phase, kPhaseAll);
  std::optional<UpdateOffer> offer = OfferFor(plan, "other", old_screen, true);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->version, "0.3.0");
  EXPECT_FALSE(offer->rollback);
  EXPECT_FALSE(OfferFor(plan, "other", report("0.3.0", t30, t30), true));

  // The owner rolls back: the old version goes to every newer screen at once.
  ASSERT_TRUE(RollBack(plan, t30));
  // The last argument is false, outside the window, and the offer still comes: a rollback does not
  // wait for the window as an update does.
  offer = OfferFor(plan, "other", report("0.3.0", t30, t30), false);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->version, "0.2.0");
  EXPECT_TRUE(offer->rollback);
  EXPECT_FALSE(OfferFor(plan, "other", old_screen, false));
}

TEST(RolloutTest, AFailedCanaryStopsTheRollOutWithTheReason) {
  const Time t0 = kStart.Add(minutes(3));
  const Time t10 = t0.Add(minutes(10));
  struct Case {
    std::string name;
    bool proving;  // the canary first ran the release and rendered at t0
    std::optional<ScreenReport> canary;
    std::optional<UpdateOutcome> outcome;
    std::string reason;
  };
  const Case kCases[] = {
      {"refused", false, std::nullopt,
       UpdateOutcome{"0.3.0", "refused", "release file's SHA-256 does not match its manifest", t10},
       "the canary refused release 0.3.0: release file's SHA-256 does not match its manifest"},
      {"undone while proving", true, report("0.2.0", t10, t10),
       UpdateOutcome{"0.3.0", "restored", "the new version did not render within 5 minutes", t10},
       "the canary undid release 0.3.0: the new version did not render within 5 minutes"},
      {"went back", true, report("0.2.0", t10, t10), std::nullopt,
       "the canary went back from 0.3.0 to 0.2.0"},
      {"page silent", true, report("0.3.0", t10, t0.Add(minutes(4))), std::nullopt,
       "the canary runs 0.3.0 but its page stopped rendering"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BuildingUpdatePlan plan = startedPlan();
    if (c.proving) {
      ASSERT_TRUE(Advance(plan, report("0.3.0", t0, t0), std::nullopt, t0));
    }
    ASSERT_TRUE(Advance(plan, c.canary, c.outcome, t10));
    EXPECT_EQ(plan.rollout->phase, kPhaseFailed);
    EXPECT_EQ(plan.rollout->reason, c.reason);
    EXPECT_FALSE(OfferFor(plan, "canary", report("0.2.0", t10, t10), true));
    EXPECT_FALSE(OfferFor(plan, "other", report("0.2.0", t10, t10), true));
    // Nothing moves a stopped roll-out but the owner.
    EXPECT_FALSE(Advance(plan, report("0.3.0", t10, t10), std::nullopt, t10.Add(minutes(60))));
  }
}

// A canary started again while proving (a power cut, say) reports no render
// until its page draws: that holds the roll-out, neither failing nor proving it.
TEST(RolloutTest, ACanaryYetToDrawAgainHoldsTheRollOut) {
  BuildingUpdatePlan plan = startedPlan();
  const Time t0 = kStart.Add(minutes(3));
  ASSERT_TRUE(Advance(plan, report("0.3.0", t0, t0), std::nullopt, t0));
  const Time t60 = t0.Add(minutes(60));
  EXPECT_FALSE(Advance(plan, report("0.3.0", t60, Time{}), std::nullopt, t60));
  EXPECT_EQ(plan.rollout->phase, kPhaseProving);
  EXPECT_TRUE(Advance(plan, report("0.3.0", t60, t60), std::nullopt, t60));
  EXPECT_EQ(plan.rollout->phase, kPhaseAll);
}

// A refusal of the same version heard before this roll-out began belongs to
// an earlier one: started again, the roll-out waits for the canary anew.
TEST(RolloutTest, AnOutcomeFromBeforeTheStartIsNotThisRollOuts) {
  BuildingUpdatePlan plan = startedPlan();
  const UpdateOutcome earlier{"0.3.0", "refused", "bad signature", kStart.Add(minutes(-1))};
  EXPECT_FALSE(Advance(plan, std::nullopt, earlier, kStart.Add(minutes(1))));
  EXPECT_EQ(plan.rollout->phase, kPhaseCanary);
}

TEST(RolloutTest, StartNeedsACanaryAndRollBackAnEarlierVersion) {
  BuildingUpdatePlan plan;
  plan.building_id = "b1";
  Status s = StartRollout(plan, "0.3.0", "windows-amd64", "0.2.0", kStart);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), ErrorCode::kConflict);
  EXPECT_FALSE(RollBack(plan, kStart));
  plan.canary = "canary";
  // An empty previous version does not stop the start, but it leaves RollBack nothing to return
  // to.
  ASSERT_TRUE(StartRollout(plan, "0.3.0", "windows-amd64", "", kStart));
  EXPECT_FALSE(RollBack(plan, kStart));  // the canary's version was not known
}

}  // namespace
}  // namespace signage
