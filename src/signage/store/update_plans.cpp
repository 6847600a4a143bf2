#include "signage/store/update_plans.h"

namespace signage {
namespace fs = std::filesystem;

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

Result<std::unique_ptr<UpdatePlansFile>> OpenUpdatePlans(const fs::path& data_dir,
                                                         FileWriter* writer) {
  return UpdatePlansFile::Open(data_dir / "updates.json", "update plans", writer);
}

}  // namespace signage
