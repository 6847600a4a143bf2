/*
 * Exercises the folder of kept releases: which ones stay, in what order, and what survives a
 * refusal or a failed write. Accept checks a manifest and its file and keeps them on disk, List
 * gives the kept ones from the earliest accepted to the latest, and ReadRelease returns a file's
 * bytes. Several shelves are opened on one folder, so the tests also show that the disk, not one
 * shelf's memory, decides what is kept.
 */
#include "signage/store/releases.h"

#include <gtest/gtest.h>

#include "tests/release_fixtures.h"
#include "tests/test_util.h"

namespace signage {
namespace {

using test::kSignedReleases;

class ReleaseShelfTest : public ::testing::Test {
 protected:
  // Each call opens another shelf on the same folder, clock and writer, which stands for a
  // restart, a second process or, with another key, a server that trusts a different signer.
  Result<std::unique_ptr<ReleaseShelf>> open(std::string_view pem = test::kReleaseKeyA) {
    return ReleaseShelf::Open(dir_.path(), ParseReleaseKey(pem).value(), clock_, &writer_);
  }
  std::vector<std::string> versions(ReleaseShelf& shelf) {
    std::vector<std::string> out;
    for (const ShelvedRelease& r : shelf.List()) out.push_back(r.claims.version);
    return out;
  }

  TempDir dir_;
  // Set before the fixtures' releases expire; one test moves it to 2037 to pass that point.
  FakeClock clock_{ParseTime("2030-01-01T00:00:00Z").value()};
  FailingWriter writer_;
};

TEST_F(ReleaseShelfTest, MissingFolderIsNoneAndTheLastTwoAreKeptAcrossARestart) {
  std::unique_ptr<ReleaseShelf> shelf = open().value();
  EXPECT_TRUE(shelf->List().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "releases"));
  for (const test::SignedRelease& r : kSignedReleases) {
    SCOPED_TRACE(r.version);
    Result<ReleaseManifest> m = shelf->Accept(r.manifest, r.file);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->version, r.version);
    clock_.Advance(std::chrono::minutes(1));
  }
  // Two are kept, so accepting 0.4.0 dropped 0.2.0, its file included.
  EXPECT_EQ(versions(*shelf), (std::vector<std::string>{"0.3.0", "0.4.0"}));
  EXPECT_EQ(shelf->ReadRelease("windows-amd64", "0.4.0").value(), kSignedReleases[2].file);
  EXPECT_EQ(shelf->ReadRelease("windows-amd64", "0.2.0").error().code(), ErrorCode::kNotFound);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "releases/windows-amd64-0.2.0-directory.exe"));

  // Uploaded again, a kept version moves to the end and nothing is dropped.
  ASSERT_TRUE(shelf->Accept(kSignedReleases[1].manifest, kSignedReleases[1].file));
  EXPECT_EQ(versions(*shelf), (std::vector<std::string>{"0.4.0", "0.3.0"}));

  std::unique_ptr<ReleaseShelf> reopened = open().value();
  EXPECT_EQ(versions(*reopened), (std::vector<std::string>{"0.4.0", "0.3.0"}));
  // What another process keeps shows in a shelf that was open all along.
  ASSERT_TRUE(reopened->Accept(kSignedReleases[0].manifest, kSignedReleases[0].file));
  // Age on the shelf decides, not the version: the order was 0.4.0, 0.3.0, so accepting 0.2.0
  // drops 0.4.0.
  EXPECT_EQ(versions(*shelf), (std::vector<std::string>{"0.3.0", "0.2.0"}));
  EXPECT_EQ(shelf->ReadRelease("windows-amd64", "0.2.0").value(), kSignedReleases[0].file);
  // Under another key nothing kept can be offered.
  EXPECT_TRUE(open(test::kReleaseKeyB).value()->List().empty());
}

TEST_F(ReleaseShelfTest, RefusesBadReleasesAndFailedWritesLeaveItAsItWas) {
  std::unique_ptr<ReleaseShelf> shelf = open().value();
  ASSERT_TRUE(shelf->Accept(kSignedReleases[0].manifest, kSignedReleases[0].file));
  const test::SignedRelease& r = kSignedReleases[1];
  std::unique_ptr<ReleaseShelf> other_key = open(test::kReleaseKeyB).value();
  Result<ReleaseManifest> refused = other_key->Accept(r.manifest, r.file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::kPermission);
  // The manifest is good but the file is one byte short, so the signature alone is not enough.
  EXPECT_FALSE(shelf->Accept(r.manifest, r.file.substr(1)));
  clock_.Set(ParseTime("2037-01-01T00:00:00Z").value());
  refused = shelf->Accept(r.manifest, r.file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("release manifest expired at ", 0), 0u);
  // Without this step back, the accepts below would fail for expiry and never reach the writer.
  clock_.Set(ParseTime("2030-01-01T00:00:00Z").value());

  test::LogCapture log;  // a failed directory flush is logged, not returned
  for (const WriteStepCase& c : kWriteStepCases) {
    SCOPED_TRACE(writeStepName(c.step));
    writer_.FailAt(c.step);
    Result<ReleaseManifest> m = shelf->Accept(r.manifest, r.file);
    // Disarmed at once, so that the failure hits this Accept and nothing after it.
    writer_.FailAt(std::nullopt);
    if (c.stands) continue;  // the file is in place; the index write is what counts
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message().rfind("keep release: ", 0), 0u) << m.error().message();
    EXPECT_EQ(versions(*shelf), std::vector<std::string>{"0.2.0"});
    // A fresh shelf reads the folder anew, so this shows that the failed write left the disk, too,
    // with 0.2.0 alone.
    EXPECT_EQ(versions(*open().value()), std::vector<std::string>{"0.2.0"});
  }
}

}  // namespace
}  // namespace signage
