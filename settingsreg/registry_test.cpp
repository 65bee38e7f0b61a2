/*
 * Runs the registry against a real SQLite file. Owners holds the variables behind three settings,
 * and Start plays one process launch by building a new registry over the same file, so a second
 * Start shows what the first left stored. The side connection reads, seeds or breaks the table
 * without going through the registry. The table appears when a store is first opened, so tests
 * that seed rows call Start beforehand. The last test uses the process-wide registry and service
 * table instead of the fixture's.
 */
#include "settingsreg/registry.h"

#include <charconv>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/db/auto_create.h"
#include "internal/db/sqlite.h"
#include "internal/testutil/testutil.h"

namespace orvalis::settingsreg {
namespace {

using namespace std::chrono_literals;

// The owners' variables of a small registry, with setters shaped like the
// server's: each validates, then applies, or refuses and changes nothing.
struct Owners {
  // Guards log_level and retry_count inside the callbacks; step_timeout is atomic and needs no
  // lock.
  std::mutex mu;
  std::string log_level = "info";
  int retry_count = 1;
  DurationVar step_timeout{30s};

  // The callbacks capture `this`, so an Owners must outlive the registry it registers on. The
  // order of the three calls is the order Listing expects. A failed ASSERT leaves just this
  // function, and Start still goes on to Setup.
  void Register(Registry& r) {
    ASSERT_TRUE(r.RegisterSetting(Setting{
        [this](std::string_view v) -> base::Status {
          if (v != "debug" && v != "info" && v != "warn" && v != "error") {
            return base::Fail(base::Errorf("invalid log level: {}", v));
          }
          std::lock_guard lock(mu);
          log_level = v;
          return base::Ok();
        },
        [this] {
          std::lock_guard lock(mu);
          return log_level;
        },
        "log_level", "Log level"}));
    ASSERT_TRUE(r.RegisterDurationSetting("job_step_timeout", "Default per-step timeout", step_timeout));
    ASSERT_TRUE(r.RegisterSetting(Setting{
        [this](std::string_view v) -> base::Status {
          int n = 0;
          auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
          // The end check refuses trailing text: "3x" parses as 3 but stops at the x. Empty text
          // and out-of-range numbers come back through `ec`, while "-1" parses cleanly and is
          // caught by the sign check.
          if (ec != std::errc() || end != v.data() + v.size() || n < 0) {
            return base::Fail(base::Errorf("invalid job step retry count: {}", v));
          }
          std::lock_guard lock(mu);
          retry_count = n;
          return base::Ok();
        },
        [this] {
          std::lock_guard lock(mu);
          return std::to_string(retry_count);
        },
        "job_step_retry_count", "Retries of a failed SQL step"}));
  }
};

// A scratch store from the reference database, and another connection on it
// to look at or disturb the table behind the registry's back.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Join("orvalis.db");
    ASSERT_TRUE(db::EnsureSQLiteFile(path_));
    side_ = db::Pool::Open(path_);
  }

  // One "process start": a fresh registry over the same store file.
  std::unique_ptr<Registry> Start(Owners& owners, SettingsOptions options = {}, base::Status* setup = nullptr) {
    // The fixture's service table is passed in, so registries started within one test share it.
    auto r = std::make_unique<Registry>(services_);
    owners.Register(*r);
    auto st = r->Setup(path_, options);
    if (setup != nullptr) {
      *setup = st;
    } else {
      // The message is evaluated just when the expectation fails, so error() isn't called on a
      // success. Tests that expect a failure pass `setup` and check the status themselves.
      EXPECT_TRUE(st) << st.error().message();
    }
    return r;
  }

  std::vector<std::pair<std::string, std::string>> StoredRows() {
    std::vector<std::pair<std::string, std::string>> out;
    // Sorted by key so that callers can compare the whole list whatever the insertion order.
    auto rows = side_->Query("SELECT key, value FROM app_settings ORDER BY key");
    EXPECT_TRUE(rows) << rows.error().message();
    if (rows) {
      for (const auto& row : rows->rows) out.emplace_back(*row[0].AsText(), *row[1].AsText());
    }
    return out;
  }

  // Writes past the setters, which is how tests plant values the registry would refuse. It is a
  // plain INSERT, so the table must exist and the key must be new.
  void Store(std::string_view key, std::string_view value) {
    ASSERT_TRUE(side_->Exec("INSERT INTO app_settings (key, value) VALUES (?, ?)", {key, value}));
  }

  testutil::TempDir dir_;
  std::string path_;
  std::shared_ptr<db::Pool> side_;
  // Registries keep a reference to this table; as a fixture member it outlives those made in a
  // test body.
  rpc::ServiceTable services_;
};

using Rows = std::vector<std::pair<std::string, std::string>>;

// Vector equality compares positions too, so this also checks registration order. Durations must
// be given in the getter's form, "1m30s" and not "90s".
std::vector<AppSetting> Listing(const std::string& log_level, const std::string& timeout, const std::string& retry) {
  return {{"log_level", log_level, "Log level"},
          {"job_step_timeout", timeout, "Default per-step timeout"},
          {"job_step_retry_count", retry, "Retries of a failed SQL step"}};
}

// "log_level" starts out stale to show that the copy overwrites existing names, and "data_dir",
// which is no setting, shows that other entries survive.
TEST_F(RegistryTest, EmptyTableKeepsDefaultsAndCopiesVariables) {
  Owners owners;
  std::map<std::string, std::string> cli_vars{{"data_dir", "/srv/orvalis"}, {"log_level", "stale"}};
  auto r = Start(owners, {"", &cli_vars});
  EXPECT_EQ(r->GetRunningSettings(), Listing("info", "30s", "1"));
  EXPECT_EQ(r->DefaultSettings(), Listing("info", "30s", "1"));
  EXPECT_EQ(cli_vars, (std::map<std::string, std::string>{{"data_dir", "/srv/orvalis"},
                                                          {"job_step_retry_count", "1"},
                                                          {"job_step_timeout", "30s"},
                                                          {"log_level", "info"}}));
  // Starting up reads the table and doesn't write the defaults into it.
  EXPECT_TRUE(StoredRows().empty());
}

TEST_F(RegistryTest, StoredValuesAppliedAtStartWithRefusalsCombined) {
  {
    Owners first;
    // The returned registry is destroyed at the end of this statement; the table it created stays
    // in the file.
    Start(first);  // creates the table
  }
  Store("job_step_retry_count", "-1");
  Store("left_from_older_version", "x");
  Store("log_level", "debug");
  Store("job_step_timeout", "90s");
  // This value would also be refused as a duration, but the name is unknown and the row is skipped
  // before any parsing. That is why the expected message below has no line for it.
  Store("job_step_timeout_typo", "1h 30m");

  Owners owners;
  base::Status st;
  auto r = Start(owners, {}, &st);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "errors setting settings: Error setting setting job_step_retry_count: invalid job step retry count: -1\n");
  // The valid rows are applied, the refused one keeps its default, and the
  // snapshot still holds the defaults.
  EXPECT_EQ(r->GetRunningSettings(), Listing("debug", "1m30s", "1"));
  EXPECT_EQ(r->DefaultSettings(), Listing("info", "30s", "1"));
  EXPECT_EQ(owners.step_timeout.load(), 90s);
  // Unknown rows are left in the table.
  EXPECT_EQ(StoredRows().size(), 5u);

  // Every refusal gets its own line, each ended by a line feed.
  ASSERT_TRUE(side_->Exec("UPDATE app_settings SET value = 'loud' WHERE key = 'log_level'"));
  Owners again;
  Start(again, {}, &st);
  ASSERT_FALSE(st);
  // Refers into `st`, so `st` must not be assigned again while msg is in use.
  const std::string& msg = st.error().message();
  EXPECT_TRUE(msg.starts_with("errors setting settings: Error setting setting ")) << msg;
  // The two lines are searched for separately so that the test doesn't depend on the order in
  // which the store returns rows.
  EXPECT_NE(msg.find("Error setting setting log_level: invalid log level: loud\n"), std::string::npos) << msg;
  EXPECT_NE(msg.find("Error setting setting job_step_retry_count: invalid job step retry count: -1\n"),
            std::string::npos)
      << msg;
  EXPECT_EQ(std::count(msg.begin(), msg.end(), '\n'), 2) << msg;
  EXPECT_TRUE(msg.ends_with("\n"));
}

// The cases run in order on one registry, so each starts from what the accepted ones before it
// left: the refused timeouts still list 30s, then "0" gives 0s and "90s" gives 1m30s.
TEST_F(RegistryTest, SetSettingValidatesAppliesAndStoresTheTypedText) {
  Owners owners;
  auto r = Start(owners);
  struct Case {
    const char* name;
    const char* value;
    const char* want_error;  // nullptr: accepted
    const char* listed;      // the running value of `name` afterwards
  } cases[] = {
      {"no_such_setting", "1", "Setting no_such_setting not found", nullptr},
      {"Log_Level", "debug", "Setting Log_Level not found", nullptr},
      {"job_step_timeout", "1h 30m", "time: unknown unit \"h \" in duration \"1h 30m\"", "30s"},
      {"job_step_timeout", "", "time: invalid duration \"\"", "30s"},
      {"job_step_retry_count", "abc", "invalid job step retry count: abc", "1"},
      {"job_step_timeout", "0", nullptr, "0s"},
      {"job_step_timeout", "90s", nullptr, "1m30s"},
      {"log_level", "warn", nullptr, "warn"},
  };
  for (const auto& c : cases) {
    auto st = r->SetSetting(c.name, c.value);
    if (c.want_error != nullptr) {
      ASSERT_FALSE(st) << c.name << "=" << c.value;
      EXPECT_EQ(st.error().message(), c.want_error);
    } else {
      ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    }
    // Unknown names have no entry in SettingsVars, and at() would throw for them.
    if (c.listed != nullptr) {
      EXPECT_EQ(r->SettingsVars().at(c.name), c.listed) << c.name << "=" << c.value;
    }
  }
  // Stored exactly as typed; refused values stored nothing.
  EXPECT_EQ(StoredRows(), (Rows{{"job_step_timeout", "90s"}, {"log_level", "warn"}}));

  // The next start applies them and lists the full form.
  Owners next;
  // New Owners begin at the defaults, so "warn" and 1m30s here can come just from the file, and
  // the defaults snapshot shows none of them.
  auto r2 = Start(next);
  EXPECT_EQ(r2->GetRunningSettings(), Listing("warn", "1m30s", "1"));
  EXPECT_EQ(r2->DefaultSettings(), Listing("info", "30s", "1"));
}

TEST_F(RegistryTest, FailedStoreWriteLeavesTheRunningValueAlone) {
  Owners owners;
  auto r = Start(owners);
  // The registry's store handle stays open, so the next save gets past the store check and fails
  // at the write, after the setter has already applied 90s.
  ASSERT_TRUE(side_->Exec("DROP TABLE app_settings"));

  auto st = r->SetSetting("job_step_timeout", "90s");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no such table: app_settings");
  EXPECT_EQ(owners.step_timeout.load(), 30s);
  EXPECT_EQ(r->SettingsVars().at("job_step_timeout"), "30s");

  // Reading the stored rows fails as a whole: nothing applied, snapshot rebuilt.
  owners.retry_count = 7;
  st = r->RetrieveAppSettings();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Error getting app settings: no such table: app_settings");
  // The 7 was written straight into the variable after Start; seeing it here shows that the
  // snapshot was retaken before the read failed.
  EXPECT_EQ(r->DefaultSettings(), Listing("info", "30s", "7"));
}

TEST_F(RegistryTest, RegistrationRefusesDuplicatesAndIncompleteEntries) {
  Registry r(services_);
  DurationVar timeout{30s};
  DurationVar other{1min};
  ASSERT_TRUE(r.RegisterDurationSetting("job_step_timeout", "first", timeout));
  auto dup = r.RegisterDurationSetting("job_step_timeout", "second", other);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "setting job_step_timeout registered twice");
  // Both callbacks are present, so the empty name alone causes the refusal.
  auto unnamed = r.RegisterSetting(Setting{[](std::string_view) { return base::Ok(); }, [] { return ""; }, "", ""});
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().message(), "setting \"\" needs a name, a getter and a setter");
  // A nullptr makes an empty std::function. This entry and the next share the name "x" without
  // clashing, since neither gets as far as the list.
  EXPECT_FALSE(r.RegisterSetting(Setting{nullptr, [] { return ""; }, "x", ""}));
  EXPECT_FALSE(r.RegisterSetting(Setting{[](std::string_view) { return base::Ok(); }, nullptr, "x", ""}));
  // Only the first registration is there.
  EXPECT_EQ(r.GetRunningSettings(), (std::vector<AppSetting>{{"job_step_timeout", "30s", "first"}}));
  auto s = r.GetSetting("job_step_timeout");
  ASSERT_TRUE(s);
  // The description tells the two attempts apart: the refused duplicate didn't replace the entry.
  EXPECT_EQ((*s)->Description, "first");
}

TEST_F(RegistryTest, RunningSettingsOverTheServiceTable) {
  Owners owners;
  {
    Owners first;
    // Started without a socket path, so this short-lived registry leaves no handler on the shared
    // table. A handler captures its registry, and the later Start needs the name free for its own.
    Start(first);
  }
  Store("job_step_timeout", "90s");
  auto r = Start(owners, {"/run/orvalis/orvalis-rpc.sock", nullptr});
  EXPECT_EQ(r->SocketPath(), "/run/orvalis/orvalis-rpc.sock");
  // Changed after Setup: the reply has to show "error" beside the 1m30s loaded from the file, so
  // it must be built at call time.
  ASSERT_TRUE(r->SetSetting("log_level", "error"));

  auto reply = services_.Call("SettingsListRunningCommand.GetRunningSettings", base::Json::object());
  ASSERT_TRUE(reply) << reply.error().message();
  ASSERT_TRUE(reply->is_array());
  std::vector<AppSetting> got;
  for (const auto& item : *reply) got.push_back(AppSettingFromJson(item));
  EXPECT_EQ(got, Listing("error", "1m30s", "1"));
  // Checks the raw field names as well, which a round trip through AppSettingFromJson alone would
  // not pin down.
  EXPECT_EQ((*reply)[0], (base::Json{{"key", "log_level"}, {"value", "error"}, {"description", "Log level"}}));
}

TEST_F(RegistryTest, NoSocketPathNoService) {
  Owners owners;
  auto r = Start(owners);
  EXPECT_EQ(r->SocketPath(), "");
  // The fixture is built anew for each test, so no handler from another test can answer this call.
  auto reply = services_.Call("SettingsListRunningCommand.GetRunningSettings", base::Json::object());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "rpc: can't find service SettingsListRunningCommand.GetRunningSettings");
}

TEST_F(RegistryTest, SetupThatCannotOpenTheStoreDoesNothingElse) {
  std::string not_a_db = dir_.Join("garbage.db");
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // Setup opens it.
  std::ofstream(not_a_db) << std::string(8192, 'x');
  struct Case {
    std::string file;
    std::string want;
  } cases[] = {
      {dir_.Join("no-such-dir/orvalis.db"), "unable to open database file"},
      {not_a_db, "unable to ping database: file is not a database"},
  };
  for (const auto& c : cases) {
    Owners owners;
    // Dies at the end of each pass while the service table lives on, so a handler registered by a
    // failed Setup would outlast its registry.
    Registry r(services_);
    owners.Register(r);
    std::map<std::string, std::string> cli_vars;
    auto st = r.Setup(c.file, {"/tmp/x.sock", &cli_vars});
    ASSERT_FALSE(st) << c.file;
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_TRUE(cli_vars.empty());
    EXPECT_EQ(r.SocketPath(), "");
    EXPECT_EQ(r.Store(), nullptr);
    EXPECT_FALSE(services_.Call("SettingsListRunningCommand.GetRunningSettings", base::Json::object()));
    // Without a store a save is refused before anything changes.
    auto saved = r.SetSetting("log_level", "debug");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "app settings store is not open");
    // Unchanged because SetSetting looks for the store before it calls the setter.
    EXPECT_EQ(owners.log_level, "info");
  }
}

TEST_F(RegistryTest, TableIsCreatedOrCompleted) {
  auto columns = [&] {
    std::vector<std::string> out;
    // notnull is quoted because SQLite treats the bare word as an operator. A row such as "key
    // TEXT 0 1" reads as name, type, not-null flag and primary-key position.
    auto rows = side_->Query("SELECT name, type, \"notnull\", pk FROM pragma_table_info('app_settings')");
    for (const auto& row : rows->rows) {
      out.push_back(*row[0].AsText() + " " + *row[1].AsText() + " " + *row[2].AsText() + " " + *row[3].AsText());
    }
    return out;
  };
  // Opening the store is enough to create the table; the handle is dropped at once.
  ASSERT_TRUE(AppSettingsDB::Open(path_));
  EXPECT_EQ(columns(), (std::vector<std::string>{"key TEXT 0 1", "value TEXT 1 0"}));

  // An older table without `value` gets the column; its rows survive.
  ASSERT_TRUE(side_->Exec("DROP TABLE app_settings"));
  ASSERT_TRUE(side_->Exec("CREATE TABLE app_settings (key TEXT PRIMARY KEY)"));
  ASSERT_TRUE(side_->Exec("INSERT INTO app_settings (key) VALUES ('log_level')"));
  auto store = AppSettingsDB::Open(path_);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(columns(), (std::vector<std::string>{"key TEXT 0 1", "value TEXT 1 0"}));
  ASSERT_TRUE((*store)->Save("log_level", "debug"));
  ASSERT_TRUE((*store)->Save("job_step_timeout", "2m"));
  // A second save under one key replaces the first, so "2m" must not show up below.
  ASSERT_TRUE((*store)->Save("job_step_timeout", "90s"));
  auto all = (*store)->All();
  ASSERT_TRUE(all);
  // Sorted here so that the comparison doesn't rest on the order All returns. Its rows carry no
  // description, hence the empty third fields.
  std::sort(all->begin(), all->end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  EXPECT_EQ(*all, (std::vector<AppSetting>{{"job_step_timeout", "90s", ""}, {"log_level", "debug", ""}}));
}

// The process-wide registry serves its method on the process-wide table.
TEST(ProcessRegistry, RegistersOnTheProcessServiceTable) {
  testutil::TempDir dir;
  std::string path = dir.Join("orvalis.db");
  ASSERT_TRUE(db::EnsureSQLiteFile(path));
  // Static because the process-wide registry outlives this test body and its callbacks keep a
  // reference to the variable.
  static DurationVar interval{6h};
  ASSERT_TRUE(RegisterDurationSetting("updater_check_interval", "How often to check for updates", interval));
  ASSERT_FALSE(RegisterDurationSetting("updater_check_interval", "again", interval));
  // Qualified because inside a test body the bare name finds a member that ::testing::Test
  // declares to catch misspellings of SetUp.
  ASSERT_TRUE(settingsreg::Setup(path, {dir.Join("orvalis-rpc.sock"), nullptr}));
  ASSERT_TRUE(SetSetting("updater_check_interval", "90m"));
  EXPECT_EQ(SettingsVars().at("updater_check_interval"), "1h30m0s");
  // The snapshot keeps the 6h from registration although the running value is now 90 minutes.
  EXPECT_EQ(Settings().DefaultSettings().at(0).value, "6h0m0s");
  auto reply = rpc::Services().Call("SettingsListRunningCommand.GetRunningSettings", base::Json::object());
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, (base::Json::array({base::Json{{"key", "updater_check_interval"},
                                                    {"value", "1h30m0s"},
                                                    {"description", "How often to check for updates"}}})));
  EXPECT_EQ(GetRunningSettings().size(), 1u);
}

}  // namespace
}  // namespace orvalis::settingsreg
