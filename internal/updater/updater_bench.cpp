// Installing a 100 MiB executable from the loopback HTTPS server: download,
// digest, signature check and swap, in a process of its own (the test
// helper's install mode), so its peak resident memory is its own. Goals:
// under 3 s, and a peak resident size under the file size plus 64 MiB.
//   updater_bench --benchmark_repetitions=5

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "internal/testutil/testutil.h"
#include "internal/updater/test_keys.h"
#include "internal/webtaskrun/testserver.h"

namespace orvalis::updater {
namespace {

constexpr std::size_t kFileBytes = std::size_t{100} << 20;

void BM_Install100MiB(benchmark::State& state) {
  testutil::TempDir dir;
  webtaskrun::TestServer server(webtaskrun::TestServer::Scheme::kHttps);
  testing::TestKeyPair keys;
  std::string content(kFileBytes, '\0');
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
    auto word = random();
    std::memcpy(content.data() + i, &word, 8);
  }
  const std::string file = dir.Join("served");
  std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  server.SetFile("/orvalis", file);
  const std::string sha = testing::Sha256Hex(content);
  const std::string signature = keys.SignHex(content);
  content.clear();
  content.shrink_to_fit();
  const std::string ca = dir.Join("ca.pem");
  std::ofstream(ca) << webtaskrun::TestCert().cert_pem;
  const std::string running = dir.Join("orvalis-0.0.38");
  const std::string url = server.URL("/orvalis");
  const std::string key = keys.PublicKeyHex();

  double peak_mib = 0;
  for (auto _ : state) {
    std::filesystem::remove(dir.Join("orvalis-0.0.39"));
    std::filesystem::remove(running + ".old");
    std::ofstream(running) << "old";
    auto started = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      execl(ORVALIS_UPDATER_HELPER, ORVALIS_UPDATER_HELPER, "install", running.c_str(), ca.c_str(), url.c_str(),
            sha.c_str(), signature.c_str(), key.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("installation failed");
      break;
    }
    state.SetIterationTime(took);
    peak_mib = std::max(peak_mib, static_cast<double>(usage.ru_maxrss) / 1024.0);  // ru_maxrss is in KiB
  }
  state.counters["peak_rss_MiB"] = peak_mib;
  state.counters["file_MiB"] = static_cast<double>(kFileBytes >> 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_Install100MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace orvalis::updater

BENCHMARK_MAIN();
