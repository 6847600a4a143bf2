/*
 * Checks that a table keyed by device id replaces an entry whole when it is set again, and that a
 * map read from it earlier keeps the old values.
 */
#include "signage/server/live_table.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace signage {
namespace {

TEST(LiveTableTest, SetReplacesAnEntryWholeAndCopiesOutliveLaterSets) {
  LiveTable<DeviceStatus> table;
  EXPECT_FALSE(table.Find("d1").has_value());
  EXPECT_TRUE(table.All().empty());

  DeviceStatus first;
  first.revision = 1;
  first.version = "0.1.0";
  DeviceStatus second;
  second.revision = 2;
  table.Set("d1", first);
  table.Set("d2", DeviceStatus{});
  const std::map<std::string, DeviceStatus> before = table.All();
  table.Set("d1", second);

  ASSERT_TRUE(table.Find("d1").has_value());
  EXPECT_EQ(table.Find("d1")->revision, 2);
  EXPECT_EQ(table.Find("d1")->version, "");  // replaced, not merged
  ASSERT_EQ(before.size(), 2u);
  // The map read before the second Set still has revision 1 while the table now answers 2.
  EXPECT_EQ(before.at("d1").revision, 1);
  EXPECT_EQ(before.at("d1").version, "0.1.0");
  EXPECT_EQ(table.All().size(), 2u);
}

}  // namespace
}  // namespace signage
