#include "signage/player/update_supervisor.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <thread>

#include "signage/base/log.h"
#include "signage/platform/files.h"
#include "signage/player/update_record.h"

namespace signage {
namespace {

using std::chrono::milliseconds;

// Puts the previous version back after current failed, keeping the outcome
// for the previous version to report and the failed one from being taken
// again.
void restore(const SupervisorOptions& o, UpdateRecord record, const std::string& reason) {
  Log("player version " + record.current + " failed: " + reason + "; going back to " +
      (record.previous.empty() ? "the installed version" : record.previous));
  if (std::find(record.failed.begin(), record.failed.end(), record.current) ==
      record.failed.end()) {
    record.failed.push_back(record.current);
  }
  record.outcome = UpdateCheckOutcome{record.current, "restored", reason};
  // The failed list and the outcome must have taken current before this overwrites it. After a
  // switch from 1.4 to 1.5, current is 1.4 again and previous is empty, which stands for the
  // installed executable.
  record.current = std::exchange(record.previous, "");
  record.step.clear();
  record.trial_starts = 0;
  if (Status s = SaveUpdateRecord(o.dir, record); !s) Log("update.json: " + s.error().message());
}

// Whether version's kept files still match its signed manifest (a power cut
// or a disk fault may have left them short). The manifest's expiry limits
// taking a release, not running one taken.
Status checkKept(const SupervisorOptions& o, const std::string& version) {
  if (!o.key) return Error::Permission("this player was built without a release key");
  const std::filesystem::path dir = VersionDir(o.dir, version);
  Result<std::string> manifest_text = readFile(dir / "manifest.json");
  if (!manifest_text) return manifest_text.error();
  Result<ReleaseManifest> manifest = OpenReleaseManifest(*manifest_text, *o.key);
  if (!manifest) return manifest.error();
  // A validly signed manifest that lies in another version's folder is refused here.
  if (manifest->version != version) {
    return Error::InvalidArgument("the kept manifest is for " + manifest->version);
  }
  Result<std::string> bytes = readFile(dir / PlayerExeName());
  if (!bytes) return bytes.error();
  return CheckReleaseFile(*manifest, *bytes);
}

// "5 minutes", or "20 seconds" for a bound of less than a whole minute.
std::string describeBound(milliseconds bound) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(bound);
  if (minutes.count() > 0 && minutes == bound) return std::to_string(minutes.count()) + " minutes";
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) +
         " seconds";
}

// How one run of a child ended.
enum class ChildEnd { kStopped, kAgain, kCrashed };

ChildEnd runChild(std::stop_token stop, const SupervisorOptions& o, const UpdateRecord& record) {
  const std::string& version = record.current;
  const bool trial = record.step == kUpdateTrial;
  Result<std::unique_ptr<Subprocess>> started = o.start_child(
      VersionDir(o.dir, version) / PlayerExeName(),
      {"player", "-data", o.dir.string(), "-listen", o.listen}, {{kSupervisedVariable, version}});
  if (!started) {
    if (trial) {
      restore(o, record, started.error().message());
      return ChildEnd::kAgain;
    }
    Log(started.error().message());
    return ChildEnd::kCrashed;
  }
  Subprocess& child = **started;
  // The child's lines into this process's log; ends when the child's output
  // closes, which its end (or Kill) brings.
  std::jthread lines([&child] {
    while (std::optional<std::string> line = child.ReadLine()) ProcessLogger().Pass(*line);
  });
  const auto since = o.clock->SteadyNow();
  bool proving = trial;
  for (;;) {
    const std::optional<int> code = child.Wait(o.poll);
    if (stop.stop_requested() && !code) {
      child.CloseInput();
      if (!child.Wait(std::chrono::seconds(10))) child.Kill();
      child.Wait(std::chrono::seconds(10));
      return ChildEnd::kStopped;
    }
    if (code) {
      if (*code == 0) return stop.stop_requested() ? ChildEnd::kStopped : ChildEnd::kAgain;
      Result<UpdateRecord> now = LoadUpdateRecord(o.dir);
      if (now && now->step == kUpdateTrial && now->current == version) {
        restore(o, *now,
                "it stopped with exit code " + std::to_string(*code) +
                    " before it showed the directory");
        return ChildEnd::kAgain;
      }
      Log("player version " + version + " stopped with exit code " + std::to_string(*code));
      return ChildEnd::kCrashed;
    }
    if (proving && o.clock->SteadyNow() - since >= o.trial_bound) {
      Result<UpdateRecord> now = LoadUpdateRecord(o.dir);
      if (now && now->step == kUpdateTrial && now->current == version) {
        child.Kill();
        child.Wait(std::chrono::seconds(10));
        restore(o, *now, "it did not show the directory within " + describeBound(o.trial_bound));
        return ChildEnd::kAgain;
      }
      proving = false;
    }
  }
}

}  // namespace

std::chrono::milliseconds trialBoundFrom(const char* value) {
  if (value == nullptr) return kTrialBound;
  const std::string_view text(value);
  int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size()) return kTrialBound;
  // Clamped as a count, so that no value can overflow the conversion.
  const int64_t longest = std::chrono::seconds(kTrialBound).count();
  return std::chrono::seconds(std::clamp<int64_t>(seconds, 10, longest));
}

Status superviseUpdates(std::stop_token stop, const SupervisorOptions& o) {
  milliseconds pause{0};
  while (!stop.stop_requested()) {
    Result<UpdateRecord> record = LoadUpdateRecord(o.dir);
    if (!record) Log(record.error().message());
    // An unreadable record is treated like an empty one, so the installed player still runs.
    if (!record || record->current.empty()) {
      bool switched = false;
      Status s = o.run_here(stop, switched);
      if (!switched) return s;
      continue;
    }
    if (Status kept = checkKept(o, record->current); !kept) {
      // This also covers a version settled long ago, whose files may have been damaged since.
      restore(o, *record, "its files do not match its signed manifest: " + kept.error().message());
      continue;
    }
    if (record->step == kUpdateTrial) {
      // With a limit of 3, starts one to three run and the fourth pass restores. The count is
      // saved before the child starts, so a start cut short by a power loss still counts.
      if (++record->trial_starts > o.max_trial_starts) {
        restore(o, *record,
                "it did not show the directory in " + std::to_string(o.max_trial_starts) +
                    " starts");
        continue;
      }
      if (Status s = SaveUpdateRecord(o.dir, *record); !s) Log("update.json: " + s.error().message());
    }
    switch (runChild(stop, o, *record)) {
      case ChildEnd::kStopped:
        return {};
      case ChildEnd::kAgain:
        pause = milliseconds(0);
        break;
      case ChildEnd::kCrashed:
        // Crashes in a row pause 1, 2, 4, 8, 16, 32 and then 60 s, the clamp lifting the initial
        // zero to one second. A run that ends in kAgain sets the pause back to zero.
        pause = std::clamp(pause * 2, milliseconds(1000), milliseconds(60000));
        if (!o.wait(stop, pause)) return {};
        break;
    }
  }
  return {};
}

}  // namespace signage
