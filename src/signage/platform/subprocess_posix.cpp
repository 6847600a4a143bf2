/*
 * Starts a child with posix_spawn and wraps its pid and the parent's ends of two pipes in an
 * object that waits, kills and reads lines. Start builds the pipes, the argument and environment
 * arrays and the descriptor moves, then hands pid and pipe ends to PosixChild, which owns them
 * until its destructor. The stored exit code is the state its methods share: once Wait has set it,
 * Kill and the destructor leave the pid alone.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "signage/platform/subprocess.h"
#include "signage/platform/errno_text.h"

extern char** environ;

namespace signage {
namespace {

class PosixChild final : public Subprocess {
 public:
  PosixChild(pid_t pid, int input, int output) : pid_(pid), input_(input), output_(output) {}

  ~PosixChild() override {
    if (!exit_code_) {
      Kill();
      ::waitpid(pid_, nullptr, 0);
    }
    CloseInput();
    ::close(output_);
  }

  std::optional<int> Wait(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exit_code_) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // Exit status 3 gives 3; a child ended by SIGKILL (9) gives 128 + 9 = 137.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (r < 0 && errno != EINTR) {
        exit_code_ = 127;  // not ours to wait for: gone
        break;
      }
      // Tested after waitpid, so a zero timeout still polls the child once.
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exit_code_;
  }

  void CloseInput() override {
    if (input_ >= 0) ::close(input_);
    // Makes a second call, such as the destructor's, a no-op; the descriptor number may by then
    // belong to another open file.
    input_ = -1;
  }

  void Kill() override {
    // Once the child is reaped, the system may give its pid to another process.
    if (!exit_code_) ::kill(pid_, SIGKILL);
  }

  std::optional<std::string> ReadLine() override {
    for (;;) {
      // One read may bring several lines, so buffered text is used up before reading again:
      // "a\nb\nc" yields a, then b, and keeps c.
      if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      char buf[4096];
      const ssize_t n = ::read(output_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (pending_.empty()) return std::nullopt;
        // Output that ends without a line feed still counts as a last line; emptying the buffer
        // makes the next call return nullopt.
        return std::exchange(pending_, {});
      }
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  const pid_t pid_;
  int input_;
  const int output_;
  std::optional<int> exit_code_;
  std::string pending_;  // read, not yet returned; ReadLine's thread only
};

}  // namespace

Result<std::unique_ptr<Subprocess>> Subprocess::Start(
    const std::filesystem::path& exe, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env) {
  const auto failed = [&exe](int err) {
    return Error::Unavailable("start " + exe.string() + ": " + errnoText(err));
  };
  int in[2];
  int out[2];
  // Close-on-exec keeps the parent's ends out of the child, which would otherwise hold its own
  // input open and never see it end.
  if (::pipe2(in, O_CLOEXEC) != 0) return failed(errno);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(in[0]);
    ::close(in[1]);
    return failed(err);
  }
  std::vector<std::string> words{exe.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers reach into words, which must not change until the spawn is done.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
  for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, words[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return failed(rc);
  }
  // A child that ends before reading its input must not end this process.
  ::signal(SIGPIPE, SIG_IGN);
  return std::unique_ptr<Subprocess>(new PosixChild(pid, in[1], out[0]));
}

void waitForInputEnd() {
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    // Data is discarded; an interrupted read is retried, and any other error counts as the end.
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

}  // namespace signage
