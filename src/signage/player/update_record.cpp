/*
 * Keeps the update state as a JSON file in the data directory, and names and prunes the version
 * folders beside it.
 */
#include "signage/player/update_record.h"

#include <algorithm>
#include <system_error>

#include "signage/base/log.h"
#include "signage/json/json_reader.h"

namespace signage {

namespace {
constexpr char kRecordFile[] = "update.json";
}  // namespace

Result<UpdateRecord> LoadUpdateRecord(const std::filesystem::path& dir) {
  Result<std::string> text = readFile(dir / kRecordFile);
  if (!text) {
    // Only a missing file gives the empty record; other read errors go to the caller, so that an
    // unreadable record is not taken for a fresh install.
    if (text.error().code() == ErrorCode::kNotFound) return UpdateRecord{};
    return text.error();
  }
  UpdateRecord record;
  if (Status s = ReadJson(*text, record); !s) return s.error().Wrap("update.json: ");
  return record;
}

Status SaveUpdateRecord(const std::filesystem::path& dir, const UpdateRecord& record,
                        FileWriter& writer) {
  Result<std::string> text = WriteJson(record);
  if (!text) return text.error();
  return writer.Write(dir / kRecordFile, *text, kOwnerOnly, true);
}

std::filesystem::path VersionDir(const std::filesystem::path& dir, const std::string& version) {
  return dir / "versions" / version;
}

std::string PlayerExeName() {
#ifdef _WIN32
  return "directory.exe";
#else
  return "directory";
#endif
}

// A folder that keep leaves out is deleted with its contents, so keep has to name the previous
// version for as long as a trial may go back to it.
void PruneVersions(const std::filesystem::path& dir, const std::vector<std::string>& keep) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir / "versions", ec);
  if (ec) return;  // none kept yet
  for (const std::filesystem::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    std::filesystem::remove_all(entry.path(), ec);
    if (ec) Log("could not remove the old player version " + name + ": " + ec.message());
  }
}

}  // namespace signage
