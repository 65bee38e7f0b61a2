/*
 * Runs each settings command against a real registry and a scratch SQLite file, then compares the
 * printed text and the returned status. The fixture registers three duration settings, and Output
 * captures what a command writes. Tests that need rows the save command would refuse put them into
 * the table directly with StoreRaw.
 */
#include "settingsreg/commands.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "internal/db/auto_create.h"
#include "internal/db/sqlite.h"
#include "internal/testutil/testutil.h"

namespace orvalis::settingsreg {
namespace {

using namespace std::chrono_literals;

// A registry with three settings over a scratch store.
class SettingsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings are registered before Setup, and nothing is stored yet, so every test begins
    // with defaults only.
    ASSERT_TRUE(registry_.RegisterDurationSetting("job_step_timeout", "Default per-step timeout", timeout_));
    ASSERT_TRUE(registry_.RegisterDurationSetting("alert_cert_warn", "Warn duration", cert_warn_));
    ASSERT_TRUE(registry_.RegisterDurationSetting("alert_cert_error", "Error duration", cert_error_));
    path_ = dir_.Join("orvalis.db");
    ASSERT_TRUE(db::EnsureSQLiteFile(path_).has_value());
    ASSERT_TRUE(registry_.Setup(path_, {}).has_value());
  }
  // Runs a command and answers what it printed.
  std::string Output(const std::function<base::Status(std::FILE*)>& command, bool want_ok = true) {
    // The commands write to a FILE*, so a temporary file collects the text; it disappears when
    // closed.
    std::FILE* out = std::tmpfile();
    auto r = command(out);
    // The error is read only on failure, because a successful result holds none.
    EXPECT_EQ(r.has_value(), want_ok) << (r ? "" : r.error().message());
    // Switching a stream from writing to reading needs a reposition in between, and reading has to
    // start at the beginning.
    std::rewind(out);
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), out)) > 0) text.append(buf, n);
    std::fclose(out);
    return text;
  }
  // Writes through a separate pool on the same file, past the registry's checks, so unknown keys
  // and unparsable values can be planted.
  void StoreRaw(const std::string& key, const std::string& value) {
    auto pool = db::Pool::Open(path_);
    ASSERT_TRUE(pool->Exec("INSERT OR REPLACE INTO app_settings (key, value) VALUES (?, ?)", {key, value}).has_value());
  }

  testutil::TempDir dir_;
  std::string path_;
  rpc::ServiceTable services_;
  // services_ must stay declared above this member, since members are built in declaration order
  // and the registry is constructed from it.
  Registry registry_{services_};
  DurationVar timeout_{30s};
  DurationVar cert_warn_{720h};
  DurationVar cert_error_{24h};
};

TEST_F(SettingsCommands, SaveThenListSavedAndActive) {
  EXPECT_EQ(Output([&](std::FILE* o) { return SaveCommand(registry_, "job_step_timeout", "90s", o); }),
            "Setting job_step_timeout saved to 90s\n");
  EXPECT_EQ(Output([&](std::FILE* o) { return ListSavedCommand(registry_, o); }),
            "┌──────────────────┬───────┬──────────────────────────┐\n"
            "│ SETTING          │ VALUE │ DESCRIPTION              │\n"
            "├──────────────────┼───────┼──────────────────────────┤\n"
            "│ job_step_timeout │ 90s   │ Default per-step timeout │\n"
            "└──────────────────┴───────┴──────────────────────────┘\n");
  std::string active = Output([&](std::FILE* o) { return ListActiveCommand(registry_, o); });
  // Sorted by key: alert_cert_error, alert_cert_warn, job_step_timeout.
  auto e = active.find("alert_cert_error");
  auto w = active.find("alert_cert_warn");
  auto j = active.find("job_step_timeout");
  // Checking j alone is enough: npos is the largest value, so a missing e or w would fail one of
  // the two comparisons below.
  ASSERT_NE(j, std::string::npos);
  EXPECT_LT(e, w);
  EXPECT_LT(w, j);
  // Including the border ties the match to the start of a cell. The saved 90s must replace the 30s
  // default, while the untouched setting below keeps its default, printed as 720h0m0s.
  EXPECT_NE(active.find("│ 90s"), std::string::npos) << active;
  EXPECT_NE(active.find("│ 720h0m0s"), std::string::npos) << active;
}

TEST_F(SettingsCommands, RefusalsArePrintedAndStoreNothing) {
  EXPECT_EQ(Output([&](std::FILE* o) { return SaveCommand(registry_, "nope", "1", o); }, false),
            "Setting nope not found\n");
  // This name is registered, so the refusal comes from parsing the value rather than from the
  // lookup.
  EXPECT_EQ(Output([&](std::FILE* o) { return SaveCommand(registry_, "job_step_timeout", "abc", o); }, false),
            "time: invalid duration \"abc\"\n");
  EXPECT_EQ(Output([&](std::FILE* o) { return RemoveCommand(registry_, "nope", o); }, false),
            "Setting nope not found\n");
  // Reads the store directly, as the printed refusals alone would not show that nothing was
  // written.
  auto saved = registry_.Store()->All();
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(saved->empty());
}

// Removes the same setting twice, first without a stored row and then with one; both print the
// same line.
TEST_F(SettingsCommands, RemoveWithoutARowStillSucceeds) {
  EXPECT_EQ(Output([&](std::FILE* o) { return RemoveCommand(registry_, "alert_cert_warn", o); }),
            "Setting alert_cert_warn removed\n");
  ASSERT_TRUE(registry_.SetSetting("alert_cert_warn", "1h").has_value());
  EXPECT_EQ(Output([&](std::FILE* o) { return RemoveCommand(registry_, "alert_cert_warn", o); }),
            "Setting alert_cert_warn removed\n");
  // The message is the same either way, so only the empty store proves that the row was deleted.
  EXPECT_TRUE(registry_.Store()->All()->empty());
}

TEST_F(SettingsCommands, UnknownAndOddStoredRows) {
  StoreRaw("legacy_key", "x");
  StoreRaw("alert_cert_error", "not-a-duration");
  std::string saved = Output([&](std::FILE* o) { return ListSavedCommand(registry_, o); });
  auto at = saved.find("│ legacy_key");
  ASSERT_NE(at, std::string::npos) << saved;
  // Cuts out the text from the key's left border up to the end of its line.
  std::string line = saved.substr(at, saved.find('\n', at) - at);
  // The description cell of an unregistered key is blank.
  std::string last_cell = line.substr(line.rfind("│", line.size() - 4));
  // The border character takes three bytes in UTF-8. Searching backwards from size - 4 skips the
  // closing border and finds the one before the last cell, so anything besides spaces and borders
  // would be a description.
  EXPECT_EQ(last_cell.find_first_not_of(" │"), std::string::npos) << line;
  EXPECT_NE(saved.find("not-a-duration"), std::string::npos);
  std::string active = Output([&](std::FILE* o) { return ListActiveCommand(registry_, o); });
  EXPECT_EQ(active.find("legacy_key"), std::string::npos);
  // The active list shows stored text as it stands, even when it is no valid duration.
  EXPECT_NE(active.find("not-a-duration"), std::string::npos);
}

TEST_F(SettingsCommands, EmptyTableAndRunningList) {
  EXPECT_EQ(Output([&](std::FILE* o) { return ListSavedCommand(registry_, o); }),
            "┌─────────┬───────┬─────────────┐\n"
            "│ SETTING │ VALUE │ DESCRIPTION │\n"
            "├─────────┼───────┼─────────────┤\n"
            "└─────────┴───────┴─────────────┘\n");
  RunningSettingsCall down = [] { return base::Result<std::vector<AppSetting>>(base::Fail("Error connecting to socket: refused")); };
  EXPECT_EQ(Output([&](std::FILE* o) { return ListRunningCommand(down, o); }, false),
            "Error connecting to socket: refused\n");
  RunningSettingsCall up = [] {
    // The rows arrive in reverse order, so the check below passes only if the command sorts them.
    return base::Result<std::vector<AppSetting>>(std::vector<AppSetting>{{"b", "2", "B"}, {"a", "1", "A"}});
  };
  std::string running = Output([&](std::FILE* o) { return ListRunningCommand(up, o); });
  EXPECT_LT(running.find("│ a "), running.find("│ b "));
}

}  // namespace
}  // namespace orvalis::settingsreg
