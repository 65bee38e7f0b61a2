// Load benchmark of the web files (not a test): requests per second over
// HTTP keep-alive, driven by wrk, for the application's index.html (3.4 KB,
// through the web files and through the index fallback of a navigation)
// and a 200 KB script bundle, on the same middlewares the server installs.
// Goals: index.html at least 20,000 requests/s, the 200 KB asset at least
// 5,000 requests/s.
//   ninja -C <build> web_files_bench && <build>/internal/serverruntime/web_files_bench

#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "internal/log/log.h"
#include "internal/serverruntime/server.h"
#include "internal/serverruntime/spa_middleware.h"
#include "restframe/http_server.h"

namespace orvalis::serverruntime::bench {
const embedfs::Tree& BenchFS();  // index.html and assets/bundle.js under "dist"
}

using namespace orvalis;

namespace {

void RunWrk(const std::string& url, const std::string& header = "", int seconds = 5) {
  std::string cmd = "wrk -t4 -c64 -d" + std::to_string(seconds) + "s --latency " +
                    (header.empty() ? "" : "-H '" + header + "' ") + url + " 2>&1";
  std::printf("== %s\n", cmd.c_str());
  std::fflush(stdout);
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) std::fputs(line, stdout);
  pclose(p);
}

}  // namespace

int main() {
  log::InstallDefault(
      std::make_shared<log::Sink>(log::Sink{.level = log::Level::kWarn, .defaults = {}, .write = log::StdoutWriter()}));
  static const embedfs::Tree files = *serverruntime::bench::BenchFS().Sub("dist");
  restframe::FrameOptions options;
  options.io_threads = 4;
  restframe::HttpFrame frame(options);
  frame.LogLevel = static_cast<int>(log::Level::kDebug);  // as the server runs: GET requests are not logged
  auto& r = frame.router();
  r.Use(serverruntime::SPAServeIndexIfHTML(files, serverruntime::IndexFallbackAlwaysPass(),
                                           serverruntime::IndexFallbackSkipPrefixes()));
  serverruntime::AnonymousServerRouter(r, files);
  frame.SetListeningAddresses({"127.0.0.1:0"});
  if (!frame.StartHttpServer()) return 1;
  std::string base = "http://127.0.0.1:" + std::to_string(frame.HttpPorts()[0]);
  // The first seconds of a new process run slower (I/O threads and the
  // allocator warming up): one unmeasured pass first.
  RunWrk(base + "/", "", 2);
  RunWrk(base + "/");
  RunWrk(base + "/jobs/list", "Sec-Fetch-Mode: navigate");
  RunWrk(base + "/assets/bundle.js");
  return 0;
}
