/*
 * Builds the state a new server begins with from constants; the clock supplies only the
 * publication time. seedDirectory turns the row table into a Directory with numbered tenant ids
 * and passes it through Validate, then seedState wraps that directory in one building, as its
 * draft and as its published revision 1. Nothing is kept between calls, so two calls with the same
 * clock reading give equal states.
 */
#include "signage/model/seed.h"

#include <cstdio>
#include <iterator>

#include "signage/model/validate.h"

namespace signage {
namespace {

struct SeedRow {
  const char* suite;
  const char* name;
};

// Listed in the order validation sorts to (upper-cased name, then suite), so
// that tenant-01 to tenant-36 stay in sequence.
constexpr SeedRow kSeedRows[] = {
    {"1200", "Abernathy & Cole Architects"},   {"210", "Acorn Pediatric Dentistry"},
    {"1450", "Birchwood Financial Planning"},  {"105", "Blue Heron Yoga Studio"},
    {"220", "Brightline Physical Therapy"},    {"830", "Calloway Insurance Group"},
    {"1600", "Cedar & Stone Law Offices"},     {"915", "Clearwater Environmental"},
    {"1120", "Copperleaf Marketing"},          {"240", "Delgado Family Chiropractic"},
    {"710", "Evergreen Tax Services"},         {"1010", "Fairmont Title Company"},
    {"1130", "Foxglove Design Studio"},        {"1500", "Granite Peak Consulting"},
    {"100", "Harbor Point Management Office"}, {"1300", "Hartwell Engineering"},
    {"1700", "Ironwood Capital Partners"},     {"300", "Juniper Health Clinic"},
    {"720", "Kessler & Park CPAs"},            {"820", "Lakeshore Staffing"},
    {"230", "Lindqvist Orthodontics"},         {"110", "Maple Row Realty"},
    {"1400", "Meridian Software"},             {"120", "Northgate Travel"},
    {"1020", "Oakline Mortgage"},              {"320", "Parkside Counseling Center"},
    {"1550", "Prairie Wind Energy"},           {"1140", "Quill & Ink Publishing"},
    {"1610", "Redwood Legal Aid"},             {"250", "Riverbend Dental Group"},
    {"840", "Sable Creek Recruiting"},         {"260", "Summit Vision Care"},
    {"1460", "Thornton Wealth Advisors"},      {"130", "Union Street Notary"},
    {"115", "Willowbrook Pharmacy"},           {"1800", "Zephyr Coworking"},
};
// Stays below kMaxTenants (42), beyond which Validate would refuse the seed, and within the two
// digits that %02d pads to.
static_assert(std::size(kSeedRows) == 36);

Directory seedDirectory() {
  Directory d;
  d.title = "HARBOR POINT COMMONS";
  d.timezone = "America/Chicago";
  d.background = "#4f7345";
  d.foreground = "#d4ecc8";
  d.weather_label = "Chicago, IL";
  d.latitude = 41.8786;
  d.longitude = -87.6251;
  d.weather_enabled = true;
  d.tenants.emplace();
  int i = 1;
  for (const SeedRow& row : kSeedRows) {
    char id[16];
    // Gives "tenant-01" for the first row and "tenant-36" for the last. With every id set here,
    // Validate finds no empty one to replace with a fresh token.
    std::snprintf(id, sizeof id, "tenant-%02d", i++);
    d.tenants->push_back(Tenant{id, row.suite, row.name});
  }
  // The table is already valid and sorted; validation only confirms it.
  (void)Validate(d);
  return d;
}

}  // namespace

State seedState(const Clock& clock) {
  State s;
  s.schema = 1;
  // Emplaced so that the list is present but empty rather than absent; the same goes for the
  // history below.
  s.devices.emplace();
  Building b;
  b.id = "5f0c1e9a7d3b4682";
  b.name = "Harbor Point Commons";
  b.draft = seedDirectory();
  b.draft_version = 1;
  // Taken from the finished draft and numbered like draft_version, so draft and published revision
  // start out equal.
  b.published = Snapshot{1, clock.Now(), b.draft};
  b.history.emplace();
  s.buildings.emplace().push_back(std::move(b));
  return s;
}

}  // namespace signage
