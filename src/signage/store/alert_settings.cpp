/*
 * Loads alert settings from a JSON file and replaces them as whole immutable snapshots. Open
 * parses the file over a default-constructed object and hands the result to the private
 * constructor. Update copies the snapshot that View returns, changes and writes the copy, then
 * swaps the pointer that later Views return.
 */
#include "signage/store/alert_settings.h"

#include "signage/json/json_reader.h"

namespace signage {
namespace fs = std::filesystem;

namespace {
constexpr char kAlertsFile[] = "alerts.json";
}  // namespace

AlertSettingsFile::AlertSettingsFile(fs::path path, FileWriter& writer,
                                     std::shared_ptr<const AlertSettings> settings)
    : path_(std::move(path)), writer_(writer), settings_(std::move(settings)) {}

Result<std::unique_ptr<AlertSettingsFile>> AlertSettingsFile::Open(const fs::path& data_dir,
                                                                   FileWriter* writer) {
  constexpr std::string_view kPreserved = "read alert settings (preserved on disk): ";
  FileWriter& w = writer != nullptr ? *writer : DiskWriter::Instance();
  const fs::path path = data_dir / kAlertsFile;
  auto settings = std::make_shared<AlertSettings>();
  Result<std::string> text = readFile(path);
  // Only a missing file falls through to the defaults. If another read error did too, the next
  // Update would write those defaults over a file that still holds settings.
  if (!text && text.error().code() != ErrorCode::kNotFound) return text.error().Wrap(kPreserved);
  if (text) {
    if (Status s = ReadJson(*text, *settings); !s) return s.error().Wrap(kPreserved);
  }
  return std::unique_ptr<AlertSettingsFile>(new AlertSettingsFile(path, w, std::move(settings)));
}

std::shared_ptr<const AlertSettings> AlertSettingsFile::View() const {
  std::lock_guard lock(mu_);
  return settings_;
}

Status AlertSettingsFile::Update(const Change& change) {
  std::lock_guard lock(update_mu_);
  // Only Update replaces settings_, and it holds update_mu_.
  auto next = std::make_shared<AlertSettings>(*View());
  if (Status s = change(*next); !s) return s;
  Result<std::string> text = WriteJsonIndented(*next, "  ");
  if (!text) return text.error();
  if (Status s = writer_.Write(path_, *text, kOwnerOnly, true); !s) return s;
  // mu_ is taken only now, after View has released it: the mutex is not recursive, and a View
  // during the write returns the old snapshot.
  std::lock_guard swap(mu_);
  settings_ = std::move(next);
  return {};
}

}  // namespace signage
