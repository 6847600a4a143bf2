// Slow-client figures for serveHTTP with its default limits: opens many
// connections that send half a request header and stall, measures the latency
// of ordinary requests meanwhile, and how long the listener takes to close the
// stalled connections. Prints the figures; asserts nothing.
//
// Usage: slow_clients_tool [stalled connections, default 500]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "signage/http/listener.h"

namespace {

using Clock = std::chrono::steady_clock;
using signage::http::HttpOptions;
using signage::http::Request;
using signage::http::Response;

int connectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One request on a fresh connection; returns the time to the whole reply, or
// a negative duration on failure.
double requestMillis(uint16_t port) {
  const auto start = Clock::now();
  const int fd = connectTo(port);
  if (fd < 0) return -1;
  std::string reply;
  bool ok = sendAll(fd, "GET /healthz HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n");
  char buf[1024];
  while (ok) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (reply.rfind("HTTP/1.1 200", 0) != 0) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figures {
  double p50, p99, max;
  int failures;
};

Figures latencies(uint16_t port, int count) {
  std::vector<double> ms;
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    const double t = requestMillis(port);
    if (t < 0) {
      ++failures;
    } else {
      ms.push_back(t);
    }
  }
  if (ms.empty()) return {0, 0, 0, failures};
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))];
  };
  return {at(0.50), at(0.99), ms.back(), failures};
}

void print(const char* label, const Figures& f) {
  std::printf("%-44s p50 %7.3f ms   p99 %7.3f ms   max %7.3f ms   failed %d\n", label, f.p50, f.p99,
              f.max, f.failures);
}

}  // namespace

int main(int argc, char** argv) {
  const int stalled_count = argc > 1 ? std::atoi(argv[1]) : 500;
  constexpr int kSamples = 200;

  // Both ends of every connection live in this process.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < static_cast<rlim_t>(2 * stalled_count + 64)) {
    std::fprintf(stderr, "open-file limit %llu is too low for %d connections\n",
                 static_cast<unsigned long long>(limit.rlim_cur), stalled_count);
    return 1;
  }

  HttpOptions options;  // the default limits under test
  options.log = nullptr;
  std::promise<uint16_t> port_promise;
  options.on_listening = [&](uint16_t p) { port_promise.set_value(p); };
  std::stop_source stop;
  auto served = std::async(std::launch::async, [&] {
    return signage::http::serveHTTP(
        stop.get_token(), "127.0.0.1:0",
        [](const Request&) {
          Response r;
          r.headers.Set("Content-Type", "application/json");
          r.body = "{\"status\":\"ok\"}\n";
          return r;
        },
        options);
  });
  const uint16_t port = port_promise.get_future().get();
  std::printf("serveHTTP defaults: header %lld ms, idle %lld ms, %d I/O and %d worker threads\n",
              static_cast<long long>(options.header_timeout.count()),
              static_cast<long long>(options.idle_timeout.count()), options.io_threads,
              options.worker_threads);

  print("ordinary requests, no stalled clients:", latencies(port, kSamples));

  // Half a header each, then silence.
  std::vector<int> stalled;
  std::vector<Clock::time_point> sent_at;
  const auto open_start = Clock::now();
  for (int i = 0; i < stalled_count; ++i) {
    const int fd = connectTo(port);
    if (fd < 0 || !sendAll(fd, "GET /healthz HTTP/1.1\r\nHost: bench\r\nUser-Agent: slo")) {
      std::fprintf(stderr, "stalled connection %d failed to open\n", i);
      if (fd >= 0) ::close(fd);
      continue;
    }
    stalled.push_back(fd);
    sent_at.push_back(Clock::now());
  }
  std::printf("%zu stalled connections opened in %.1f ms\n", stalled.size(),
              std::chrono::duration<double, std::milli>(Clock::now() - open_start).count());

  char label[64];
  std::snprintf(label, sizeof label, "ordinary requests, %zu stalled clients:", stalled.size());
  print(label, latencies(port, kSamples));

  // Wait for the listener to close the stalled connections.
  std::vector<double> closed_after;
  std::vector<bool> open(stalled.size(), true);
  std::size_t remaining = stalled.size();
  const auto give_up = Clock::now() + options.header_timeout * 3;
  while (remaining > 0 && Clock::now() < give_up) {
    std::vector<pollfd> fds;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < stalled.size(); ++i) {
      if (!open[i]) continue;
      fds.push_back({stalled[i], POLLIN, 0});
      index.push_back(i);
    }
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    const auto now = Clock::now();
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      char c;
      const ssize_t n = ::recv(fds[k].fd, &c, 1, MSG_DONTWAIT);
      if (n > 0) continue;  // a reply byte; keep waiting for the close
      const std::size_t i = index[k];
      open[i] = false;
      --remaining;
      closed_after.push_back(std::chrono::duration<double>(now - sent_at[i]).count());
    }
  }
  std::sort(closed_after.begin(), closed_after.end());
  if (!closed_after.empty()) {
    std::printf(
        "stalled connections closed: %zu of %zu; seconds after their half header: "
        "min %.3f, median %.3f, max %.3f\n",
        closed_after.size(), stalled.size(), closed_after.front(),
        closed_after[closed_after.size() / 2], closed_after.back());
  } else {
    std::printf("stalled connections closed: 0 of %zu\n", stalled.size());
  }
  for (int fd : stalled) ::close(fd);

  print("ordinary requests, after the close:", latencies(port, kSamples));

  const auto stop_start = Clock::now();
  stop.request_stop();
  signage::Status result = served.get();
  std::printf("stop: serveHTTP returned %s after %.1f ms\n",
              result ? "success" : result.error().message().c_str(),
              std::chrono::duration<double, std::milli>(Clock::now() - stop_start).count());
  return result ? 0 : 1;
}
