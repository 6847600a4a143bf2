// The file seam's POSIX modes: a written file gets the mode asked for, and
// the folders made on the way are its owner's alone.
#include "signage/platform/files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/test_util.h"

namespace signage {
namespace {

namespace fs = std::filesystem;

unsigned modeOf(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()); }

TEST(FilesPosixTest, AtomicWriteSetsTheModeAndMakesOwnerOnlyFolders) {
  TempDir tmp;
  const fs::path target = tmp.path() / "a" / "b" / "key.txt";
  ASSERT_TRUE(atomicWrite(target, "first", fs::perms::owner_read | fs::perms::owner_write));
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(modeOf(tmp.path() / "a"), 0700u);
  EXPECT_EQ(modeOf(tmp.path() / "a" / "b"), 0700u);
  ASSERT_TRUE(atomicWrite(target, "second", fs::perms::owner_read));
  EXPECT_EQ(readFile(target).value(), "second");
  EXPECT_EQ(modeOf(target), 0400u);
}

}  // namespace
}  // namespace signage
