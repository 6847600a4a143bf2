/*
 * Runs CheckOffer over signed release fixtures, comparing the manifest it returns or the exact
 * error message. An offer comes with a context holding the release key, platform, running version
 * and current time. The cases start from one accepted pair and alter the offer, the context or
 * both. The error code matters as well as the text: kUnavailable marks an offer refused just for
 * the hour, which may be taken later.
 */
#include "signage/player/update_offer.h"

#include <gtest/gtest.h>

#include "tests/release_fixtures.h"

namespace signage {
namespace {

using test::kSignedReleases;

// 03:00 in Chicago (UTC-6 in January).
const Time kInWindow = ParseTime("2030-01-01T09:00:00Z").value();

// Builds an ordinary offer, not a rollback, around the signed manifest. The window is in Chicago
// local time, so in January it spans 08:00 to 11:00 UTC.
UpdateOfferBody offerOf(const test::SignedRelease& r) {
  return {std::string(r.version), false, std::string(r.manifest), "/x", "02:00", "05:00",
          "America/Chicago"};
}

TEST(CheckOfferTest, TakesOnlyASignedNewerReleaseForThisPlatformInsideItsWindow) {
  const OfferContext context{ParseReleaseKey(test::kReleaseKeyA).value(), "windows-amd64", "0.2.0",
                             kInWindow};
  Result<ReleaseManifest> taken = CheckOffer(offerOf(kSignedReleases[1]), context);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(taken->version, "0.3.0");

  struct Case {
    std::string name;
    UpdateOfferBody offer;
    OfferContext context;
    std::string message;  // empty: taken
  };
  // Works on a copy, so a change made for one case cannot leak into the next.
  const auto with = [&](auto change) {
    OfferContext c = context;
    change(c);
    return c;
  };
  // A rollback may go to an older release, and the window does not hold it back.
  UpdateOfferBody rollback = offerOf(kSignedReleases[0]);
  rollback.rollback = true;
  // Changes the offer's label alone; the signed manifest inside still says 0.3.0.
  UpdateOfferBody mislabelled = offerOf(kSignedReleases[1]);
  mislabelled.version = "0.4.0";
  // The start is later than the end, so the window runs over midnight: 06:30 UTC is 00:30 in
  // Chicago and falls inside.
  UpdateOfferBody night = offerOf(kSignedReleases[1]);
  night.window_start = "22:00";
  night.window_end = "02:00";
  // The window's end is exclusive: 11:00 UTC is exactly 05:00 in Chicago and is refused. The
  // expired case keeps the time at 03:00 local, inside the window, so that the expiry alone
  // decides.
  const Case kCases[] = {
      {"older", offerOf(kSignedReleases[0]), context,
       "release 0.2.0 is the version already running"},
      {"older than running", offerOf(kSignedReleases[0]),
       with([](OfferContext& c) { c.running_version = "0.3.0"; }),
       "release 0.2.0 is older than the running 0.3.0"},
      {"rolled back, outside the window", rollback, with([](OfferContext& c) {
         c.running_version = "0.3.0";
         // Noon in Chicago, well outside 02:00-05:00.
         c.now = ParseTime("2030-01-01T18:00:00Z").value();
       }),
       ""},
      {"another key", offerOf(kSignedReleases[1]),
       with([](OfferContext& c) { c.key = ParseReleaseKey(test::kReleaseKeyB).value(); }),
       "release manifest: signed with key d29610d4439dba1a, not with the release key "
       "80027028e1739ce8"},
      {"another platform", offerOf(kSignedReleases[1]),
       with([](OfferContext& c) { c.platform = "linux-amd64"; }),
       "release is for windows-amd64, not for linux-amd64"},
      {"expired", offerOf(kSignedReleases[1]),
       with([](OfferContext& c) { c.now = ParseTime("2037-01-01T09:00:00Z").value(); }),
       "release manifest expired at 2036-12-13T16:04:17Z"},
      {"not the version offered", mislabelled, context,
       "the manifest is for 0.3.0, the offer for 0.4.0"},
      {"before the window", offerOf(kSignedReleases[1]),
       with([](OfferContext& c) { c.now = ParseTime("2030-01-01T07:59:00Z").value(); }),
       "outside the update window 02:00-05:00 in America/Chicago"},
      {"at its end", offerOf(kSignedReleases[1]),
       with([](OfferContext& c) { c.now = ParseTime("2030-01-01T11:00:00Z").value(); }),
       "outside the update window 02:00-05:00 in America/Chicago"},
      {"across midnight", night,
       with([](OfferContext& c) { c.now = ParseTime("2030-01-01T06:30:00Z").value(); }), ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<ReleaseManifest> m = CheckOffer(c.offer, c.context);
    if (c.message.empty()) {
      EXPECT_TRUE(m) << m.error().message();
    } else {
      // Stops here if the offer was taken, since there would be no error to read below.
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().message(), c.message);
      // Only the window means "later"; everything else is a refusal.
      EXPECT_EQ(m.error().code() == ErrorCode::kUnavailable, c.message.starts_with("outside"));
    }
  }
}

}  // namespace
}  // namespace signage
