// The store on POSIX: owner-only modes of the data folder and the state
// file, the system's text for a data folder that cannot be made, and a real
// disk that fills up or turns read-only (a small tmpfs; skipped where the
// test may not mount one).
#include "signage/store/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/test_util.h"
#include "tests/tmpfs_mount.h"

namespace signage {
namespace {
namespace fs = std::filesystem;

unsigned modeOf(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()); }

std::string slurp(const fs::path& p) {
  Result<std::string> s = readFile(p);
  return s ? *s : std::string();
}

TEST(StorePosixTest, DataFolderAndStateFileAreOwnerOnly) {
  TempDir tmp;
  const fs::path data = tmp.path() / "nested" / "data";
  Result<std::unique_ptr<Store>> store = OpenStore(data);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ(modeOf(data), 0700u);
  EXPECT_EQ(modeOf(tmp.path() / "nested"), 0700u);
  EXPECT_EQ(modeOf(data / "state.json"), 0600u);
}

TEST(StorePosixTest, DataFolderUnderAFileIsNotADirectory) {
  TempDir tmp;
  std::ofstream(tmp.path() / "file") << "x";
  Result<std::unique_ptr<Store>> store = OpenStore(tmp.path() / "file" / "data");
  ASSERT_FALSE(store.has_value());
  EXPECT_NE(store.error().message().find("not a directory"), std::string::npos)
      << store.error().message();
}

TEST(StorePosixTest, FullAndReadOnlyDisksLoseNothing) {
  TempDir tmp;
  test::TmpfsMount mnt(tmp.path() / "disk", "size=256k");
  if (!mnt.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const fs::path data = tmp.path() / "disk" / "data";
  auto store = std::move(*OpenStore(data));
  const std::string file_before = slurp(store->path());

  // Fill the disk, leaving less room than one state file.
  {
    std::ofstream filler(tmp.path() / "disk" / "filler", std::ios::binary);
    const std::string chunk(4096, 'x');
    while (filler.write(chunk.data(), chunk.size())) {
    }
  }
  std::shared_ptr<const State> before = store->View();
  Status s = renameBuilding(*store, "Tower");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("no space left on device"), std::string::npos)
      << s.error().message();
  EXPECT_EQ(store->View(), before);
  EXPECT_EQ(slurp(store->path()), file_before);
  EXPECT_TRUE(pendingFiles(data).empty());

  fs::remove(tmp.path() / "disk" / "filler");
  ASSERT_TRUE(mnt.RemountReadOnly());
  s = renameBuilding(*store, "Tower");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("read-only file system"), std::string::npos)
      << s.error().message();
  EXPECT_EQ(store->View(), before);
  EXPECT_EQ(slurp(store->path()), file_before);
}

}  // namespace
}  // namespace signage
