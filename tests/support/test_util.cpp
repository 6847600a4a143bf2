/*
 * Implements the helpers that prepare stored state, inject write failures and capture log lines.
 * FailingWriter either refuses a write outright or lets atomicWrite run up to a chosen step.
 * LogCapture takes over the process logger's sink until it is destroyed.
 */
#include "tests/test_util.h"

#include <iostream>
#include <memory>

namespace signage {

bool seedWithoutWeather(const std::filesystem::path& data, std::string* error) {
  Result<std::unique_ptr<Store>> store = OpenStore(data);
  if (!store) {
    if (error) *error = store.error().message();
    return false;
  }
  // Draft and published settings are separate copies, so both are switched off.
  Status s = (*store)->Update([](State& state) {
    for (Building& b : *state.buildings) {
      b.draft.weather_enabled = false;
      b.published.directory.weather_enabled = false;
    }
    return Status{};
  });
  if (!s && error) *error = s.error().message();
  return static_cast<bool>(s);
}

// Throws if dir cannot be opened. The order of the paths is unspecified.
std::vector<std::string> pendingFiles(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(".pending-", 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

// The state must hold at least one building.
Status renameBuilding(Store& store, std::string name) {
  return store.Update([&](State& s) {
    (*s.buildings)[0].name = name;
    return Status{};
  });
}

std::string_view writeStepName(WriteStep step) {
  switch (step) {
    case WriteStep::kWrite:
      return "write";
    case WriteStep::kFileFlush:
      return "sync file";
    case WriteStep::kRename:
      return "rename";
    case WriteStep::kDirFlush:
      return "sync directory";
  }
  return "step";
}

Status FailingWriter::Write(const std::filesystem::path& path, std::string_view content,
                            std::filesystem::perms perms, bool flush) {
  if (fail) return Error::Internal("write " + path.string() + ": no space left on device");
  // The step is copied so that the lock is not held during disk work; a FailAt call made meanwhile
  // affects later writes only.
  std::optional<WriteStep> at;
  {
    std::lock_guard lock(mu_);
    at = fail_at_;
  }
  if (!at) return atomicWrite(path, content, perms, flush);
  return atomicWrite(path, content, perms, flush, [&](WriteStep step) -> Status {
    if (step != *at) return {};
    return Error::Internal(std::string(writeStepName(step)) + " " + path.string() +
                           ": input/output error");
  });
}

// An empty step lets writes through again, but does not clear `fail`, which is checked first.
void FailingWriter::FailAt(std::optional<WriteStep> step) {
  std::lock_guard lock(mu_);
  fail_at_ = step;
}

namespace test {

// The stamp takes 20 characters and the line feed 1: a 26-character line keeps 5 from position 20.
// Shorter lines than the stamp would make substr throw.
LogCapture::LogCapture() {
  ProcessLogger().SetSink([this](std::string_view line) {
    std::lock_guard lock(mu_);
    // "YYYY/MM/DD HH:MM:SS " then the message and a line feed.
    lines_.emplace_back(line.substr(20, line.size() - 21));
  });
}

// The sink holds this, so it must be replaced before the members go. Logging returns to std::cerr,
// whatever the sink was before.
LogCapture::~LogCapture() { ProcessLogger().SetSink(&std::cerr); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

}  // namespace test

}  // namespace signage
