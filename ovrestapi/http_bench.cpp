// Load benchmark of the HTTP frame (not a test): requests per second and
// latency of a small JSON endpoint over HTTP and HTTPS with keep-alive
// (driven by wrk), and the time for one event to reach 1000 open event
// streams. Goals: 20,000 requests/s over HTTP; an event at all 1000 streams
// within 50 ms.
//   ninja -C <build> http_bench && <build>/ovrestapi/http_bench

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/log/log.h"
#include "internal/testutil/testutil.h"
#include "restframe/http_server.h"
#include "restframe/restresponse/restresponse.h"
#include "restframe/tls_files.h"
#include "ssebroker/broker.h"

using namespace orvalis;
using Clock = std::chrono::steady_clock;

namespace {

// Uses 4 threads and 64 connections for 5 seconds. Error output is merged in, so a missing wrk
// shows up as the shell's message and the benchmark goes on.
void RunWrk(const std::string& url) {
  std::string cmd = "wrk -t4 -c64 -d5s --latency " + url + " 2>&1";
  std::printf("== %s\n", cmd.c_str());
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) std::fputs(line, stdout);
  pclose(p);
}

// Returns once the request is sent, without reading the answer, which WaitAll collects later. The
// caller owns the descriptor; on failure it is already closed and the result is -1.
int ConnectStream(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  // The size less one leaves the terminating zero byte out of the request.
  const char req[] = "GET /sse HTTP/1.1\r\nHost: bench\r\n\r\n";
  if (write(fd, req, sizeof req - 1) != static_cast<ssize_t>(sizeof req - 1)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Waits until every stream has received `marker`; returns the seconds taken.
double WaitAll(int ep, std::vector<std::string>& seen, const std::string& marker, Clock::time_point start) {
  std::size_t done = 0;
  std::vector<bool> got(seen.size(), false);
  // An earlier call may already have read this marker into the buffer, and epoll would not report
  // those bytes again.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].find(marker) != std::string::npos) got[i] = true, ++done;
  }
  epoll_event events[256];
  char buf[8192];
  while (done < seen.size()) {
    // The 5 seconds limit one quiet spell, not the whole wait; each event starts them afresh.
    int n = epoll_wait(ep, events, 256, 5000);
    if (n <= 0) {
      std::printf("timed out: %zu of %zu streams got %s\n", done, seen.size(), marker.c_str());
      return -1;
    }
    for (int i = 0; i < n; ++i) {
      // Undoes the packing done in main: the stream's index is in the low 32 bits and its
      // descriptor in the high 32.
      std::size_t idx = events[i].data.u64 & 0xffffffff;
      int fd = static_cast<int>(events[i].data.u64 >> 32);
      ssize_t r = read(fd, buf, sizeof buf);
      if (r <= 0) continue;
      // Reads are joined before searching because a marker may be split between two of them.
      seen[idx].append(buf, static_cast<std::size_t>(r));
      if (!got[idx] && seen[idx].find(marker) != std::string::npos) {
        got[idx] = true;
        ++done;
      }
      // Trimming comes after the search and keeps the last 1024 bytes, so a marker that has only
      // partly arrived is not lost.
      if (seen[idx].size() > 4096) seen[idx].erase(0, seen[idx].size() - 1024);
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  // Both ends of the 1000 streams live in this process, which takes over 2000 descriptors, so the
  // soft limit is raised to the hard one.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  log::InstallDefault(std::make_shared<log::Sink>(log::Sink{.level = log::Level::kWarn, .defaults = {}, .write = log::StdoutWriter()}));

  testutil::TempDir dir;
  auto pair = restframe::generateSelfSignedCertFiles(dir.Join("c.pem"), dir.Join("k.pem"));
  if (!pair) return 1;
  ssebroker::Broker broker;
  restframe::FrameOptions options;
  options.io_threads = 4;
  restframe::HttpFrame frame(options);
  frame.LogLevel = static_cast<int>(log::Level::kDebug);  // as the server runs: GET requests are not logged
  frame.router().GET("/json", {[](router::RequestContext& c) {
    restresponse::RestSuccess(c, {{"status", "active"}, {"n", 42}});
  }});
  frame.router().GET("/sse", {[&](router::RequestContext& c) { broker.NewSessionWithUID(c, "bench", "user:1"); }});
  // Port 0 lets the system choose a free port, so the real numbers can be read only after the
  // servers have started.
  frame.SetListeningAddresses({"127.0.0.1:0"});
  frame.SetHTTPSListeningAddresses({"127.0.0.1:0"});
  if (!frame.StartHttpServer() || !frame.StartHttpsServer(pair->cert, pair->key, false)) return 1;
  std::uint16_t http = frame.HttpPorts()[0], https = frame.HttpsPorts()[0];

  RunWrk("http://127.0.0.1:" + std::to_string(http) + "/json");
  RunWrk("https://127.0.0.1:" + std::to_string(https) + "/json");

  constexpr int kStreams = 1000;
  int ep = epoll_create1(0);
  std::vector<int> fds;
  std::vector<std::string> seen(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    int fd = ConnectStream(http);
    if (fd < 0) {
      std::printf("could not open stream %d\n", i);
      return 1;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = (static_cast<std::uint64_t>(fd) << 32) | static_cast<std::uint64_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    fds.push_back(fd);
  }
  // Each stream must have received its opening text, and the broker must count all sessions,
  // before timing starts; otherwise the first round would include connection setup.
  if (WaitAll(ep, seen, "retry: 15000", Clock::now()) < 0) return 1;
  while (broker.SessionCount() < kStreams) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  std::vector<double> rounds;
  for (int round = 0; round < 30; ++round) {
    // The closing brace keeps rounds apart: without it, the marker for round 1 would also match
    // round 10.
    std::string marker = "\"round\":" + std::to_string(round) + "}";
    // Taken before the broadcast, so the time spent inside that call counts as well.
    auto start = Clock::now();
    (void)broker.BroadcastEvent("bench", {{"round", round}});
    double took = WaitAll(ep, seen, marker, start);
    if (took < 0) return 1;
    rounds.push_back(took * 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::sort(rounds.begin(), rounds.end());
  // With 30 sorted rounds, the median is read at index 15 and the 90th percentile at index 27.
  std::printf("== SSE fan-out to %d streams over %zu events: median %.2f ms, p90 %.2f ms, max %.2f ms (goal: 50 ms)\n",
              kStreams, rounds.size(), rounds[rounds.size() / 2], rounds[rounds.size() * 9 / 10], rounds.back());
  for (int fd : fds) close(fd);
  close(ep);
  return 0;
}
