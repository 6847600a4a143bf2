/*
 * Looks up update plans by building and keeps the whole set in a JSON file, readable as immutable
 * snapshots. Open parses the file over a default-constructed set, and View shares the current
 * snapshot. Update works on a copy that it writes to disk before publishing, and skips both steps
 * when the change altered nothing.
 */
#include "signage/store/update_plans.h"

#include "signage/json/json_reader.h"

namespace signage {
namespace fs = std::filesystem;

namespace {
constexpr char kUpdatesFile[] = "updates.json";
}  // namespace

// Scans in order, so the first of any duplicates wins. The result points into buildings and lasts
// no longer than that element; nullptr means no entry has this id.
const BuildingUpdatePlan* UpdatePlans::Find(std::string_view building_id) const {
  for (const BuildingUpdatePlan& b : buildings) {
    if (b.building_id == building_id) return &b;
  }
  return nullptr;
}

BuildingUpdatePlan* UpdatePlans::Find(std::string_view building_id) {
  // as_const picks the const overload; without it this function would call itself without end.
  // Casting const away is sound because *this is not const here.
  return const_cast<BuildingUpdatePlan*>(std::as_const(*this).Find(building_id));
}

UpdatePlansFile::UpdatePlansFile(fs::path path, FileWriter& writer,
                                 std::shared_ptr<const UpdatePlans> plans)
    : path_(std::move(path)), writer_(writer), plans_(std::move(plans)) {}

Result<std::unique_ptr<UpdatePlansFile>> UpdatePlansFile::Open(const fs::path& data_dir,
                                                               FileWriter* writer) {
  constexpr std::string_view kPreserved = "read update plans (preserved on disk): ";
  FileWriter& w = writer != nullptr ? *writer : DiskWriter::Instance();
  const fs::path path = data_dir / kUpdatesFile;
  auto plans = std::make_shared<UpdatePlans>();
  Result<std::string> text = readFile(path);
  if (!text && text.error().code() != ErrorCode::kNotFound) return text.error().Wrap(kPreserved);
  if (text) {
    if (Status s = ReadJson(*text, *plans); !s) return s.error().Wrap(kPreserved);
  }
  return std::unique_ptr<UpdatePlansFile>(new UpdatePlansFile(path, w, std::move(plans)));
}

std::shared_ptr<const UpdatePlans> UpdatePlansFile::View() const {
  std::lock_guard lock(mu_);
  return plans_;
}

Status UpdatePlansFile::Update(const Change& change) {
  std::lock_guard lock(update_mu_);
  // Only Update replaces plans_, and it holds update_mu_.
  const std::shared_ptr<const UpdatePlans> current = View();
  auto next = std::make_shared<UpdatePlans>(*current);
  if (Status s = change(*next); !s) return s;
  // An unchanged copy counts as success without a write, and holders of the old snapshot still
  // hold the current one.
  if (*next == *current) return {};
  Result<std::string> text = WriteJsonIndented(*next, "  ");
  if (!text) return text.error();
  if (Status s = writer_.Write(path_, *text, kOwnerOnly, true); !s) return s;
  std::lock_guard swap(mu_);
  plans_ = std::move(next);
  return {};
}

}  // namespace signage
