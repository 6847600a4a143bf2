/*
 * Tests crash survival: forks a writer, kills it after a random delay and passes the last number
 * it acknowledged through a pipe to a check, run after run.
 */
#include "tests/crash_runner.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

namespace signage::test {

void acknowledge(int ack_fd, int64_t n) {
  if (write(ack_fd, &n, sizeof n) != sizeof n) _exit(4);
}

void killRepeatedly(int runs, uint32_t seed, const std::function<void(int ack_fd)>& child,
                    const std::function<void(int run, int64_t acked)>& check) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_us(200, 20000);
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE(run);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      child(fds[1]);
      _exit(5);
    }
    // With the parent's write end left open, the read loop below would never reach end of file.
    close(fds[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);

    // Stays -1 when the child died before its first acknowledgement.
    int64_t acked = -1, n;
    while (read(fds[0], &n, sizeof n) == sizeof n) acked = n;
    close(fds[0]);
    check(run, acked);
  }
}

}  // namespace signage::test
