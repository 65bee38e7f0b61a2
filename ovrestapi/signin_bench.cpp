// Load benchmark of the session check (not a test): requests per second of
// GET /checkauth with a valid session cookie over HTTP keep-alive (driven by
// wrk, beside the bare JSON endpoint for comparison), and the time of one
// session-middleware check on its own. Goals: 30,000 requests/s; under 5 µs
// per check.
//   apt-get install wrk   (Debian package; benchmarks are not run by CI)
//   ninja -C <build> signin_bench && <build>/ovrestapi/signin_bench [--check-only]

#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "internal/db/db_testing.h"
#include "internal/log/log.h"
#include "internal/secret/secret.h"
#include "ovrestapi/auth.h"
#include "restframe/http_server.h"
#include "restframe/restresponse/restresponse.h"
#include "webutil/jwt.h"

using namespace orvalis;
using Clock = std::chrono::steady_clock;

namespace {

void RunWrk(const std::string& url, const std::string& cookie) {
  std::string cmd = "wrk -t4 -c64 -d5s --latency";
  if (!cookie.empty()) cmd += " -H 'Cookie: " + cookie + "'";
  cmd += " " + url + " 2>&1";
  std::printf("== wrk %s%s\n", url.c_str(), cookie.empty() ? "" : " (with the session cookie)");
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) std::fputs(line, stdout);
  pclose(p);
}

}  // namespace

int main(int argc, char** argv) {
  bool check_only = argc > 1 && std::string(argv[1]) == "--check-only";
  log::InstallDefault(std::make_shared<log::Sink>(log::Sink{.level = log::Level::kWarn, .defaults = {}, .write = log::StdoutWriter()}));
  secret::Setup("bench master key");
  db::testing::ScratchStore store;
  authkeys::Registry registry(authkeys::Options{.q = &store.q()});
  ovrestapi::AuthDeps deps;
  deps.q = &store.q();
  deps.registry = &registry;
  deps.signingKey = std::string(64, 'k');
  ovrestapi::Auth auth(deps);
  // A realistic registry: a few hundred live sessions.
  for (int i = 1; i <= 500; ++i) registry.Issue(i, 0, 1'700'000'000'000);
  std::string key = registry.Issue(7, 0, 1'800'000'000'000);
  ovrestapi::AuthClaim claim{7, false, key, "ann@example.com", "", "Ann Example"};
  std::string token = *webutil::GenerateJWT(ovrestapi::ToJson(claim), ovrestapi::kSessionLifetime, deps.signingKey);
  std::string cookie = std::string(ovrestapi::kPlainAuthCookie) + "=" + token;

  restframe::FrameOptions options;
  options.io_threads = 4;
  restframe::HttpFrame frame(options);
  frame.LogLevel = static_cast<int>(log::Level::kDebug);  // as the server runs: GET requests are not logged
  frame.router().GET("/json", {[](router::RequestContext& c) {
    restresponse::RestSuccess(c, {{"status", "active"}, {"n", 42}});
  }});
  frame.router().Use([&](router::RequestContext& c) { auth.AuthGinMiddleware(c); });
  frame.router().GET("/checkauth", {[](router::RequestContext& c) { c.response().status = 204; }});
  frame.SetListeningAddresses({"127.0.0.1:0"});
  if (!frame.StartHttpServer()) return 1;
  std::string base = "http://127.0.0.1:" + std::to_string(frame.HttpPorts()[0]);
  if (!check_only) {
    RunWrk(base + "/json", "");
    RunWrk(base + "/checkauth", cookie);
  }

  // The middleware alone, on one thread.
  constexpr int kRounds = 200000;
  router::Request request;
  request.method = "GET";
  request.path = "/checkauth";
  request.headers.Set("Cookie", cookie);
  int accepted = 0;
  timespec cpu0{}, cpu1{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
  auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    router::Response response;
    router::RequestContext c(request, response, base::Context::Background());
    auth.AuthGinMiddleware(c);
    accepted += c.IsAborted() ? 0 : 1;
  }
  double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRounds;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
  double cpu_us = ((cpu1.tv_sec - cpu0.tv_sec) * 1e6 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e3) / kRounds;
  // CPU time leaves out the time a loaded machine spends running others.
  std::printf("== session middleware: %.2f us per check (%.2f us of CPU) over %d checks, %d accepted (goal: under 5 us)\n",
              us, cpu_us, kRounds, accepted);
  return accepted == kRounds ? 0 : 1;
}
