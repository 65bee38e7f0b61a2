// Requests per second of the local runner against the loopback test server,
// beside a plain libcurl loop doing the same exchange. Goal: the reused
// runner within 1.2x of the reused plain loop. Argument 0 is plain HTTP, 1
// is TLS. On a busy machine single runs swing by 2x and more: compare
// medians of many interleaved runs, or the median ratio of runner and plain
// runs taken back to back, e.g.
//   webtaskrun_bench --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true
//                    --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "internal/webtaskrun/local_runner.h"
#include "internal/webtaskrun/testserver.h"

namespace orvalis::webtaskrun {
namespace {

TestServer& Server(bool tls) {
  static TestServer plain(TestServer::Scheme::kHttp);
  static TestServer secure(TestServer::Scheme::kHttps);
  return tls ? secure : plain;
}

std::string TargetURL(bool tls) { return Server(tls).URL("/json"); }

std::shared_ptr<Client> TrustingClient() { return std::make_shared<Client>(ClientOptions{TestCert().cert_pem}); }

void Check(benchmark::State& state, bool ok) {
  if (!ok) state.SkipWithError("request failed");
}

// A new runner for every request, as the step loop makes one per step.
void BM_RunnerNewPerRequest(benchmark::State& state) {
  bool tls = state.range(0) != 0;
  auto url = TargetURL(tls);
  const HeaderMap headers{{"Accept", "application/json"}};
  for (auto _ : state) {
    LocalRunner runner(TrustingClient());
    auto got = runner.Execute(base::Context::Background(), "GET", url, headers, std::nullopt, std::chrono::seconds(10));
    Check(state, got && got->StatusCode == 200);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RunnerReused(benchmark::State& state) {
  bool tls = state.range(0) != 0;
  auto url = TargetURL(tls);
  const HeaderMap headers{{"Accept", "application/json"}};
  LocalRunner runner(TrustingClient());
  for (auto _ : state) {
    auto got = runner.Execute(base::Context::Background(), "GET", url, headers, std::nullopt, std::chrono::seconds(10));
    Check(state, got && got->StatusCode == 200);
  }
  state.SetItemsProcessed(state.iterations());
}

std::size_t Collect(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

bool PlainGet(CURL* curl, const std::string& url, bool tls, curl_slist* headers) {
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  if (tls) {
    const auto& pem = TestCert().cert_pem;
    curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  }
  long status = 0;
  bool ok = curl_easy_perform(curl) == CURLE_OK;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return ok && status == 200 && !body.empty();
}

void BM_PlainCurlNewPerRequest(benchmark::State& state) {
  bool tls = state.range(0) != 0;
  auto url = TargetURL(tls);
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  for (auto _ : state) {
    CURL* curl = curl_easy_init();
    Check(state, PlainGet(curl, url, tls, headers));
    curl_easy_cleanup(curl);
  }
  curl_slist_free_all(headers);
  state.SetItemsProcessed(state.iterations());
}

void BM_PlainCurlReused(benchmark::State& state) {
  bool tls = state.range(0) != 0;
  auto url = TargetURL(tls);
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  CURL* curl = curl_easy_init();
  for (auto _ : state) Check(state, PlainGet(curl, url, tls, headers));
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RunnerNewPerRequest)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_PlainCurlNewPerRequest)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_RunnerReused)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_PlainCurlReused)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace orvalis::webtaskrun

int main(int argc, char** argv) {
  setenv("no_proxy", "127.0.0.1", 1);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
