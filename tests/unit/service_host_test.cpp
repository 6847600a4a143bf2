// The service host: windowsService's Execute against a fake dispatcher,
// boundedLog over a fake and a real file, the log rotation of platformService,
// and the POSIX dispatcher against a notify socket made by the test.
#include "signage/player/service_host.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "signage/base/log.h"
#include "signage/platform/files.h"
#include "signage/platform/log_file.h"
#include "signage/platform/service.h"
#include "signage/player/player.h"
#include "signage/player/run.h"
#include "tests/notify_socket.h"
#include "tests/player_fakes.h"
#include "tests/test_util.h"

namespace signage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bound on every wait for another thread; reaching it fails the test.
constexpr auto kHangGuard = 15s;

ServiceStatus status(uint32_t state, uint32_t accepted = 0, uint32_t win32 = 0,
                     uint32_t specific = 0) {
  ServiceStatus s;
  s.current_state = state;
  s.controls_accepted = accepted;
  s.win32_exit_code = win32;
  s.service_specific_exit_code = specific;
  return s;
}

// These are compared whole with recorded reports, so the controls and both exit codes are checked
// together with the state. In this set only the running status accepts controls, and only the
// failed stop has nonzero exit codes: kErrorServiceSpecificError in the general field says that
// the 1 in the specific field is the code to read.
const ServiceStatus kStartPending = status(kServiceStartPending);
const ServiceStatus kRunning = status(kServiceRunning, kAcceptStop | kAcceptShutdown);
const ServiceStatus kStopPending = status(kServiceStopPending);
const ServiceStatus kStoppedOk = status(kServiceStopped);
const ServiceStatus kStoppedFailed = status(kServiceStopped, 0, kErrorServiceSpecificError, 1);

// A file that cannot be opened reads as an empty string, so a test that expects empty content must
// check separately that the file exists.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces any old content. The stream is a temporary, closed at the end of the statement, so the
// text is in the file before the caller goes on.
void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Plays the dispatcher's part: runs Execute on a thread of its own, takes the
// status reports synchronously, hands in change requests carrying the last
// reported status, and reports SERVICE_STOPPED after Execute returns.
class FakeDispatcher {
 public:
  // The handler is held by reference on the new thread, so it must outlive this object. Tests
  // declare the service first, so the dispatcher is destroyed, and its thread joined, before the
  // service goes.
  explicit FakeDispatcher(ServiceHandler& handler) {
    thread_ = std::thread([this, &handler] {
      const ServiceExit exit =
          handler.Execute({kServiceName}, requests_, [this](const ServiceStatus& s) { record(s); });
      // Recorded before exit_ is set: once Finish returns a value, reports() is sure to include
      // the final stopped status.
      record(stoppedStatus(exit));
      std::lock_guard lock(mu_);
      exit_ = exit;
      cv_.notify_all();
    });
  }
  ~FakeDispatcher() {
    // Not joinable after a successful Finish, which has joined the thread already.
    if (thread_.joinable()) {
      // A failed test may leave Execute waiting: stop it before joining.
      Send(kControlStop);
      thread_.join();
    }
  }

  // The status is copied under mu_, as the service thread may be appending a report. Before the
  // first report the request carries a default status, so tests wait for the running report before
  // they send.
  void Send(uint32_t control) {
    ChangeRequest r;
    r.control = control;
    {
      std::lock_guard lock(mu_);
      r.current_status = reports_.empty() ? ServiceStatus{} : reports_.back();
    }
    requests_.Push(r);
  }

  // True once at least n reports were made.
  bool WaitForReports(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kHangGuard, [&] { return reports_.size() >= n; });
  }

  // Waits for Execute to return; nullopt when it did not within the guard.
  std::optional<ServiceExit> Finish() {
    {
      // On a timeout the thread stays unjoined and the destructor stops it. After a success the
      // thread has been joined, so a second call would make join throw: call this once per
      // dispatcher.
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, kHangGuard, [&] { return exit_.has_value(); })) return std::nullopt;
    }
    thread_.join();
    return exit_;
  }

  // Returns a copy taken under the lock, so callers can compare it without holding mu_.
  std::vector<ServiceStatus> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  void record(const ServiceStatus& s) {
    std::lock_guard lock(mu_);
    reports_.push_back(s);
    cv_.notify_all();
  }

  ChangeRequestQueue requests_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ServiceStatus> reports_;  // protected by mu_
  std::optional<ServiceExit> exit_;     // protected by mu_
  std::thread thread_;
};

// A player that runs until its stop fires and then fails, as a player whose
// listener broke on the way down would; the stop path must not look at it.
Status runUntilStopped(std::stop_token stop, const std::string&, const std::string&) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is constantly false and nobody notifies, so the wait ends only when the stop
  // token fires.
  cv.wait(lock, stop, [] { return false; });
  return Error::Internal("listener closed");
}

TEST(WindowsServiceTest, StopAndShutdownEndTheRunWithExitCodeZero) {
  for (const uint32_t control : {kControlStop, kControlShutdown}) {
    SCOPED_TRACE(testing::Message() << "control " << control);
    windowsService service("data", "127.0.0.1:8765", runUntilStopped);
    FakeDispatcher dispatcher(service);
    // Two reports mean that starting and running are both out. A control sent earlier could carry
    // an older status and make the expected sequence depend on timing.
    ASSERT_TRUE(dispatcher.WaitForReports(2));
    dispatcher.Send(control);
    const std::optional<ServiceExit> exit = dispatcher.Finish();
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, (ServiceExit{.service_specific = false, .exit_code = 0}));
    // The player returned an error after the stop, yet the last status is the clean one: an error
    // on the way down does not turn a requested stop into a failure.
    EXPECT_EQ(dispatcher.reports(),
              (std::vector<ServiceStatus>{kStartPending, kRunning, kStopPending, kStoppedOk}));
  }
}

TEST(WindowsServiceTest, InterrogateRepeatsTheStatusAndOtherControlsAreIgnored) {
  windowsService service("data", "127.0.0.1:8765", runUntilStopped);
  FakeDispatcher dispatcher(service);
  ASSERT_TRUE(dispatcher.WaitForReports(2));
  // Requests are taken in order: were the pause or the unknown control acted
  // upon, the third report would not be the interrogate's.
  dispatcher.Send(kControlPause);
  dispatcher.Send(200);
  // Send attaches the last report, here kRunning, so the answer must be a second kRunning,
  // accepted controls included.
  dispatcher.Send(kControlInterrogate);
  ASSERT_TRUE(dispatcher.WaitForReports(3));
  dispatcher.Send(kControlStop);
  ASSERT_TRUE(dispatcher.Finish());
  EXPECT_EQ(dispatcher.reports(), (std::vector<ServiceStatus>{kStartPending, kRunning, kRunning,
                                                              kStopPending, kStoppedOk}));
}

TEST(WindowsServiceTest, UnpairedPlayerStopsWithServiceSpecificCodeOne) {
  TempDir data;  // no player.json
  // Run first on the same directory to obtain the error text, which the log is later expected to
  // hold as its one line.
  const Result<std::unique_ptr<Player>> unpaired = NewPlayer(data.path());
  ASSERT_FALSE(unpaired);
  // Must be in place before the dispatcher starts the service thread, or the failure could be
  // logged before anything captures it.
  test::LogCapture log;
  windowsService service(data.path().string(), "127.0.0.1:8765", runPlayer);
  FakeDispatcher dispatcher(service);
  const std::optional<ServiceExit> exit = dispatcher.Finish();
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (ServiceExit{.service_specific = true, .exit_code = 1}));
  // There is no stop-pending report here because no control was sent: the run ended by itself and
  // goes straight from running to stopped.
  EXPECT_EQ(dispatcher.reports(),
            (std::vector<ServiceStatus>{kStartPending, kRunning, kStoppedFailed}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{unpaired.error().message()});
}

TEST(WindowsServiceTest, PlayerEndingWithoutErrorStopsWithExitCodeZero) {
  // Starts as true so that a player function that is never called fails the last check. The lambda
  // writes it on the service thread; Finish joins that thread before the test reads it.
  bool stopped_at_start = true;
  windowsService service(
      "data", "127.0.0.1:8765",
      [&](std::stop_token stop, const std::string& dir, const std::string& listen) -> Status {
        stopped_at_start = stop.stop_requested();
        EXPECT_EQ(dir, "data");
        EXPECT_EQ(listen, "127.0.0.1:8765");
        return {};
      });
  FakeDispatcher dispatcher(service);
  const std::optional<ServiceExit> exit = dispatcher.Finish();
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (ServiceExit{.service_specific = false, .exit_code = 0}));
  EXPECT_EQ(dispatcher.reports(),
            (std::vector<ServiceStatus>{kStartPending, kRunning, kStoppedOk}));
  EXPECT_FALSE(stopped_at_start);
}

TEST(StoppedStatusTest, CarriesTheExitCodes) {
  EXPECT_EQ(stoppedStatus({.service_specific = false, .exit_code = 0}), kStoppedOk);
  EXPECT_EQ(stoppedStatus({.service_specific = true, .exit_code = 1}), kStoppedFailed);
  // A code that is not service-specific goes into the general field unchanged: 5 gives win32 5 and
  // specific 0, whereas the service-specific 1 above gives kErrorServiceSpecificError and 1.
  EXPECT_EQ(stoppedStatus({.service_specific = false, .exit_code = 5}),
            status(kServiceStopped, 0, 5));
}

// A file in memory that takes `capacity` bytes in all and then fails as a
// full disk does, after taking what still fits.
class MemoryFile final : public WritableFile {
 public:
  // The string belongs to the caller and must outlive the file. Its size is the count of bytes
  // taken so far, so it must not start out longer than the capacity, or the subtraction in Write
  // would wrap around.
  explicit MemoryFile(std::string* content, std::size_t capacity = SIZE_MAX)
      : content_(content), capacity_(capacity) {}
  WriteOutcome Write(std::string_view data) override {
    WriteOutcome out;
    // With capacity 5 and an empty string, 8 bytes give min(8, 5) = 5 and an error; 3 more give
    // min(3, 0) = 0 and an error again. An empty write succeeds even when the file is full.
    out.written = std::min(data.size(), capacity_ - content_->size());
    content_->append(data.substr(0, out.written));
    if (out.written < data.size())
      out.status = Error::Internal("write mem: no space left on device");
    return out;
  }

 private:
  std::string* content_;
  const std::size_t capacity_;
};

TEST(BoundedLogTest, CutsAtTheBudgetAndReportsEveryByteWritten) {
  constexpr std::size_t kBudget = static_cast<std::size_t>(kLogBudget);
  struct Case {
    std::string name;
    std::vector<std::size_t> writes;
    std::size_t want_size;
  };
  // In the case across the limit, the first write leaves 3 bytes: the second puts 3 of its 10 into
  // the file, and the third puts in none.
  const Case kCases[] = {
      {"below", {100, 200}, 300},
      {"exactly at the limit", {kBudget / 2, kBudget / 2}, kBudget},
      {"at the limit, then more", {kBudget, 1, 500}, kBudget},
      {"across the limit", {kBudget - 3, 10, 10}, kBudget},
      {"one write larger than the budget", {kBudget + 1}, kBudget},
      {"empty writes", {0, kBudget, 0}, kBudget},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string content;
    boundedLog log(std::make_unique<MemoryFile>(&content));
    std::string sent;
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      // Each write has its own letter, so bytes dropped from the wrong end or the wrong write show
      // up in the content, not just in the size.
      const std::string bytes(c.writes[i], static_cast<char>('a' + i));
      const WriteOutcome out = log.Write(bytes);
      // The caller is told that the full length was written, without an error, even when the
      // budget cut some or all of it.
      EXPECT_EQ(out.written, bytes.size());
      EXPECT_TRUE(out.status);
      sent += bytes;
    }
    EXPECT_EQ(content.size(), c.want_size);
    EXPECT_EQ(content, sent.substr(0, c.want_size));  // a prefix, cut where the budget ends
    EXPECT_EQ(log.remaining(), kLogBudget - static_cast<int64_t>(c.want_size));
  }
}

TEST(BoundedLogTest, FailedWritesSpendOnlyWhatTheFileTook) {
  std::string content;
  // The file holds 5 bytes against a budget of 100, so the disk gives out long before the budget.
  // The first write costs 5 and leaves 95; the second stores nothing and leaves 95. Both still
  // report their full length along with the error.
  boundedLog log(std::make_unique<MemoryFile>(&content, 5), 100);
  WriteOutcome out = log.Write("12345678");
  EXPECT_EQ(out.written, 8u);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "write mem: no space left on device");
  EXPECT_EQ(content, "12345");
  EXPECT_EQ(log.remaining(), 95);
  out = log.Write("abc");
  EXPECT_EQ(out.written, 3u);
  EXPECT_FALSE(out.status);
  EXPECT_EQ(log.remaining(), 95);
}

TEST(BoundedLogTest, RealFileStaysAtTheBudget) {
  TempDir dir;
  const fs::path path = dir.path() / "player.log";
  Result<std::unique_ptr<WritableFile>> file = createLogFile(path);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
  boundedLog log(std::move(*file));
  // Log lines through the logger, as the service writes them.
  Logger logger;
  // The sink refers to log, which is declared before the logger and so is destroyed after it.
  logger.SetSink([&log](std::string_view line) { log.Write(line); });
  const std::string message(99, 'x');
  // At 120 bytes a line, 17476 lines fill 2097120 of the 2097152 bytes in 2 MiB, so the next line
  // is cut after 32 bytes and the rest of the loop adds nothing.
  for (int i = 0; i < 30000; ++i) logger.Log(message);  // 120 bytes a line: past 2 MiB
  // The size is read while the file is still open, so the lines must have reached the file system
  // without waiting for a close.
  EXPECT_EQ(fs::file_size(path), static_cast<uintmax_t>(kLogBudget));
  logger.Log(message);
  EXPECT_EQ(fs::file_size(path), static_cast<uintmax_t>(kLogBudget));
}

TEST(CreateLogFileTest, TruncatesAndFailsInAMissingDirectory) {
  TempDir dir;
  writeText(dir.path() / "player.log", "old content");
  {
    Result<std::unique_ptr<WritableFile>> file = createLogFile(dir.path() / "player.log");
    ASSERT_TRUE(file);
  }
  EXPECT_EQ(readAll(dir.path() / "player.log"), "");
  Result<std::unique_ptr<WritableFile>> missing = createLogFile(dir.path() / "none" / "player.log");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorCode::kNotFound);
  EXPECT_EQ(missing.error().message(), "open " + (dir.path() / "none" / "player.log").string() +
                                           ": no such file or directory");
}

// Sets NOTIFY_SOCKET for its scope (unset when value is nullopt) and puts
// back what was there.
class ScopedNotifySocket {
 public:
  explicit ScopedNotifySocket(const std::optional<std::string>& value) {
    // Copied into a string at once, because the setenv or unsetenv below may invalidate the
    // pointer that getenv returned.
    if (const char* old = ::getenv("NOTIFY_SOCKET")) old_ = old;
    if (value) {
      ::setenv("NOTIFY_SOCKET", value->c_str(), 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
  }
  ~ScopedNotifySocket() {
    // An empty old_ means the variable was not set, which is kept apart from a variable set to an
    // empty string. The environment is shared by the whole process, so the scope should outlast
    // any thread that reads it.
    if (old_) {
      ::setenv("NOTIFY_SOCKET", old_->c_str(), 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
  }

 private:
  std::optional<std::string> old_;
};

constexpr char kNotStarted[] =
    "not started by the service manager: no notify socket (NOTIFY_SOCKET is not set)";

TEST(PlatformServiceTest, RotatesTheLogBeforeContactingTheServiceManager) {
  struct Case {
    std::string name;
    std::optional<std::string> log;       // player.log before the start
    std::optional<std::string> previous;  // player.log.previous before the start
  };
  const Case kCases[] = {
      {"both present", "last run\n", "older run\n"},
      {"neither present", std::nullopt, std::nullopt},
      {"only the log", "last run\n", std::nullopt},
      {"only the previous log", std::nullopt, "older run\n"},
  };
  // Without a notify socket platformService fails and returns, which leaves the rotated files
  // behind for inspection without a service running.
  const ScopedNotifySocket unset(std::nullopt);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    const fs::path log = data.path() / "player.log";
    const fs::path previous = data.path() / "player.log.previous";
    if (c.log) writeText(log, *c.log);
    if (c.previous) writeText(previous, *c.previous);

    const Status s = platformService({}, data.path().string(), "127.0.0.1:8765");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), kNotStarted);

    // Needed before the content check, since readAll gives an empty string for a missing file too.
    ASSERT_TRUE(fs::exists(log));
    EXPECT_EQ(readAll(log), "");
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
    // The old log replaces the previous one, and without an old log no previous one remains. So
    // "older run" is gone in both cases that start with it, even where there was nothing to put in
    // its place.
    EXPECT_EQ(fs::exists(previous), c.log.has_value());
    if (c.log) {
      EXPECT_EQ(readAll(previous), *c.log);
    }
  }
}

TEST(PlatformServiceTest, MissingDataDirectoryFailsWithoutTouchingTheLog) {
  TempDir parent;
  const fs::path data = parent.path() / "missing";
  test::LogCapture capture;
  const Status s = platformService({}, data.string(), "127.0.0.1:8765");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), ErrorCode::kNotFound);
  EXPECT_EQ(s.error().message(),
            "open " + (data / "player.log").string() + ": no such file or directory");
  EXPECT_FALSE(fs::exists(data));
  // Shows that the failed start left the log sink as it was: the line arrives in the capture, and
  // it is the only one there.
  Log("still captured");
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"still captured"});
}

// A handler that reports starting and running, waits for one change
// request, reports stopping and ends with `exit`.
class ScriptedHandler final : public ServiceHandler {
 public:
  explicit ScriptedHandler(ServiceExit exit) : exit_(exit) {}
  ServiceExit Execute(const std::vector<std::string>&, ChangeRequestQueue& requests,
                      const StatusReporter& report) override {
    called = true;
    report(kStartPending);
    report(kRunning);
    // Its stop is never requested, so Pop can return only by delivering a change request.
    std::stop_source never;
    request = requests.Pop(never.get_token());
    report(kStopPending);
    return exit_;
  }
  // Lets a test prove that Execute was never entered. This and request are plain fields written on
  // the thread that runs Execute, so read them after that thread is joined or the call has
  // returned.
  bool called = false;
  std::optional<ChangeRequest> request;

 private:
  const ServiceExit exit_;
};

TEST(NotifyDispatcherTest, ReportsByDatagramAndTurnsTheStopSignalIntoAStop) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string socket;
    ServiceExit exit;
    std::string want_error;  // empty: success
  };
  // The leading @ marks an abstract socket name, which has no file and is shared across the
  // machine's network namespace. The process id keeps test processes running at the same time
  // apart.
  const Case kCases[] = {
      {"path, clean stop", (dir.path() / "notify").string(), {false, 0}, ""},
      {"abstract, failed run",
       "@directory-service-test-" + std::to_string(::getpid()),
       {true, 1},
       "service stopped with service-specific exit code 1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The socket must exist and the variable must be set before the dispatcher thread starts,
    // since the dispatcher fails at once when it cannot connect.
    test::NotifySocket manager(c.socket);
    const ScopedNotifySocket env(c.socket);
    ScriptedHandler handler(c.exit);
    std::stop_source stop;
    std::optional<Status> result;
    std::thread dispatcher(
        [&] { result = runServiceDispatcher(kServiceName, handler, stop.get_token()); });
    // EXPECT rather than ASSERT until the join: an early return would destroy a joinable
    // std::thread and end the whole test process.
    EXPECT_EQ(manager.Receive(kHangGuard), "STATUS=Starting");
    // Having received this, the test knows that running was reported before it requests the stop,
    // which is why the change request can be expected to carry kRunning.
    EXPECT_EQ(manager.Receive(kHangGuard), "READY=1\nSTATUS=Running");
    stop.request_stop();  // what SIGTERM does through the process's stop signal
    EXPECT_EQ(manager.Receive(kHangGuard), "STOPPING=1\nSTATUS=Stopping");
    // The join makes the handler's fields and result, written on the other thread, ready to read.
    dispatcher.join();
    ASSERT_TRUE(handler.request);
    EXPECT_EQ(handler.request->control, kControlStop);
    EXPECT_EQ(handler.request->current_status, kRunning);
    ASSERT_TRUE(result);
    if (c.want_error.empty()) {
      EXPECT_TRUE(*result) << result->error().message();
    } else {
      ASSERT_FALSE(*result);
      EXPECT_EQ(result->error().message(), c.want_error);
    }
  }
}

TEST(NotifyDispatcherTest, FailsAtOnceWithoutAUsableNotifySocket) {
  TempDir dir;
  // A well-formed path in a directory that exists, so it passes the checks on the name and fails
  // at the connect.
  const std::string absent = (dir.path() / "absent").string();
  struct Case {
    std::optional<std::string> socket;
    std::string want;
  };
  // An empty value counts as unset. The long name is 201 characters with its slash, more than the
  // 108 bytes that a Unix socket address holds on Linux.
  const Case kCases[] = {
      {std::nullopt, kNotStarted},
      {"", kNotStarted},
      {"relative/notify", "notify socket \"relative/notify\": neither a path nor an abstract name"},
      {"/" + std::string(200, 'n'),
       "notify socket \"/" + std::string(200, 'n') + "\": name too long"},
      {absent, "connect to notify socket " + absent + ": no such file or directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.socket.value_or("(unset)"));
    const ScopedNotifySocket env(c.socket);
    ScriptedHandler handler({false, 0});
    // The empty stop token can never fire, so the call has to return because of the socket error
    // alone.
    const Status s = runServiceDispatcher(kServiceName, handler, {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
    EXPECT_FALSE(handler.called);
  }
}

}  // namespace
}  // namespace signage
