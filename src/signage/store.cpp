/*
 * Holds the whole server state as one immutable snapshot in memory, backed by a single JSON file.
 * Open loads that file, or seeds and saves a first state when there is none. View then hands out
 * the current snapshot, while Update edits a copy, saves it and only then swaps it in, so a change
 * whose save reports failure never becomes visible. update_mu_ runs updates one at a time;
 * state_mu_ guards just the pointer, so readers do not wait for the disk.
 */
#include "signage/store.h"

#include <cstdio>

#include "signage/json_reader.h"
#include "signage/json_record.h"
#include "signage/model_json.h"
#include "signage/platform/files.h"
#include "signage/validate.h"

namespace signage {
namespace fs = std::filesystem;
namespace {

constexpr const char kStateFile[] = "state.json";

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
// Ids come from a row's position, so inserting or removing a row renumbers the tenants after it.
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
    // Two-digit padding makes row 1 tenant-01 and row 36 tenant-36, which take 10 bytes with the
    // terminator.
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
  // The emplace calls here make the lists present but empty, as opposed to absent.
  s.devices.emplace();
  Building b;
  b.id = "5f0c1e9a7d3b4682";
  b.name = "Harbor Point Commons";
  b.draft = seedDirectory();
  b.draft_version = 1;
  // The published snapshot takes its own copy of the draft, so both start out equal at version 1
  // and later draft edits leave the published side alone.
  b.published = Snapshot{1, clock.Now(), b.draft};
  b.history.emplace();
  s.buildings.emplace().push_back(std::move(b));
  return s;
}

Store::Store(fs::path path, StoreOptions options, std::shared_ptr<const State> state)
    : path_(std::move(path)), options_(options), state_(std::move(state)) {}

Result<std::unique_ptr<Store>> Store::Open(const fs::path& data_dir, StoreOptions options) {
  if (Status s = makeDirs(data_dir); !s) return s.error();
  const fs::path path = data_dir / kStateFile;
  constexpr std::string_view kPreserved = "read state (preserved on disk): ";

  auto state = std::make_shared<State>();
  Result<std::string> text = readFile(path);
  // Only a missing file counts as a first start. Seeding after any other read error would write
  // over a state that exists.
  if (!text && text.error().code() == ErrorCode::kNotFound) {
    *state = seedState(*options.clock);
    std::unique_ptr<Store> store(new Store(path, options, state));
    // Saving before the store is handed out makes an unwritable data directory fail at startup,
    // not at the first update.
    if (Status s = store->save(*state); !s) return s.error().Wrap(kPreserved);
    return store;
  }
  if (!text) return text.error().Wrap(kPreserved);
  // A file that does not parse ends Open before anything is written, so its contents stay on disk
  // for repair.
  if (Status s = ReadJson(*text, *state); !s) return s.error().Wrap(kPreserved);
  if (state->schema != 1) {
    return Error::InvalidArgument("unsupported state schema " + std::to_string(state->schema));
  }
  return std::unique_ptr<Store>(new Store(path, options, std::move(state)));
}

std::shared_ptr<const State> Store::View() const {
  // The lock covers only the copy of the pointer. The caller's snapshot stays alive and unchanged
  // for as long as it is held, even after later updates.
  std::lock_guard lock(state_mu_);
  return state_;
}

Status Store::Update(const Change& change) {
  // Held across the copy, the change and the save: two updates starting from the same state would
  // otherwise lose one of the edits.
  std::lock_guard lock(update_mu_);
  // Only Update replaces state_, and it holds update_mu_, so state_ is stable here.
  auto next = std::make_shared<State>(*state_);
  // The change works on a private copy, so one that fails halfway leaves nothing to undo.
  if (Status s = change(*next); !s) return s;
  if (Status s = save(*next); !s) return s;
  // Taken only after the file is written; until the swap, View keeps returning the previous state.
  std::lock_guard swap(state_mu_);
  state_ = std::move(next);
  return {};
}

Status Store::save(const State& state) {
  // The text is complete before the writer is called, so a serialization error leaves the file
  // untouched.
  Result<std::string> text = WriteJsonIndented(state, "  ");
  if (!text) return text.error();
  return options_.writer->Write(path_, *text, fs::perms::owner_read | fs::perms::owner_write,
                                options_.flush);
}

}  // namespace signage
