/*
 * Opens an offered manifest with the player's key and passes it on only when its claims, its
 * version and, unless it is a roll back, the time of day allow it.
 */
#include "signage/player/update_offer.h"

#include "signage/model/daily_window.h"
#include "signage/model/zone_rules.h"

namespace signage {

Result<ReleaseManifest> CheckOffer(const UpdateOfferBody& offer, const OfferContext& context) {
  Result<ReleaseManifest> m = OpenReleaseManifest(offer.manifest, context.key);
  if (!m) return m.error();
  if (Status s = CheckReleaseClaims(
          *m, {context.platform, context.running_version, context.now, offer.rollback});
      !s) {
    return s.error();
  }
  if (m->version != offer.version) {
    return Error::InvalidArgument("the manifest is for " + m->version + ", the offer for " +
                                  offer.version);
  }
  // A roll back is the owner's way out of a bad release: it does not wait.
  if (!offer.rollback) {
    const std::optional<DailyWindow> w = parseDailyWindow(offer.window_start, offer.window_end);
    // A zone that yields no rule falls back to the default one rather than refusing the offer. A
    // window that does not parse counts as closed.
    const ZoneRule rule = ZoneRuleOf(offer.time_zone).value_or(ZoneRule{});
    if (!w || !inDailyWindow(*w, localMinuteOfDay(context.now, rule))) {
      return Error::Unavailable("outside the update window " + offer.window_start + "-" +
                                    offer.window_end + " in " +
                                    (offer.time_zone.empty() ? "UTC" : offer.time_zone));
    }
  }
  return m;
}

}  // namespace signage
