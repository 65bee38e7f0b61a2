/*
 * Ties named text settings to the live values behind them, so that they can be read and changed
 * through the settings registry. A setting is a pair of closures: the getter formats the current
 * value, and the setter parses and checks the text and returns an error before anything is stored.
 * Alert and job-queue settings go straight to the accessors of their components. Engine settings
 * are stored in the cells of Runtime first and then copied into the executor and the progress
 * component by applyEngineSettings. Both registration functions work through a list in order and
 * stop at the first failure.
 */
#include "cmd/app/settings_registration.h"

#include <cctype>
#include <charconv>
#include <functional>
#include <mutex>

#include "cmd/app/logger.h"
#include "cmd/app/rpc/rpc.h"
#include "internal/base/duration.h"
#include "internal/base/text.h"
#include "internal/execution/executor.h"
#include "internal/jobrun/jobrun.h"
#include "internal/notify/alerts.h"
#include "internal/progress/progress.h"
#include "internal/updater/background.h"
#include "internal/updater/releases.h"
#include "settingsreg/registry.h"

namespace orvalis::app {

namespace {

using settingsreg::Setting;

// The braces below list the setter first, unlike the parameters here. Name and description are
// both strings, so swapping them would still compile.
base::Status Register(std::string name, std::string description, std::function<std::string()> get,
                      std::function<base::Status(std::string_view)> set) {
  return settingsreg::RegisterSetting(Setting{std::move(set), std::move(get), std::move(name), std::move(description)});
}

// Any duration, zero and negative included.
base::Status DurationSetting(std::string name, std::string description, std::string refusal,
                             std::function<base::Duration()> get, std::function<void(base::Duration)> set) {
  // The getter formats the stored duration, so a reader sees its canonical form and not the text
  // that was typed in. The closures hold copies of get, set and refusal because they outlive this
  // call.
  return Register(
      std::move(name), std::move(description), [get] { return base::FormatDuration(get()); },
      [refusal, set](std::string_view text) -> base::Status {
        auto d = base::ParseDuration(text);
        if (!d) return base::Fail(refusal + ": " + d.error().message());
        set(*d);
        return base::Ok();
      });
}

// An integer within [low, high]; one refusal text for every failure.
base::Status BoundedInteger(std::string name, std::string description, std::string refusal, std::int64_t low,
                            std::int64_t high, std::function<std::int64_t()> get,
                            std::function<void(std::int64_t)> set) {
  // The test for a failed parse comes first and short-circuits, so the value is read only when
  // there is one. With low 1 and high 99, the texts "0", "100" and "abc" all give the same refusal
  // without a cause, and the stored value stays as it was; "1" and "99" are accepted.
  return Register(
      std::move(name), std::move(description), [get] { return std::to_string(get()); },
      [=](std::string_view text) -> base::Status {
        auto v = ParseInteger(text);
        if (!v || *v < low || *v > high) return base::Fail(refusal);
        set(*v);
        return base::Ok();
      });
}

// The job-queue form: a parse failure and a value below 1 read differently.
base::Status QueueInteger(std::string name, std::string description, std::string parse_refusal,
                          std::string low_refusal, std::function<int()> get, std::function<void(int)> set) {
  // Values above the int range are clamped, not refused: "3000000000" is stored as 2147483647.
  // Text beyond 64 bits already fails in ParseInteger and gets the parse refusal with its cause,
  // while "0" gets the other one. The clamp has to come before the cast, which would otherwise
  // change the value.
  return Register(
      std::move(name), std::move(description), [get] { return std::to_string(get()); },
      [parse_refusal, low_refusal, set](std::string_view text) -> base::Status {
        auto v = ParseInteger(text);
        if (!v) return base::Fail(parse_refusal + ": " + v.error().message());
        if (*v < 1) return base::Fail(low_refusal);
        set(static_cast<int>(std::min<std::int64_t>(*v, std::numeric_limits<int>::max())));
        return base::Ok();
      });
}

// Copies the four engine cells into the components, each under its guard.
void applyEngineSettings() {
  // The executor takes its three defaults in one call, so changing one setting sends the other two
  // again with their current values: a new row cap of 500 goes out with the timeout and retry
  // count already in the cells. A setter therefore has to store its cell before calling this. A
  // buffer size of zero or less is not passed on, which leaves the progress component's own
  // default in force.
  auto& rt = Runtime();
  execution::SetExecutorDefaults(rt.job_step_timeout.load(), rt.job_step_retry_count.load(), rt.job_result_row_cap.load());
  if (rt.job_progress_buffer_size > 0) progress::Default().SetDefaultCap(static_cast<int>(rt.job_progress_buffer_size));
}

// Upper bound for settings without a limit of their own. No parsed value can exceed it;
// "9223372036854775808", one more, already fails in ParseInteger, and BoundedInteger turns that
// into its usual refusal.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

}  // namespace

// Created on first use, which the language makes safe between threads, and never destroyed. The
// setting closures keep references to its cells, so the object has to outlive the registry.
RuntimeValues& Runtime() {
  static auto* values = new RuntimeValues();
  return *values;
}

base::Result<std::int64_t> ParseInteger(std::string_view text) {
  // One optional sign, then decimal digits only ("+-5" is no number).
  std::string_view digits = text;
  // from_chars takes a leading minus but no plus, so the plus is removed here and "+5" is read as
  // "5".
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Stopping before the end means trailing text, as in "12x". The emptiness test comes first
  // because digits[0] and text[0] are read further on, and it also covers a lone "+". For "+-5"
  // from_chars would return -5 from the remaining "-5"; the last condition refuses it because a
  // digit must follow the plus.
  if (digits.empty() || ptr != digits.data() + digits.size() || ec == std::errc::invalid_argument ||
      (text[0] == '+' && !std::isdigit(static_cast<unsigned char>(digits[0])))) {
    return base::Fail("parsing " + base::Quote(text) + ": invalid syntax");
  }
  // Checked after the syntax, so a number that is too long and also has trailing text is reported
  // as a syntax error.
  if (ec == std::errc::result_out_of_range) return base::Fail("parsing " + base::Quote(text) + ": value out of range");
  return v;
}

// The entries are closures so that registration happens one at a time inside the loop. A list of
// plain results would have run every registration before the first check. When one fails, the
// later ones are not tried and the earlier ones stay registered.
base::Status RegisterAlertSettings() {
  using namespace notify;
  for (const auto& step : std::initializer_list<std::function<base::Status()>>{
           [] {
             return DurationSetting("alert_job_miss_grace",
                                    "Duration after scheduled time before a job is considered 'missed'",
                                    "invalid job miss grace", GetJobMissGrace, SetJobMissGrace);
           },
           [] {
             return BoundedInteger("alert_job_consecutive_failures_error",
                                   "Raise error after N consecutive job failures",
                                   "invalid consecutive failures threshold", 1, kMax, GetJobConsecutiveFailuresError,
                                   SetJobConsecutiveFailuresError);
           },
           [] {
             return DurationSetting("alert_job_runtime_warning", "Warn if a job runtime exceeds this duration",
                                    "invalid job runtime warning", GetJobRuntimeWarning, SetJobRuntimeWarning);
           },
           [] {
             return DurationSetting("alert_connection_flap_window",
                                    "Sliding window to detect flapping for connections", "invalid flap window",
                                    GetConnectionFlapWindow, SetConnectionFlapWindow);
           },
           [] {
             // The lower bound is 2, so a single state change can never be set as the flapping
             // threshold.
             return BoundedInteger("alert_connection_flap_change_count",
                                   "Number of state changes within window to consider a connection flapping",
                                   "invalid flap change count", 2, kMax, GetConnectionFlapChangeCount,
                                   SetConnectionFlapChangeCount);
           },
           [] {
             return DurationSetting("alert_agent_heartbeat_grace",
                                    "Grace period after last agent heartbeat before warnings/errors",
                                    "invalid agent heartbeat grace", GetAgentHeartbeatGrace, SetAgentHeartbeatGrace);
           },
           [] {
             return BoundedInteger("alert_disk_free_warn_percent",
                                   "Warn when disk free percentage drops below this value",
                                   "invalid disk free warn percent", 1, 99, GetDiskFreeWarnPercent,
                                   SetDiskFreeWarnPercent);
           },
           [] {
             return BoundedInteger("alert_disk_free_error_percent",
                                   "Error when disk free percentage drops below this value",
                                   "invalid disk free error percent", 1, 99, GetDiskFreeErrorPercent,
                                   SetDiskFreeErrorPercent);
           },
           [] {
             return DurationSetting("alert_cert_warn", "Warn duration before certificate expiration",
                                    "invalid cert warn duration", GetCertWarn, SetCertWarn);
           },
           [] {
             return DurationSetting("alert_cert_error", "Error duration before certificate expiration",
                                    "invalid cert error duration", GetCertError, SetCertError);
           },
           [] {
             return BoundedInteger("alert_login_failed_attempts_warn",
                                   "Warn after this many failed login attempts within a window",
                                   "invalid login failed attempts warn threshold", 1, kMax,
                                   GetLoginFailedAttemptsWarn, SetLoginFailedAttemptsWarn);
           },
           [] {
             return BoundedInteger("alert_login_failed_attempts_error",
                                   "Error after this many failed login attempts within a window",
                                   "invalid login failed attempts error threshold", 1, kMax,
                                   GetLoginFailedAttemptsError, SetLoginFailedAttemptsError);
           },
           [] {
             return BoundedInteger("alert_rate_limit_per_source_per_min",
                                   "Soft cap for notifications per source per minute (flood control)",
                                   "invalid per-source per-minute rate limit", 1, kMax, GetRateLimitPerSourcePerMin,
                                   SetRateLimitPerSourcePerMin);
           },
       }) {
    if (auto r = step(); !r) return r;
  }
  return base::Ok();
}

base::Status RegisterRuntimeSettings() {
  auto& rt = Runtime();
  // The cell is captured by reference and read or written long after this function has returned.
  // That works because the cells belong to the Runtime object, which is never freed; a local
  // variable passed here would dangle.
  auto engine_integer = [](std::string name, std::string description, std::string refusal, std::int64_t low,
                           std::atomic<std::int64_t>& cell) {
    return BoundedInteger(
        std::move(name), std::move(description), std::move(refusal), low, kMax, [&cell] { return cell.load(); },
        [&cell](std::int64_t v) {
          // Store first, then apply: applyEngineSettings takes no argument and reads the cells.
          cell = v;
          applyEngineSettings();
        });
  };
  for (const auto& step : std::initializer_list<std::function<base::Status()>>{
           [] {
             return Register(
                 "log_level", "Logging level (debug|info|warn|error)", [] { return LoggingLevel; },
                 [](std::string_view v) -> base::Status {
                   if (v.empty()) return base::Fail("log level cannot be empty");
                   LoggingLevel = std::string(v);
                   // initLogger takes no argument either, so the new level has to be in
                   // LoggingLevel before the call.
                   initLogger();
                   return base::Ok();
                 });
           },
           [] {
             return Register(
                 "rpc_socket_path", "Path to Unix domain socket for RPC", [] { return rpc::SocketPath(); },
                 [](std::string_view v) -> base::Status {
                   if (v.empty()) return base::Fail("rpc socket path cannot be empty");
                   // Only stores the path. A server that is already listening is not moved, so the
                   // setting has to be applied before StartServer.
                   rpc::SocketPath() = std::string(v);
                   return base::Ok();
                 });
           },
           [] {
             return QueueInteger("jobqueue_enqueue_burst", "Job queue ingress burst size for 1/ms rate limiter",
                                 "invalid jobqueue enqueue burst", "jobqueue enqueue burst must be >= 1",
                                 jobrun::GetJobQueueEnqueueBurst, jobrun::SetJobQueueEnqueueBurst);
           },
           [] {
             return QueueInteger("jobqueue_worker_count", "Number of concurrent job workers",
                                 "invalid jobqueue worker count", "jobqueue worker count must be >= 1",
                                 jobrun::GetWorkerCount, jobrun::SetJobQueueWorkerCount);
           },
           [&rt] {
             return DurationSetting(
                 "job_step_timeout", "Default per-step timeout", "invalid job step timeout",
                 [&rt] { return rt.job_step_timeout.load(); },
                 [&rt](base::Duration d) {
                   // Zero and negative timeouts pass through to the executor, since
                   // DurationSetting sets no range.
                   rt.job_step_timeout = d;
                   applyEngineSettings();
                 });
           },
           [&] {
             return engine_integer("job_step_retry_count", "Number of retries per step (in addition to first attempt)",
                                   "invalid job step retry count", 0, rt.job_step_retry_count);
           },
           [] {
             return Register(
                 "updater_manifest_url", "URL to fetch the latest version information",
                 [] { return updater::DefaultReleases().ManifestURL(); },
                 [](std::string_view v) -> base::Status {
                   if (v.empty()) return base::Fail("updater manifest URL cannot be empty");
                   updater::DefaultReleases().SetManifestURL(std::string(v));
                   return base::Ok();
                 });
           },
           [] {
             // A zero or negative period would make the periodic check spin.
             return Register(
                 "updater_check_interval", "Interval between automatic update checks",
                 [] { return base::FormatDuration(updater::CheckInterval()); },
                 [](std::string_view v) -> base::Status {
                   auto d = base::ParseDuration(v);
                   // The parse error is passed on as it is, without the prefix that the other
                   // duration settings put in front.
                   if (!d) return base::Fail(d.error());
                   if (d->count() <= 0) return base::Fail("updater check interval must be > 0");
                   updater::SetCheckInterval(*d);
                   return base::Ok();
                 });
           },
           [&] {
             return engine_integer("job_result_row_cap", "Max rows to capture for SQLQuery steps",
                                   "invalid job result row cap", 1, rt.job_result_row_cap);
           },
           [&] {
             return engine_integer("job_progress_buffer_size", "Per-run progress event buffer size",
                                   "invalid job progress buffer size", 1, rt.job_progress_buffer_size);
           },
           [&rt] {
             return Register(
                 "log_retention_days", "Days to keep job runs and user activity (below 1 disables the purge)",
                 [&rt] { return std::to_string(rt.log_retention_days.load()); },
                 [&rt](std::string_view v) -> base::Status {
                   auto days = ParseInteger(v);
                   if (!days) return base::Fail("invalid log retention days: " + days.error().message());
                   // Zero and negative values are accepted on purpose, as they turn the purge off.
                   // This cell is not one of the four engine cells, so nothing has to be applied
                   // after the store.
                   rt.log_retention_days = *days;
                   return base::Ok();
                 });
           },
       }) {
    if (auto r = step(); !r) return r;
  }
  return base::Ok();
}

}  // namespace orvalis::app
