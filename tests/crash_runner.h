// Kills a writer process at random moments: the crash-safety tests fork a
// child that keeps storing numbered changes and acknowledges each one on a
// pipe once it returned, SIGKILL it after a random delay, and check what is
// left on disk against the last acknowledgement. Call from the
// test's main thread while no other threads run (the child is forked).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <thread>

namespace signage::test {

// Acknowledges change n from the child; exits the child if the pipe broke.
void acknowledge(int ack_fd, int64_t n);

// Runs child(ack_fd) in a fresh process `runs` times, each killed 0.2 to 20 ms
// after it started, then calls check(run, last acknowledged change or -1).
// The child never returns; it may _exit with a non-zero status to report a
// failure of its own, which fails the test.
void killRepeatedly(int runs, uint32_t seed, const std::function<void(int ack_fd)>& child,
                    const std::function<void(int run, int64_t acked)>& check);

}  // namespace signage::test
