#pragma once
// The process-statistics sampler behind `orvalis systemdata`: a sample at
// start and then every minute, kept as one record that is replaced whole
// under a lock, and the control method SystemData.GetSystemData that
// formats a copy of it. Any thread may read the record; only the sampler
// thread writes it.

#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/error.h"

namespace orvalis::app::systemdata {

struct SystemData {
  std::uint64_t Alloc = 0;        // bytes the allocator holds for live data
  std::uint64_t SystemAlloc = 0;  // resident set size
  int NumTasks = 0;               // threads of the process
  int NumCPUs = 0;                // processors in the affinity mask at start
  double CPUPercent = 0;          // whole machine, since the previous sample
};

// Takes samples. The CPU figure compares the machine's processor times with
// those of the previous sample instead of waiting out an interval, so the
// first sample reads 0. One thread at a time.
class Sampler {
 public:
  Sampler();
  SystemData Sample();

 private:
  int num_cpus_;
  std::uint64_t prev_total_ = 0;
  std::uint64_t prev_busy_ = 0;
};

// The latest sample (all zero before the first).
SystemData GetSystemData();

// Logs "Starting system data updates" and starts the sampler thread.
void StartSystemDataUpdates();

// Bytes as megabytes the way the reply writes them: "12.35 MB", "5 MB".
std::string FormatMegabytes(std::uint64_t bytes);

// The reply of SystemData.GetSystemData.
std::string SystemDataText(const SystemData& data, const std::string& data_dir);

// Registers the control service "SystemData"; `data_dir` gives the data
// directory at each call.
base::Status RegisterSystemDataService(std::function<std::string()> data_dir);

}  // namespace orvalis::app::systemdata
