// UpdatePlans: per building, how player releases reach its screens (the
// first screen to take one, the canary; the daily window in the building's
// time zone; how long the canary must prove a release) and the state of the
// building's current roll-out, held in updates.json beside state.json in the
// data directory (a JsonFile).
//
// A server that never had a roll-out has no updates.json, which reads as no
// plans, and a building without a plan takes no releases.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "signage/base/result.h"
#include "signage/base/time.h"
#include "signage/json/json_record.h"
#include "signage/platform/files.h"
#include "signage/store/json_file.h"

namespace signage {

// The phases of a roll-out, as the file and the console name them.
inline constexpr char kPhaseCanary[] = "canary";           // offered to the canary alone
inline constexpr char kPhaseProving[] = "proving";         // the canary runs it and renders
inline constexpr char kPhaseAll[] = "all";                 // offered to every screen
inline constexpr char kPhaseFailed[] = "failed";           // stopped; reason says why
inline constexpr char kPhaseRolledBack[] = "rolled-back";  // previous offered to every screen

struct Rollout {
  std::string version;   // the release being rolled out
  std::string platform;  // its platform
  std::string previous;  // what the canary ran before; a roll back offers it ("" if unknown)
  std::string phase = kPhaseCanary;
  Time started;                       // when the owner started it
  std::optional<Time> proving_since;  // when the canary first ran it and rendered
  std::string reason;                 // why it failed
  friend bool operator==(const Rollout&, const Rollout&) = default;
};

struct BuildingUpdatePlan {
  std::string building_id;
  std::string canary;                  // a screen's id; "" until the owner picks one
  std::string window_start = "02:00";  // "HH:MM" in the building's time zone
  std::string window_end = "05:00";    // an end before the start runs across midnight
  int64_t proving_minutes = 30;
  std::optional<Rollout> rollout;
  friend bool operator==(const BuildingUpdatePlan&, const BuildingUpdatePlan&) = default;
};

struct UpdatePlans {
  std::vector<BuildingUpdatePlan> buildings;
  // The plan of building_id, or nullptr.
  const BuildingUpdatePlan* Find(std::string_view building_id) const;
  BuildingUpdatePlan* Find(std::string_view building_id);
  friend bool operator==(const UpdatePlans&, const UpdatePlans&) = default;
};

template <>
inline constexpr auto kJsonTable<Rollout> = MakeJsonTable<Rollout>(
    JsonField<&Rollout::version>{"version"}, JsonField<&Rollout::platform>{"platform"},
    JsonField<&Rollout::previous>{"previous"}, JsonField<&Rollout::phase>{"phase"},
    JsonField<&Rollout::started>{"started"},
    JsonField<&Rollout::proving_since>{"provingSince", kOmitWhenAbsent},
    JsonField<&Rollout::reason>{"reason"});

template <>
inline constexpr auto kJsonTable<BuildingUpdatePlan> = MakeJsonTable<BuildingUpdatePlan>(
    JsonField<&BuildingUpdatePlan::building_id>{"buildingId"},
    JsonField<&BuildingUpdatePlan::canary>{"canary"},
    JsonField<&BuildingUpdatePlan::window_start>{"windowStart"},
    JsonField<&BuildingUpdatePlan::window_end>{"windowEnd"},
    JsonField<&BuildingUpdatePlan::proving_minutes>{"provingMinutes"},
    JsonField<&BuildingUpdatePlan::rollout>{"rollout", kOmitWhenAbsent});

template <>
inline constexpr auto kJsonTable<UpdatePlans> =
    MakeJsonTable<UpdatePlans>(JsonField<&UpdatePlans::buildings>{"buildings"});

using UpdatePlansFile = JsonFile<UpdatePlans>;

// Reads updates.json in data_dir (JsonFile::Open; errors say "read update
// plans (preserved on disk): <reason>").
Result<std::unique_ptr<UpdatePlansFile>> OpenUpdatePlans(const std::filesystem::path& data_dir,
                                                         FileWriter* writer = nullptr);

}  // namespace signage
