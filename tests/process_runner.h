// Runs the built `directory` executable as a child process for integration
// tests, with its standard streams on pipes: either to completion
// (runDirectory) or in the background while a test talks to it
// (ChildProcess), e.g. a server that is signalled to stop.
//
// The path of the executable comes from the test support library's build.
// Every wait is bounded: a child that outlives its deadline is killed and the
// test fails, so a hang never blocks the suite. Thread safety: a ChildProcess is used from
// one thread at a time; signal() may be called from any thread while another one waits.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace signage {

// A loopback port that was free a moment ago: bound by the system, then
// released.
uint16_t freePort();

// The whole content of a file; "" when it cannot be read.
std::string readAll(const std::filesystem::path& path);

struct Outcome {
  int status = -1;  // exit status; 128 + n when ended by signal n; -1 when not started
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string input;             // written to standard input, which is then closed
  bool hold_input = false;       // with no input: standard input stays open, unwritten
  std::filesystem::path cwd;     // working directory of the child; empty: ours
  std::vector<std::string> env;  // NAME=value entries added to the environment
};

// A running child with its standard output and error captured as they come.
class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the executable with args. Fails (nullptr, with the reason in
  // *error when given) only when the pipes or the fork fail.
  static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& args,
                                             const RunOptions& options,
                                             std::string* error = nullptr);
  // As Start, running program (an absolute path) in place of the executable.
  static std::unique_ptr<ChildProcess> StartProgram(const std::string& program,
                                                    const std::vector<std::string>& args,
                                                    const RunOptions& options,
                                                    std::string* error = nullptr);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  // Sends signal sig to the child, unless it has already been reaped.
  void signal(int sig);

  // Moves input and output until done() holds, both output streams have
  // ended, or the deadline passes. Returns done()'s last verdict.
  bool pumpUntil(const std::function<bool()>& done, Clock::time_point deadline);

  // Waits until standard error holds text, reading the output meanwhile.
  bool waitForErr(std::string_view text, std::chrono::milliseconds timeout) {
    return pumpUntil([&] { return err_.find(text) != std::string::npos; }, Clock::now() + timeout);
  }

  // Reads the output to its end and reaps the child. Returns the exit status
  // (128 + n when ended by signal n), or nullopt when the child has not ended
  // within timeout; it is then left running.
  std::optional<int> wait(std::chrono::milliseconds timeout);

  // Kills the child if it still runs and reaps it.
  void kill();

 private:
  ChildProcess(pid_t pid, int in_fd, int out_fd, int err_fd)
      : pid_(pid), in_fd_(in_fd), out_fd_(out_fd), err_fd_(err_fd) {}

  const pid_t pid_;
  int in_fd_;
  int out_fd_;
  int err_fd_;
  std::string input_;
  std::size_t written_ = 0;
  std::string out_;
  std::string err_;
  bool ended_ = false;
  int status_ = -1;
};

// Runs the executable with args to its end. Standard input gets options.input
// and then end-of-file. A child that has not ended after a minute is killed
// and the test fails.
Outcome runDirectory(const std::vector<std::string>& args, const RunOptions& options);

}  // namespace signage
