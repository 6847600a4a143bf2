// Small fixtures shared by the unit and integration tests: a temporary
// directory removed at the end of its scope, a clock that tests move, a
// store writer that fails on demand at any step, a start line for racing
// threads, and a capture of the process log.
#pragma once

#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "signage/base/log.h"
#include "signage/base/time.h"
#include "signage/platform/files.h"
#include "signage/store/store.h"

namespace signage {

// Lets threads start a race together. std::barrier would do, but the
// Windows build's libstdc++ can lose its wake-up and hang.
class StartLine {
 public:
  explicit StartLine(int threads) : left_(threads) {}
  void ArriveAndWait() {
    std::unique_lock lock(mu_);
    if (--left_ == 0) cv_.notify_all();
    cv_.wait(lock, [this] { return left_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;  // protected by mu_
};

class TempDir {
 public:
  TempDir() {
#ifdef _WIN32
    // No mkdtemp: a random name, created exclusively.
    std::random_device rd;
    for (int attempt = 0;; ++attempt) {
      path_ = std::filesystem::temp_directory_path() /
              ("directory-test-" + std::to_string(rd()) + std::to_string(rd()));
      std::error_code ec;
      if (std::filesystem::create_directory(path_, ec)) break;
      if (attempt == 100) std::abort();
    }
#else
    std::string tmpl = (std::filesystem::temp_directory_path() / "directory-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
#endif
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes the seed state into data with weather switched off in every
// building, so that a server the test starts there never asks the outside
// weather service for a forecast. Returns false (with the reason in *error)
// when the store cannot be opened or written.
bool seedWithoutWeather(const std::filesystem::path& data, std::string* error = nullptr);

// The paths of the ".pending-" files that an interrupted write left in dir.
std::vector<std::string> pendingFiles(const std::filesystem::path& dir);

// Renames the first building of store's state: the smallest stored change.
Status renameBuilding(Store& store, std::string name);

// A wall clock and a monotonic clock that stand still until a test moves
// them: Advance moves both, as time passing does; Set steps the wall clock
// alone, as an operator or a time service does. Thread-safe.
class FakeClock final : public Clock, public MonotonicClock {
 public:
  explicit FakeClock(Time now = Time::FromUnix(1735689600)) : now_(now) {}  // 2025-01-01
  Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  std::chrono::steady_clock::time_point SteadyNow() const override {
    std::lock_guard lock(mu_);
    return steady_;
  }
  void Set(Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  // d must not be negative: time passing never goes back (use Set for that).
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }

 private:
  mutable std::mutex mu_;
  Time now_;
  std::chrono::steady_clock::time_point steady_{std::chrono::hours(1)};
};

// The name of a write step, as the system's error messages name it.
std::string_view writeStepName(WriteStep step);

// Each step of a data file's write, and whether the change stands when that
// step fails: it does once the rename has put the new file in place.
struct WriteStepCase {
  WriteStep step;
  bool stands;
};
inline constexpr WriteStepCase kWriteStepCases[] = {
    {WriteStep::kWrite, false},
    {WriteStep::kFileFlush, false},
    {WriteStep::kRename, false},
    {WriteStep::kDirFlush, true},
};

// Passes writes to the disk. While `fail` is set, each write fails before it
// starts, as a full disk would; after FailAt(step), each write fails at that
// step of atomicWrite with "<step> <path>: input/output error".
class FailingWriter final : public FileWriter {
 public:
  Status Write(const std::filesystem::path& path, std::string_view content,
               std::filesystem::perms perms, bool flush) override;
  void FailAt(std::optional<WriteStep> step);
  std::atomic<bool> fail = false;

 private:
  std::mutex mu_;
  std::optional<WriteStep> fail_at_;  // protected by mu_
};

namespace test {

// Collects the process log's lines, time stamps removed, for its lifetime.
// Tests using it must not run concurrently with other users of the process
// logger, which gtest never does.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace test

}  // namespace signage
