#include "signage/store/update_plans.h"

#include <gtest/gtest.h>

#include "tests/test_util.h"

namespace signage {
namespace {

TEST(UpdatePlansFileTest, MissingIsNoPlansAndChangesSurviveAReopen) {
  TempDir dir;
  FailingWriter writer;
  std::unique_ptr<UpdatePlansFile> file = OpenUpdatePlans(dir.path(), &writer).value();
  EXPECT_TRUE(file->View()->buildings.empty());
  // An update that changes nothing writes nothing.
  ASSERT_TRUE(file->Update([](UpdatePlans&) -> Status { return {}; }));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "updates.json"));

  BuildingUpdatePlan plan;
  plan.building_id = "b1";
  plan.canary = "d1";
  plan.rollout = Rollout{"0.3.0",
                         "windows-amd64",
                         "0.2.0",
                         kPhaseProving,
                         ParseTime("2030-01-01T02:00:00Z").value(),
                         ParseTime("2030-01-01T02:05:00Z").value(),
                         ""};
  ASSERT_TRUE(file->Update([&](UpdatePlans& p) -> Status {
    p.buildings.push_back(plan);
    return {};
  }));
  writer.fail = true;
  Status failed = file->Update([](UpdatePlans& p) -> Status {
    p.buildings.clear();
    return {};
  });
  writer.fail = false;
  EXPECT_FALSE(failed);
  std::unique_ptr<UpdatePlansFile> reopened = OpenUpdatePlans(dir.path()).value();
  EXPECT_EQ(*reopened->View(), *file->View());
  ASSERT_NE(reopened->View()->Find("b1"), nullptr);
  EXPECT_EQ(*reopened->View()->Find("b1"), plan);
  EXPECT_EQ(reopened->View()->Find("b2"), nullptr);
}

TEST(UpdatePlansFileTest, AFileThatIsNoPlanIsKeptAndRefused) {
  TempDir dir;
  ASSERT_TRUE(atomicWrite(dir.path() / "updates.json", "{\"buildings\": 3}", kOwnerOnly));
  Result<std::unique_ptr<UpdatePlansFile>> file = OpenUpdatePlans(dir.path());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message().rfind("read update plans (preserved on disk): ", 0), 0u);
}

}  // namespace
}  // namespace signage
