/*
 * Samples the memory, thread and processor figures on a worker thread and renders the latest
 * sample as text for a control method. StartSystemDataUpdates gives the worker a Sampler of its
 * own, and each finished sample replaces the shared record under data_lock. GetSystemData copies
 * the record out under the same lock. Starting the updates and registering the service do not
 * depend on each other; a call that comes before the first sample formats zeros.
 */
#include "cmd/app/systemdata/systemdata.h"

#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "cmd/app/systemdata/worker.h"
#include "internal/log/log.h"
#include "internal/rpc/service_table.h"

namespace orvalis::app::systemdata {

namespace {

constexpr auto kSampleEvery = std::chrono::seconds(60);

// Held only while the record is copied, not while sampling or formatting, so readers do not wait
// for the /proc reads.
std::mutex data_lock;
SystemData data;

int AffinityCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return CPU_COUNT(&set);
}

std::uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  // The first two fields are total and resident size in pages: 2,500 resident pages of 4,096 bytes
  // make 10,240,000 bytes.
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // `Threads:` is 8 characters long, and stoi skips the blanks that follow it.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 1;
}

// The aggregate "cpu" line of /proc/stat: all time and busy time, in ticks.
// Guest time is already counted in user time.
bool MachineTimes(std::uint64_t& total, std::uint64_t& busy) {
  std::ifstream stat("/proc/stat");
  std::string line;
  // The space after `cpu` tells the aggregate line from the per-processor lines cpu0, cpu1 and so
  // on.
  if (!std::getline(stat, line) || line.rfind("cpu ", 0) != 0) return false;
  std::istringstream fields(line.substr(4));
  // In order: user, nice, system, idle, iowait, irq, softirq and steal. The guest fields after
  // them are left unread.
  std::uint64_t v[8] = {};
  for (auto& x : v) {
    if (!(fields >> x)) return false;
  }
  total = 0;
  for (auto x : v) total += x;
  busy = total - v[3] - v[4];  // idle and iowait
  return true;
}

}  // namespace

Sampler::Sampler() : num_cpus_(AffinityCount()) {}

SystemData Sampler::Sample() {
  SystemData s;
  struct mallinfo2 mi = mallinfo2();
  // uordblks counts memory in use inside the arenas, hblkhd the large blocks that were mapped
  // separately; neither includes the other.
  s.Alloc = mi.uordblks + mi.hblkhd;
  s.SystemAlloc = ResidentBytes();
  s.NumTasks = ThreadCount();
  s.NumCPUs = num_cpus_;
  std::uint64_t total = 0;
  std::uint64_t busy = 0;
  if (MachineTimes(total, busy)) {
    // A previous total of 0 means there is no earlier sample. The other checks prevent a division
    // by zero and an unsigned wrap; if one fails, the figure stays 0. Going from total 1000, busy
    // 200 to total 1400, busy 300 gives 100 * 100 / 400 = 25.
    if (prev_total_ != 0 && total > prev_total_ && busy >= prev_busy_) {
      s.CPUPercent = 100.0 * static_cast<double>(busy - prev_busy_) / static_cast<double>(total - prev_total_);
    }
    prev_total_ = total;
    prev_busy_ = busy;
  }
  return s;
}

SystemData GetSystemData() {
  std::lock_guard lock(data_lock);
  return data;
}

void StartSystemDataUpdates() {
  log::Debug("Starting system data updates");
  // Held by pointer because Sample changes the stored times, while a lambda's own captures are
  // const when it is called.
  auto sampler = std::make_shared<Sampler>();
  StartWorker(log::Logger().With({{"component", "systemdata"}}), "system data updates", std::chrono::seconds(0),
              kSampleEvery, [sampler] {
                SystemData next = sampler->Sample();
                std::lock_guard lock(data_lock);
                data = next;
              });
}

std::string FormatMegabytes(std::uint64_t bytes) {
  double mb = static_cast<double>(bytes) / 1e6;
  int decimals = 2;
  // Small sizes keep two significant digits instead of reading 0.
  if (mb > 0 && mb < 1) decimals = 2 + static_cast<int>(std::floor(0.5 - std::log10(mb)));
  std::string text = fmt::format("{:.{}f}", mb, decimals);
  if (text.find('.') != std::string::npos) {
    // The decimal point stops the trimming, so 10.00 becomes `10.` and then `10`, not `1`.
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') text.pop_back();
  }
  return text + " MB";
}

std::string SystemDataText(const SystemData& d, const std::string& data_dir) {
  return fmt::format("\nAlloc: {}\nSystemAlloc: {}\nNumTasks: {}\nNumCPUs: {}\nCPUPercent: {:.1f}\nDataDir: {}\n",
                     FormatMegabytes(d.Alloc), FormatMegabytes(d.SystemAlloc), d.NumTasks, d.NumCPUs, d.CPUPercent,
                     data_dir);
}

base::Status RegisterSystemDataService(std::function<std::string()> data_dir) {
  rpc::Methods methods;
  methods["GetSystemData"] = [data_dir = std::move(data_dir)](const base::Json&) -> base::Result<base::Json> {
    return base::Json(SystemDataText(GetSystemData(), data_dir()));
  };
  return rpc::RegisterName("SystemData", std::move(methods));
}

}  // namespace orvalis::app::systemdata
