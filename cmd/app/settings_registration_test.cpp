/*
 * Drives the settings registry of the whole process, checking what registration lists, what each
 * setter accepts or refuses and what the owning components then report. Registration happens once
 * for the suite, and both tests work on that same registry with no reset between them. The first
 * test expects untouched defaults, so it has to run before the second, which changes values;
 * GoogleTest's default definition order provides that.
 */
#include "cmd/app/settings_registration.h"

#include <gtest/gtest.h>

#include "cmd/app/logger.h"
#include "internal/execution/executor.h"
#include "internal/log/log_capture.h"
#include "internal/notify/alerts.h"
#include "internal/progress/progress.h"
#include "internal/updater/releases.h"
#include "settingsreg/registry.h"

namespace orvalis::app {
namespace {

class RuntimeSettings : public ::testing::Test {
 protected:
  // Runs once per suite, not per test, because registering the alert settings again is refused.
  // The alert settings go first, which puts them at positions 0 to 12 of the listing, with
  // log_level at 13 and rpc_socket_path at 14.
  static void SetUpTestSuite() {
    ASSERT_TRUE(RegisterAlertSettings().has_value());
    ASSERT_TRUE(RegisterRuntimeSettings().has_value());
  }
  // An unknown name and a refused value both come back as a failed status, so a misspelt name in a
  // table row shows up as an unexpected message.
  static base::Status Set(const std::string& name, const std::string& value) {
    auto s = settingsreg::GetSetting(name);
    if (!s) return base::Fail(s.error());
    return (*s)->SetFunc(value);
  }
  // The name must be registered: the lookup result is dereferenced without a check.
  static std::string Get(const std::string& name) { return (*settingsreg::GetSetting(name))->GetFunc(); }
};

TEST_F(RuntimeSettings, RegisteredInOrderWithDefaults) {
  auto running = settingsreg::Settings().GetRunningSettings();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& s : running) got.emplace_back(s.key, s.value);
  // The comparison covers names, values, order and count. The socket path is compared with itself,
  // so for that entry only the name and the position are tested.
  std::vector<std::pair<std::string, std::string>> want = {
      {"alert_job_miss_grace", "2m0s"},
      {"alert_job_consecutive_failures_error", "3"},
      {"alert_job_runtime_warning", "5m0s"},
      {"alert_connection_flap_window", "5m0s"},
      {"alert_connection_flap_change_count", "4"},
      {"alert_agent_heartbeat_grace", "1m0s"},
      {"alert_disk_free_warn_percent", "15"},
      {"alert_disk_free_error_percent", "5"},
      {"alert_cert_warn", "720h0m0s"},
      {"alert_cert_error", "24h0m0s"},
      {"alert_login_failed_attempts_warn", "5"},
      {"alert_login_failed_attempts_error", "10"},
      {"alert_rate_limit_per_source_per_min", "30"},
      {"log_level", "info"},
      {"rpc_socket_path", running[14].value},
      {"jobqueue_enqueue_burst", "1"},
      {"jobqueue_worker_count", "4"},
      {"job_step_timeout", "30s"},
      {"job_step_retry_count", "1"},
      {"updater_manifest_url", updater::kDefaultManifestURL},
      {"updater_check_interval", "6h0m0s"},
      {"job_result_row_cap", "100"},
      {"job_progress_buffer_size", "200"},
      {"log_retention_days", "90"},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(running[0].description, "Duration after scheduled time before a job is considered 'missed'");
  EXPECT_FALSE(RegisterAlertSettings().has_value()) << "a second registration must be refused";
}

// Rows run in order on shared state, so a row's listed value can depend on earlier rows. For the
// disk warning percentage, 0 and 100 are refused and leave 15, then 99 is stored. The integer rows
// allow one leading sign: "+7" becomes 7, while "+-5" is refused and leaves the 0 stored before
// it.
TEST_F(RuntimeSettings, AcceptedAndRefusedValues) {
  log::CaptureLog quiet(log::Level::kError);
  struct Case {
    const char* name;
    const char* value;
    const char* refusal;  // nullptr: accepted
    // What the setting reports after the attempt; on a refusal this is the value held before.
    // nullptr skips the check.
    const char* listed;
  } cases[] = {
      {"alert_connection_flap_change_count", "1", "invalid flap change count", "4"},
      {"alert_connection_flap_change_count", "2", nullptr, "2"},
      {"alert_disk_free_warn_percent", "0", "invalid disk free warn percent", "15"},
      {"alert_disk_free_warn_percent", "100", "invalid disk free warn percent", "15"},
      {"alert_disk_free_warn_percent", "99", nullptr, "99"},
      {"alert_disk_free_error_percent", "1", nullptr, "1"},
      {"alert_job_miss_grace", "-5m", nullptr, "-5m0s"},
      {"alert_job_miss_grace", "soon", "invalid job miss grace: time: invalid duration \"soon\"", "-5m0s"},
      {"jobqueue_worker_count", "abc", "invalid jobqueue worker count: parsing \"abc\": invalid syntax", "4"},
      {"jobqueue_worker_count", "0", "jobqueue worker count must be >= 1", "4"},
      {"jobqueue_enqueue_burst", "1 ", "invalid jobqueue enqueue burst: parsing \"1 \": invalid syntax", "1"},
      {"job_step_retry_count", "0", nullptr, "0"},
      {"job_result_row_cap", "0", "invalid job result row cap", "100"},
      {"job_result_row_cap", "500", nullptr, "500"},
      {"job_step_timeout", "0s", nullptr, "0s"},
      {"job_progress_buffer_size", "0", "invalid job progress buffer size", "200"},
      {"log_level", "", "log level cannot be empty", "info"},
      {"log_level", "verbose", nullptr, "verbose"},
      {"rpc_socket_path", "", "rpc socket path cannot be empty", nullptr},
      {"updater_check_interval", "0s", "updater check interval must be > 0", "6h0m0s"},
      {"updater_check_interval", "-1h", "updater check interval must be > 0", "6h0m0s"},
      {"updater_check_interval", "30m", nullptr, "30m0s"},
      {"updater_manifest_url", "", "updater manifest URL cannot be empty", updater::kDefaultManifestURL},
      {"log_retention_days", "0", nullptr, "0"},
      {"log_retention_days", "x", "invalid log retention days: parsing \"x\": invalid syntax", "0"},
      {"log_retention_days", "+-5", "invalid log retention days: parsing \"+-5\": invalid syntax", "0"},
      {"log_retention_days", "++5", "invalid log retention days: parsing \"++5\": invalid syntax", "0"},
      {"log_retention_days", "+7", nullptr, "7"},
      {"jobqueue_worker_count", "-+3", "invalid jobqueue worker count: parsing \"-+3\": invalid syntax", "4"},
  };
  for (const auto& c : cases) {
    auto r = Set(c.name, c.value);
    if (c.refusal == nullptr) {
      // The streamed text is evaluated only on failure, so error() is never called on a success.
      EXPECT_TRUE(r.has_value()) << c.name << "=" << c.value << ": " << r.error().message();
    } else {
      // Must stop the test here, since the next line reads an error that exists only on refusal.
      ASSERT_FALSE(r.has_value()) << c.name << "=" << c.value;
      EXPECT_EQ(r.error().message(), c.refusal);
    }
    if (c.listed != nullptr) {
      EXPECT_EQ(Get(c.name), c.listed) << c.name << "=" << c.value;
    }
  }
  // The values reached their components.
  EXPECT_EQ(notify::GetConnectionFlapChangeCount(), 2);
  EXPECT_EQ(LoggingLevel, "verbose");
  // The table only tries a refused 0 for this setting, so a value other than the default 200 is
  // stored to show that it reaches the component.
  ASSERT_TRUE(Set("job_progress_buffer_size", "50").has_value());
  EXPECT_EQ(execution::ResultRowCap(), 500);
  EXPECT_EQ(execution::DefaultStepTimeout(), std::chrono::seconds(30)) << "0s leaves the engine's limit";
  // Zero is a real value here, unlike the timeout, where 0s is listed as stored but 30 seconds
  // stays in effect.
  EXPECT_EQ(execution::DefaultRetryCount(), 0);
  EXPECT_EQ(progress::Default().DefaultCap(), 50);
  // The level is a process-wide variable, so it is put back and the logger set up again; the other
  // settings keep their test values.
  LoggingLevel = "info";
  initLogger();
}

}  // namespace
}  // namespace orvalis::app
