/*
 * Runs programs as child processes with their standard streams on pipes. StartProgram prepares
 * arguments and environment, forks and returns a ChildProcess that owns the process and the pipe
 * ends. Input is fed and output collected on the caller's thread by pumpUntil, which wait also
 * uses, so nothing moves between such calls. runDirectory puts the steps together for a run from
 * start to end.
 */
#include "tests/process_runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

extern char** environ;

namespace signage {

#ifndef DIRECTORY_EXE
#error "process_runner.cpp needs DIRECTORY_EXE, the path of the built executable"
#endif

uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding to port 0 makes the kernel choose a free port, which getsockname then reads back into
  // addr.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "loopback port: " << std::strerror(errno);
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string>& args,
                                                  const RunOptions& options, std::string* error) {
  return StartProgram(DIRECTORY_EXE, args, options, error);
}

std::unique_ptr<ChildProcess> ChildProcess::StartProgram(const std::string& program,
                                                         const std::vector<std::string>& args,
                                                         const RunOptions& options,
                                                         std::string* error) {
  ::signal(SIGPIPE, SIG_IGN);  // the child may exit before reading its input
  int in[2], out[2], err[2];
  // Close-on-exec keeps these ends out of other children; an inherited write end would hold back
  // end of file. The copies that dup2 makes in the child do not have the flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    if (error) *error = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_text, which must not change from here until the exec.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Built before the fork: the child only calls async-signal-safe functions.
  std::vector<std::string> extra_env = options.env;
  const auto overridden = [&](std::string_view entry) {
    for (const std::string& e : extra_env) {
      // The name keeps its '=', so "PATH=/x" replaces an inherited "PATH=..." but not "PATHS=...".
      // Each entry needs its '=': without one the name is empty and matches every inherited
      // variable.
      const std::string_view name = std::string_view(e).substr(0, e.find('=') + 1);
      if (entry.substr(0, name.size()) == name) return true;
    }
    return false;
  };
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!overridden(*e)) envp.push_back(*e);
  }
  for (std::string& e : extra_env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = options.cwd.string();

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::signal(SIGPIPE, SIG_DFL);
    // Signals blocked by a test thread must not stay blocked in the child.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // A failed chdir or execve shows up only as exit status 126 or 127 from wait; StartProgram
    // itself has returned a child by then.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    if (error) *error = std::string("fork: ") + std::strerror(errno);
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return nullptr;
  }
  std::unique_ptr<ChildProcess> child(new ChildProcess(pid, in[1], out[0], err[0]));
  child->input_ = options.input;
  // Without input the child reads end of file at once, unless hold_input keeps the pipe open.
  // Otherwise the pipe is made non-blocking, so that a child slow to read cannot block the pump.
  if (child->input_.empty() && !options.hold_input) {
    ::close(child->in_fd_);
    child->in_fd_ = -1;
  } else {
    ::fcntl(child->in_fd_, F_SETFL, ::fcntl(child->in_fd_, F_GETFL) | O_NONBLOCK);
  }
  return child;
}

ChildProcess::~ChildProcess() {
  // ended_ means the process was reaped and its pid may belong to another one, so only a child not
  // yet reaped is killed and waited for.
  if (!ended_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_fd_, out_fd_, err_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void ChildProcess::signal(int sig) {
  if (!ended_) ::kill(pid_, sig);
}

// Returns true as soon as done() holds, checked before each poll so that output already collected
// counts. At the deadline it returns false; once both outputs are closed, the last done() decides.
bool ChildProcess::pumpUntil(const std::function<bool()>& done, Clock::time_point deadline) {
  while (!done()) {
    if (out_fd_ < 0 && err_fd_ < 0) return done();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // Held input (nothing to write) is not polled, so it stays open.
    const int write_fd = written_ < input_.size() ? in_fd_ : -1;
    // poll skips negative descriptors, so a closed stream keeps its slot and the indexes below
    // stay fixed.
    pollfd fds[3] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {write_fd, POLLOUT, 0}};
    if (::poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) return done();
    char buf[4096];
    const std::pair<int*, std::string*> readers[] = {{&out_fd_, &out_}, {&err_fd_, &err_}};
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, a hang-up too: read first gives the rest of the data and then
      // 0, which closes the stream.
      if (*readers[i].first < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(*readers[i].first, buf, sizeof buf);
      if (n > 0) {
        readers[i].second->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(*readers[i].first);
        *readers[i].first = -1;
      }
    }
    if (write_fd >= 0 && fds[2].revents != 0) {
      const ssize_t n = ::write(in_fd_, input_.data() + written_, input_.size() - written_);
      if (n > 0) written_ += static_cast<std::size_t>(n);
      // Closing after the last byte gives the child its end of file. A child that stopped reading
      // makes the write fail with EPIPE, as SIGPIPE is ignored, and the rest of the input is
      // dropped.
      if (written_ == input_.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        ::close(in_fd_);
        in_fd_ = -1;
      }
    }
  }
  return true;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Never done, so it reads until both outputs close or time runs out. Waiting for the exit first
  // could deadlock with a child blocked on a full pipe.
  pumpUntil([] { return false; }, deadline);
  while (!ended_) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      ended_ = true;
      // Death by a signal is reported as shells do: SIGKILL, 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    // Checked after waitpid, so a child that has already exited is still reaped when the time is
    // used up.
    if (Clock::now() >= deadline) return std::nullopt;
    // The child closed its output but has not exited yet: rare and short.
    ::usleep(1000);
  }
  return status_;
}

void ChildProcess::kill() {
  if (ended_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  ended_ = true;
  // Set whatever waitpid reported, so a child that exited just before the kill also counts as 137.
  status_ = 128 + SIGKILL;
}

Outcome runDirectory(const std::vector<std::string>& args, const RunOptions& options) {
  std::string error;
  std::unique_ptr<ChildProcess> child = ChildProcess::Start(args, options, &error);
  if (!child) {
    ADD_FAILURE() << error;
    return {};
  }
  std::optional<int> status = child->wait(std::chrono::minutes(1));
  if (!status) {
    // Must precede the return, which then hands back the output collected up to the limit with
    // status 137.
    child->kill();
    ADD_FAILURE() << "the child did not end within a minute";
    status = 128 + SIGKILL;
  }
  return {*status, child->out(), child->err()};
}

}  // namespace signage
