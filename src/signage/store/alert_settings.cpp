#include "signage/store/alert_settings.h"

namespace signage {

Result<std::unique_ptr<AlertSettingsFile>> OpenAlertSettings(const std::filesystem::path& data_dir,
                                                             FileWriter* writer) {
  return AlertSettingsFile::Open(data_dir / "alerts.json", "alert settings", writer);
}

}  // namespace signage
