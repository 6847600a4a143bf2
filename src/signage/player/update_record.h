// UpdateRecord: update.json in the player's data directory, the one file
// that says which player version runs and how far a switch has got. Each
// taken release lives in versions/<version>/ (the executable and its signed
// manifest); the installed executable is the version named "".
//
// A switch is one atomic write of this record: the new version becomes
// current, the running one previous, and the step "trial". A power cut
// before the write leaves the old version current; after it, the next start
// tries the new one. The supervisor (update_supervisor.h) ends a trial: the
// new version proves itself by setting the step to "" once it has checked in
// and its page has reported a render, or is put back by the supervisor.
//
// Plain values and free functions; callers keep one writer at a time (the
// supervisor writes only while no player child runs, the child only while it
// runs).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "signage/base/result.h"
#include "signage/base/time.h"
#include "signage/json/json_record.h"
#include "signage/model/update_exchange.h"
#include "signage/platform/files.h"

namespace signage {

inline constexpr char kUpdateTrial[] = "trial";

struct UpdateRecord {
  std::string current;   // the version that runs; "" the installed executable
  std::string previous;  // what a failed trial goes back to
  std::string step;      // "" settled, or kUpdateTrial
  Time trial_since;      // when the switch was made
  int64_t trial_starts = 0;  // starts of the current version during its trial
  // The outcome the next update check reports, then clears.
  std::optional<UpdateCheckOutcome> outcome;
  // Versions that failed a trial here: never taken again, unless the owner
  // rolls back to one.
  std::vector<std::string> failed;
  // Digests (hashToken) of the manifests refused here, the latest last: the
  // same offer is not fetched again, a newly signed one is.
  std::vector<std::string> refused;
};

template <>
inline constexpr auto kJsonTable<UpdateRecord> = MakeJsonTable<UpdateRecord>(
    JsonField<&UpdateRecord::current>{"current"}, JsonField<&UpdateRecord::previous>{"previous"},
    JsonField<&UpdateRecord::step>{"step"}, JsonField<&UpdateRecord::trial_since>{"trialSince"},
    JsonField<&UpdateRecord::trial_starts>{"trialStarts"},
    JsonField<&UpdateRecord::outcome>{"outcome", kOmitWhenAbsent},
    JsonField<&UpdateRecord::failed>{"failed"}, JsonField<&UpdateRecord::refused>{"refused"});

// The record in dir, or the empty record (the installed version, settled)
// when there is none. Errors: the file's read error other than a missing file,
// and its JSON errors.
Result<UpdateRecord> LoadUpdateRecord(const std::filesystem::path& dir);

// Replaces the record in dir in one step (atomicWrite's contract).
Status SaveUpdateRecord(const std::filesystem::path& dir, const UpdateRecord& record,
                        FileWriter& writer = DiskWriter::Instance());

// Where a taken version's files live: dir/versions/<version>.
std::filesystem::path VersionDir(const std::filesystem::path& dir, const std::string& version);

// The player executable's file name on this platform.
std::string PlayerExeName();

// Removes every kept version other than keep (empty names are skipped);
// failures are logged and otherwise ignored: an old file costs only space.
void PruneVersions(const std::filesystem::path& dir, const std::vector<std::string>& keep);

}  // namespace signage
