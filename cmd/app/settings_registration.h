#pragma once
// Registration of every runtime setting with its description, default and
// parser, in the fixed order: the thirteen alert thresholds, then the
// others. Runs once on the main thread before the command line is read.
// Values that no component owns yet live here as cells read by the
// components when they start.

#include <atomic>
#include <cstdint>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace orvalis::app {

// The cells of the engine and retention settings.
struct RuntimeValues {
  std::atomic<base::Duration> job_step_timeout{std::chrono::seconds(30)};
  std::atomic<std::int64_t> job_step_retry_count{1};
  std::atomic<std::int64_t> job_result_row_cap{100};
  std::atomic<std::int64_t> job_progress_buffer_size{200};
  std::atomic<std::int64_t> log_retention_days{90};
};

RuntimeValues& Runtime();

// Registers the thirteen alert thresholds.
base::Status RegisterAlertSettings();
// Registers the other settings (after the data directory is resolved).
base::Status RegisterRuntimeSettings();

// Parses optionally signed decimal digits into a 64-bit integer.
base::Result<std::int64_t> ParseInteger(std::string_view text);

}  // namespace orvalis::app
