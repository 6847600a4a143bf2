// The file seam on the platform at hand (POSIX, or Windows under Wine):
// whole replacement through a temporary file, the errors of reading, and the
// refusal of names that the system cannot take.
#include "signage/platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace signage {
namespace {

namespace fs = std::filesystem;
// Owner read and write, octal 0600. Each atomicWrite in these tests passes it, but none of them
// checks the mode that results.
constexpr fs::perms kFileMode = fs::perms::owner_read | fs::perms::owner_write;

// The names in dir, for checking that no temporary file is left behind.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // directory_iterator gives entries in no set order, so the sort is what lets callers compare
  // with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FilesTest, AtomicWriteCreatesAndReplacesWholeAndLeavesNoTemporaryFile) {
  TempDir tmp;
  const fs::path target = tmp.path() / "a" / "b" / "state.json";
  // Neither "a" nor "b" exists yet, so this first write must make both folders as well.
  ASSERT_TRUE(atomicWrite(target, "first", kFileMode));
  ASSERT_TRUE(atomicWrite(target, "second, longer", kFileMode));
  // Shorter than the 14 characters before it: bytes written over the old file in place would read
  // back as "3econd, longer".
  ASSERT_TRUE(atomicWrite(target, "3", kFileMode, /*flush=*/false));
  Result<std::string> got = readFile(target);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "3");
  EXPECT_EQ(namesIn(target.parent_path()), std::vector<std::string>{"state.json"});
}

TEST(FilesTest, ReplaceFileMovesOntoAnExistingTarget) {
  TempDir tmp;
  ASSERT_TRUE(atomicWrite(tmp.path() / "from", "new", kFileMode));
  ASSERT_TRUE(atomicWrite(tmp.path() / "to", "old", kFileMode));
  ASSERT_TRUE(replaceFile(tmp.path() / "from", tmp.path() / "to"));
  EXPECT_EQ(readFile(tmp.path() / "to").value(), "new");
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"to"});

  // A failed replacement must leave the target as it was, so "to" still holds "new" from the move
  // above.
  Status missing = replaceFile(tmp.path() / "gone", tmp.path() / "to");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorCode::kNotFound);
  EXPECT_EQ(readFile(tmp.path() / "to").value(), "new");
}

TEST(FilesTest, ReadingAMissingFileIsNotFoundAndNamesThePath) {
  TempDir tmp;
  Result<std::string> got = readFile(tmp.path() / "missing.json");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), ErrorCode::kNotFound);
  EXPECT_NE(got.error().message().find("missing.json"), std::string::npos)
      << got.error().message();
}

TEST(FilesTest, WritingWhereADirectoryStandsFailsAndKeepsIt) {
  TempDir tmp;
  ASSERT_TRUE(makeDirs(tmp.path() / "dir" / "inner"));
  ASSERT_TRUE(makeDirs(tmp.path() / "dir"));  // existing: no error
  Status s = atomicWrite(tmp.path() / "dir", "x", kFileMode);
  ASSERT_FALSE(s);
  // rfind with position 0 matches only at the start, so this is a prefix test. It shows that the
  // failure came at the rename, after the temporary file was written; the name list below then
  // proves that file was removed.
  EXPECT_EQ(s.error().message().rfind("rename ", 0), 0u) << s.error().message();
  EXPECT_TRUE(fs::is_directory(tmp.path() / "dir" / "inner"));
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"dir"});
}

TEST(FilesTest, NamesHoldingNulAreRefused) {
  TempDir tmp;
  // The explicit length 3 keeps the NUL and the "b". Built from the bare literal, the string would
  // end at the NUL and give the valid name "a".
  const fs::path bad = tmp.path() / std::string("a\0b", 3);
  EXPECT_EQ(atomicWrite(bad, "x", kFileMode).error().code(), ErrorCode::kInvalidArgument);
  EXPECT_EQ(readFile(bad).error().code(), ErrorCode::kInvalidArgument);
  EXPECT_EQ(replaceFile(bad, tmp.path() / "t").error().code(), ErrorCode::kInvalidArgument);
  EXPECT_EQ(makeDirs(bad).error().code(), ErrorCode::kInvalidArgument);
}

}  // namespace
}  // namespace signage
