/*
 * Pins down how service actions become systemctl calls, unit files and printed lines, without
 * touching the host's systemd. The action, status and unit tests build a Systemd on a temporary
 * directory and a recording fake, then compare the recorded calls, the messages and what is left
 * on disk. The last test instead puts a shell script named systemctl first on PATH and drives the
 * real runner with it. That test and the master key test change the process environment and undo
 * it at their end.
 */
#include "internal/svc/manager.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace orvalis::svc {
namespace {

// Gives the file's bytes unchanged. A file that cannot be opened gives an empty string, which no
// comparison here expects, so a missing unit file still fails the test.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// systemctl as scripted: each call is recorded; a call whose arguments
// start with a scripted key answers that result, every other call succeeds.
struct FakeSystemctl {
  std::map<std::string, CommandResult> script;
  std::vector<std::string> calls;

  // The returned runner holds a pointer to this object, so the fake must outlive the Systemd using
  // it; the tests declare it first. `script` is read afresh at each call and may change after the
  // manager is built.
  Runner runner() {
    return [this](const std::vector<std::string>& args) -> base::Result<CommandResult> {
      std::string joined;
      for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
      calls.push_back(joined);
      // Keys are tried in map order and the first match wins. The match must begin at position 0:
      // "enable" answers "enable orvalis.service" but not "disable orvalis.service".
      for (const auto& [prefix, result] : script) {
        if (joined.rfind(prefix, 0) == 0) return result;
      }
      return CommandResult{};
    };
  }
};

Definition Orvalis() {
  return {"orvalis", "Orvalis Task Automation", "Orvalis Task Automation Server", "/usr/local/bin/orvalis", {"run"}, {}};
}

// Lets `fn` print to a stream in memory and returns the text. `buf` and `len` are only settled
// once the stream is closed, so fclose must come before the copy; the buffer then belongs to the
// caller and is freed here.
std::string Printed(const std::function<void(std::FILE*)>& fn) {
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  fn(out);
  std::fclose(out);
  std::string text(buf, len);
  std::free(buf);
  return text;
}

// Two lines of stderr, as an error message is expected to carry only the first. The text is shared
// by all refused calls, so a refused disable also reads "Failed to enable unit".
const CommandResult kDenied{1, "", "Failed to enable unit: Access denied\nmore detail\n"};
const CommandResult kNoSystemd{1, "",
                               "System has not been booted with systemd as init system (PID 1). Can't operate.\n"
                               "Failed to connect to bus: Host is down\n"};
// Answers `show` with a successful exit even for a unit that does not exist: "not-installed" must
// be read from LoadState, not from the exit status.
CommandResult Show(const std::string& load, const std::string& active) {
  return {0, "LoadState=" + load + "\nActiveState=" + active + "\n", ""};
}

// Some failures are tolerated on purpose in this table. Install still succeeds when only the start
// fails, and uninstall goes on when stop fails. A refused enable or disable ends the action with
// an error and leaves the unit file in place. Uninstall calls stop before it reports a service as
// not installed.
TEST(ServiceHandle, ActionsPrintTheirOutcomeAndCallSystemctlInOrder) {
  struct Case {
    std::string name;
    std::string action;
    bool installed;  // unit file present before
    std::map<std::string, CommandResult> script;
    std::string printed;
    std::string error;  // empty: success
    // The complete sequence in order, so an extra, missing or swapped call fails the case. It
    // stays empty where the action must be refused before systemctl is run.
    std::vector<std::string> calls;
    bool installed_after;
  } cases[] = {
      {"install", "install", false, {}, "Service orvalis installed successfully.\n", "",
       {"daemon-reload", "enable orvalis.service", "start orvalis.service"}, true},
      {"install, start fails", "install", false, {{"start", kDenied}}, "Service orvalis installed successfully.\n", "",
       {"daemon-reload", "enable orvalis.service", "start orvalis.service"}, true},
      {"install, enable refused", "install", false, {{"enable", kDenied}}, "",
       "systemctl enable orvalis.service: Failed to enable unit: Access denied",
       {"daemon-reload", "enable orvalis.service"}, true},
      {"install twice", "install", true, {}, "", "service orvalis is already installed", {}, true},
      {"uninstall", "uninstall", true, {}, "Service orvalis uninstalled successfully.\n", "",
       {"stop orvalis.service", "disable orvalis.service", "daemon-reload"}, false},
      {"uninstall, stop fails", "uninstall", true, {{"stop", kDenied}}, "Service orvalis uninstalled successfully.\n", "",
       {"stop orvalis.service", "disable orvalis.service", "daemon-reload"}, false},
      {"uninstall, not installed", "uninstall", false, {{"stop", kDenied}}, "", "service orvalis is not installed",
       {"stop orvalis.service"}, false},
      {"uninstall, disable refused", "uninstall", true, {{"disable", kDenied}}, "",
       "systemctl disable orvalis.service: Failed to enable unit: Access denied",
       {"stop orvalis.service", "disable orvalis.service"}, true},
      {"start", "start", true, {}, "Service orvalis started successfully.\n", "", {"start orvalis.service"}, true},
      {"start fails", "start", true, {{"start", {5, "", ""}}}, "", "systemctl start orvalis.service: exit status 5",
       {"start orvalis.service"}, true},
      {"stop", "stop", true, {}, "Service orvalis stopped successfully.\n", "", {"stop orvalis.service"}, true},
      {"stop without systemd", "stop", true, {{"stop", kNoSystemd}}, "",
       "systemctl stop orvalis.service: System has not been booted with systemd as init system (PID 1). Can't operate.",
       {"stop orvalis.service"}, true},
      {"status running", "status", true, {{"show", Show("loaded", "active")}}, "Service orvalis is running.\n", "",
       {"show -p LoadState -p ActiveState orvalis.service"}, true},
      {"status not installed", "status", false, {{"show", Show("not-found", "inactive")}}, "",
       "service orvalis is not installed", {"show -p LoadState -p ActiveState orvalis.service"}, false},
      {"invalid", "restart", true, {}, "", "invalid action: restart", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir units;
    std::string unit = units.Join("orvalis.service");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // manager looks for the file.
    if (c.installed) std::ofstream(unit) << "# left as it was\n";
    FakeSystemctl fake;
    fake.script = c.script;
    Systemd manager(units.path(), fake.runner());
    base::Status result;
    std::string printed = Printed([&](std::FILE* out) { result = Handle(manager, Orvalis(), c.action, out); });
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(result ? "" : result.error().message(), c.error);
    EXPECT_EQ(fake.calls, c.calls);
    EXPECT_EQ(std::filesystem::exists(unit), c.installed_after);
    // The marker text differs from any generated unit, so its survival shows that the second
    // install wrote nothing, not merely that a file exists.
    if (c.installed && c.action == "install") {
      EXPECT_EQ(Read(unit), "# left as it was\n") << "never overwritten";
    }
  }
}

// Transitional states such as "activating" count as unknown rather than running or stopped, and so
// does an empty value; "failed" counts as stopped. The unit directory stays empty throughout, so
// the answer comes from systemctl alone and not from a unit file.
TEST(ServiceStatus, ActiveStatesMapToThreeWords) {
  struct Case {
    const char* active;
    State state;
  } cases[] = {{"active", State::kRunning},       {"inactive", State::kStopped},   {"failed", State::kStopped},
               {"activating", State::kUnknown},   {"deactivating", State::kUnknown}, {"reloading", State::kUnknown},
               {"", State::kUnknown}};
  testutil::TempDir units;
  for (const auto& c : cases) {
    FakeSystemctl fake;
    fake.script = {{"show", Show("loaded", c.active)}};
    Systemd manager(units.path(), fake.runner());
    auto state = manager.Status("orvalis");
    ASSERT_TRUE(state.has_value()) << c.active;
    EXPECT_EQ(*state, c.state) << c.active;
  }
}

TEST(ServiceRestart, AsksWithoutWaiting) {
  testutil::TempDir units;
  FakeSystemctl fake;
  Systemd manager(units.path(), fake.runner());
  EXPECT_TRUE(manager.Restart("orvalis").has_value());
  // Without --no-block systemctl would wait for the restart job, which may stop the very process
  // that is waiting.
  EXPECT_EQ(fake.calls, std::vector<std::string>{"--no-block restart orvalis.service"});
  // The manager still answers from this fake, so the second restart meets the new script. Not
  // waiting for the job does not hide a request that systemctl refuses outright.
  fake.script = {{"--no-block", kNoSystemd}};
  auto refused = manager.Restart("orvalis");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "systemctl --no-block restart orvalis.service: System has not been booted with systemd as init system "
            "(PID 1). Can't operate.");
}

// The expected text is split where Environment= lines belong: after ExecStart, still inside
// [Service], and before the blank line that precedes [Install]. With no environment the two halves
// join directly.
TEST(ServiceUnit, GoldenTextWithAndWithoutEnvironment) {
  const std::string head =
      "# Orvalis Task Automation\n"
      "[Unit]\n"
      "Description=Orvalis Task Automation Server\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart=\"/usr/local/bin/orvalis\" \"run\"\n";
  const std::string tail =
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  EXPECT_EQ(UnitFile(Orvalis()).value_or("refused"), head + tail);

  Definition def = Orvalis();
  // The quotes enclose the whole NAME=value pair, so the space in "/srv/orvalis data" does not
  // split it into two assignments.
  def.environment = {{"ORVALIS_DATA_DIR", "/srv/orvalis data"}, {"RPC_SOCKET_PATH", "/run/orvalis/rpc.sock"}};
  EXPECT_EQ(UnitFile(def).value_or("refused"), head +
                                                   "Environment=\"ORVALIS_DATA_DIR=/srv/orvalis data\"\n"
                                                   "Environment=\"RPC_SOCKET_PATH=/run/orvalis/rpc.sock\"\n" +
                                                   tail);

  // Install writes exactly that text, readable by systemd (0644).
  testutil::TempDir units;
  FakeSystemctl fake;
  Systemd manager(units.path(), fake.runner());
  ASSERT_TRUE(manager.Install(def).has_value());
  EXPECT_EQ(Read(units.Join("orvalis.service")), *UnitFile(def));
  struct stat st {};
  ASSERT_EQ(stat(units.Join("orvalis.service").c_str(), &st), 0);
  // The mask drops the file type bits that stat also reports in st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The default-constructed iterator marks the end, so this counts the directory's entries: the
  // unit file and nothing else.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(units.path()), {}), 1) << "no temporary file left";
}

TEST(ServiceUnit, ValuesAreQuotedSoTheyCannotAddDirectives) {
  // The NUL case gives its length, 8 characters plus the NUL and "x" making 10, because a plain
  // literal would end at the NUL and be accepted as "/srv/nul".
  struct Case {
    std::string value;
    std::string quoted;  // empty: refused
  } cases[] = {
      {"/srv/orvalis", "\"/srv/orvalis\""},
      {"/srv/my data", "\"/srv/my data\""},
      {"/srv/100%", "\"/srv/100%%\""},
      {"/srv/%h", "\"/srv/%%h\""},
      {"/srv/\"q\"", "\"/srv/\\\"q\\\"\""},
      {"/srv/back\\slash", "\"/srv/back\\\\slash\""},
      {"/srv/x\nExecStartPre=/bin/rm -rf /", ""},
      {"/srv/x\rY", ""},
      {"/srv/tab\there", ""},
      {std::string("/srv/nul\0x", 10), ""},
  };
  for (const auto& c : cases) {
    auto quoted = QuoteUnitValue(c.value);
    // An empty string can stand for a refusal because even an empty value, once accepted, would
    // have its two quotes.
    EXPECT_EQ(quoted.value_or(""), c.quoted) << c.value;
  }
  Definition def = Orvalis();
  // The same refusal must reach Install through the environment, before a file is written or
  // systemctl is called.
  def.environment = {{"ORVALIS_DATA_DIR", "/srv/x\n[Service]\nExecStartPre=/bin/sh -c evil"}};
  testutil::TempDir units;
  FakeSystemctl fake;
  Systemd manager(units.path(), fake.runner());
  EXPECT_FALSE(manager.Install(def).has_value());
  EXPECT_FALSE(std::filesystem::exists(units.Join("orvalis.service")));
  EXPECT_TRUE(fake.calls.empty());
}

// Walks one data directory through each state of the key file: absent, different, with a line end,
// and exact. The comparison is of bytes, so a trailing newline is enough to be refused.
TEST(ServiceInstall, RefusesAMasterKeyTheServiceWouldNotHave) {
  testutil::TempDir data;
  const std::string key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string refusal = "ORVALIS_MASTER_KEY is set but " + data.Join(".master_key") +
                              " does not hold it: write the key there (mode 0600) or unset the variable";
  unsetenv("ORVALIS_MASTER_KEY");
  EXPECT_TRUE(CheckMasterKeyForService(data.path()).has_value()) << "no variable: the service uses the file";
  setenv("ORVALIS_MASTER_KEY", key.c_str(), 1);
  auto missing = CheckMasterKeyForService(data.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), refusal);
  std::ofstream(data.Join(".master_key")) << "another key";
  EXPECT_EQ(CheckMasterKeyForService(data.path()).error().message(), refusal);
  std::ofstream(data.Join(".master_key")) << key << "\n";
  EXPECT_FALSE(CheckMasterKeyForService(data.path()).has_value()) << "the service would read the line end too";
  // Opening the stream truncates the file, so each write replaces the previous content instead of
  // adding to it.
  std::ofstream(data.Join(".master_key")) << key;
  EXPECT_TRUE(CheckMasterKeyForService(data.path()).has_value());
  unsetenv("ORVALIS_MASTER_KEY");
}

// The real runner on a stand-in systemctl found on PATH.
TEST(SystemctlRunner, RunsWithoutAShellCapturesAndBoundsTheWait) {
  testutil::TempDir bin;
  std::string fake = bin.Join("systemctl");
  // `exec` makes sleep take over the script's process, so stopping that process ends the sleep
  // too. `${ORVALIS_MASTER_KEY-unset}` prints "unset" only when the variable is absent; an empty
  // one would print nothing after "key:".
  std::ofstream(fake) << "#!/bin/sh\n"
                         "if [ \"$1\" = sleep ]; then exec sleep 10; fi\n"
                         "for a in \"$@\"; do echo \"arg:$a\"; done\n"
                         "echo \"key:${ORVALIS_MASTER_KEY-unset}\"\n"
                         "echo 'first problem' >&2\necho 'second' >&2\nexit 3\n";
  ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
  // Copied into a string because the setenv below may invalidate the pointer getenv returns. The
  // old directories stay on PATH, as the script needs them to find sleep.
  std::string old_path = std::getenv("PATH");
  setenv("PATH", (bin.path() + ":" + old_path).c_str(), 1);
  setenv("ORVALIS_MASTER_KEY", "secret", 1);

  // A shell would split the second argument at its spaces and semicolon and expand $HOME. Each
  // must come back as one unchanged "arg:" line.
  auto r = SystemctlRunner()({"show", "a b; rm -rf /", "$HOME"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->exit_status, 3);
  EXPECT_EQ(r->out, "arg:show\narg:a b; rm -rf /\narg:$HOME\nkey:unset\n");
  EXPECT_EQ(r->err, "first problem\nsecond\n");

  Systemd manager(bin.path(), SystemctlRunner());
  // The script's exit status 3 becomes an error here, worded with the first stderr line; the
  // runner itself returned it as a result above.
  EXPECT_EQ(manager.Start("orvalis").error().message(), "systemctl start orvalis.service: first problem");

  // The sleep lasts 10 s against a limit of 300 ms, so only the time limit can end this call
  // early.
  auto slow = SystemctlRunner(std::chrono::milliseconds(300))({"sleep"});
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().message(), "systemctl sleep: no answer within 300 ms");

  setenv("PATH", old_path.c_str(), 1);
  unsetenv("ORVALIS_MASTER_KEY");
}

}  // namespace
}  // namespace orvalis::svc
