/*
 * Runs the release commands and compares the printed text, the returned error, the installed
 * files, the activity rows and the messages that reach agents. A command gets everything through
 * ReleaseCommands: `call` reaches the RPC server over its socket, while `releases` and `installer`
 * work in the calling process. Starting or stopping the server therefore switches a test between
 * the two paths. The default updater, default store, agent registry and restart options are shared
 * by the process, so SetUp points them at the fixture. The last two tests need no fixture.
 */
#include <stdio.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cmd/app/cmddefs/agents.h"
#include "cmd/app/cmddefs/build_info.h"
#include "cmd/app/cmddefs/update.h"
#include "cmd/app/rpc/rpc.h"
#include "internal/agentmux/fake_conn.h"
#include "internal/db/db_testing.h"
#include "internal/log/log_capture.h"
#include "internal/serverruntime/server_status.h"
#include "internal/serverruntime/update_methods.h"
#include "internal/updater/restart.h"
#include "internal/updater/test_fixture.h"

namespace orvalis::app::cmddefs {
namespace {

using namespace std::chrono_literals;
using updater::testing::Fixture;
using updater::testing::ReadFile;
using updater::testing::WriteFile;

// Shared by the manifest built in SetUp and, as literal text, by the expected output in
// kUpdateAvailable.
constexpr const char* kNotes = "Fixes.";

// The release commands against a control-socket server on a temp path whose
// "Server" methods use the default updater (pointed at the fixture's
// loopback https server), a scratch store as the process's store, and the
// agent registry with test doubles. The commands' own updater and
// installer point at the same server; the installer replaces the fixture's
// temp executable, and a restart only records what it would start.
class ReleaseCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Before the default updater is first used: it trusts the test server.
    WriteFile(f.dir.Join("ca.pem"), webtaskrun::TestCert().cert_pem);
    setenv("ORVALIS_TEST_UPDATE_CA_FILE", f.dir.Join("ca.pem").c_str(), 1);
    // Skipping in SetUp keeps the test body from running, but TearDown still runs.
    if (!updater::TestHooksEnabled()) GTEST_SKIP() << "this build ignores the update test seams";
    // SetUp runs for every test, but the service registration belongs to the process. The static
    // initializer makes it happen once.
    static bool registered = [] {
      serverruntime::RegisterServerService();
      return true;
    }();
    (void)registered;
    db::SetDefault(store.pool_ptr());

    // The latest server version is 0.0.39 with a date and notes. The latest agent is 0.0.12
    // without a date, which is why the version lists later show "0.0.12 ()".
    updater::VersionManifest latest = f.Manifest(f.Binary());
    latest.server.release_date = "2026-12-01";
    latest.server.release_notes = kNotes;
    latest.agent.version = "0.0.12";
    f.server.SetDocument("/latest.json", base::DumpJson(updater::ToJson(latest)));
    updater::VersionsManifest all;
    updater::VersionInfo older = f.Manifest(f.Binary(), "0.0.38").server;
    older.release_date = "2026-11-01";
    all.server = {latest.server, older};
    all.agent = {latest.agent, updater::VersionInfo{"0.0.11", "2026-10-01", "", std::nullopt}};
    f.server.SetDocument("/versions.json", base::DumpJson(updater::ToJson(all)));
    updater::DefaultReleases().SetManifestURL(f.server.URL("/latest.json"));
    updater::SetVersionsURLForTesting(f.server.URL("/versions.json"));

    ::chmod(f.running.c_str(), 0755);
    // The path is changed through the returned reference, before a server or a call uses it. A
    // test that starts no server finds none on this fresh path.
    rpc::SocketPath() = f.dir.Join("orvalis-rpc.sock");
    // The spawn callback only notes the path, so a restart shows up as an entry in `spawned`. The
    // last callback is empty, so the test process keeps running.
    updater::SetRestartOptionsForTesting(updater::RestartOptions{
        [this]() -> base::Result<std::string> { return f.running + ".old"; },
        [this](const updater::Spawn& s) -> base::Status {
          spawned.push_back(s.path);
          return base::Ok();
        },
        [] {}});
    updater::SetRestartHooks({[] {}, nullptr, nullptr, nullptr});

    // Calls take the real way over the socket, so the tests also cover how arguments and errors
    // travel.
    commands.call = [](const std::string& method, const base::Json& argument) { return rpc::Call(method, argument); };
    commands.releases = &local;
    commands.installer = &installer;
    // Opens the store through its directory, as a command outside the server process has to,
    // instead of sharing the fixture's pool.
    commands.record_activity = [this](const std::string& action, const std::string& details) {
      return RecordCLIActivity(store.dir(), action, details);
    };
    // One step below the manifest's 0.0.39, so an update is available unless a test changes this.
    commands.version = "0.0.38";
  }

  // The restart callbacks capture this fixture and must be replaced before it is destroyed. Agents
  // left in the registry would show up as connected in the next test. Shutdown also runs when the
  // test never started a server or has already stopped it.
  void TearDown() override {
    rpc::Shutdown();
    updater::SetRestartOptionsForTesting({});
    for (const auto& id : agentmux::DefaultManager().List()) agentmux::DefaultManager().Unregister(id);
  }

  // A failure here ends only this helper; the calling test goes on.
  void StartServer() { ASSERT_TRUE(rpc::StartServer()); }

  // Runs `command` with its output captured.
  std::string Run(const std::function<base::Status(const ReleaseCommands&)>& command,
                  base::Status* result = nullptr) {
    // open_memstream allocates the buffer and updates `text` and `size` on a flush or close. The
    // stream is therefore closed before the text is copied, and the buffer is freed here.
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    // Works on a copy, so the fixture's `commands` never keeps a pointer to the closed stream.
    ReleaseCommands c = commands;
    c.out = out;
    base::Status status = command(c);
    std::fclose(out);
    std::string printed(text, size);
    free(text);
    // With `result` the caller judges the status itself; without it the command is expected to
    // succeed.
    if (result != nullptr) {
      *result = status;
    } else {
      EXPECT_TRUE(status.has_value()) << status.error().message();
    }
    return printed;
  }

  // Renders a row as user id, action and details. The suffix appears when an IP or user agent is
  // stored, so an expected row without it also proves that both are absent.
  std::vector<std::string> ActivityRows() {
    std::vector<std::string> rows;
    auto found = store.q().UserActivity.Find();
    for (const auto& row : *found) {
      rows.push_back(std::to_string(row.UserID) + " " + row.Action + ": " + row.Details.value_or("") +
                     (row.IP || row.UserAgent ? " (with client)" : ""));
    }
    return rows;
  }

  // The order of the members matters: `local` and `installer` are initialized from `f`, so it has
  // to be declared before them.
  Fixture f;
  db::testing::ScratchStore store;
  // Has its own manifest address, separate from the default updater's, so a test can break one
  // side and leave the other working.
  updater::Releases local{[this] {
    updater::Releases::Options o;
    o.http = updater::NewUpdateRunner(webtaskrun::TestCert().cert_pem);
    o.manifest_url = f.server.URL("/latest.json");
    o.versions_url = f.server.URL("/versions.json");
    return o;
  }()};
  updater::Installer installer{f.Options()};
  ReleaseCommands commands;
  std::vector<std::string> spawned;
};

// The same text is expected whether the server or the local check found the update, so the user
// can't tell the two apart.
const char* kUpdateAvailable =
    "Current version: 0.0.38\nUpdate available: 0.0.39 (Released: 2026-12-01)\n\nRelease notes:\nFixes.\n\n"
    "Run 'orvalis update apply' to update now.\n";

TEST_F(ReleaseCommandsTest, UpdateCheckAsksTheServerAndFallsBackToItsOwnCheck) {
  // With the server answering, this process's own check is never needed.
  StartServer();
  // The local check would fail if it were used. The request count of 0 below proves that it was
  // not even tried.
  local.SetManifestURL(f.server.URL("/status/404"));
  EXPECT_EQ(Run(UpdateCheckCommand), kUpdateAvailable);
  EXPECT_EQ(f.server.RequestCount("/status/404"), 0u);

  // A server whose own check fails, or no server at all: the local check.
  updater::DefaultReleases().SetManifestURL(f.server.URL("/status/500"));
  local.SetManifestURL(f.server.URL("/latest.json"));
  EXPECT_EQ(Run(UpdateCheckCommand), kUpdateAvailable);
  rpc::Shutdown();
  EXPECT_EQ(Run(UpdateCheckCommand), kUpdateAvailable);

  // With the server stopped and the local manifest missing, both ways fail. Nothing is printed and
  // the local error is returned.
  local.SetManifestURL(f.server.URL("/status/404"));
  base::Status failed;
  EXPECT_EQ(Run(UpdateCheckCommand, &failed), "");
  EXPECT_EQ(failed.error().message(), "check for updates: failed to fetch manifest: 404 Not Found");

  local.SetManifestURL(f.server.URL("/latest.json"));
  // An equal version is up to date, and so is "dev", which is not treated as older than 0.0.39.
  for (std::string version : {"0.0.39", "dev"}) {
    commands.version = version;
    EXPECT_EQ(Run(UpdateCheckCommand), "Current version: " + version + "\nOrvalis is up to date.\n");
  }
}

// The full path with a server: the new binary lands beside the running one under its version
// number, one activity row is written, and the server is asked to restart.
TEST_F(ReleaseCommandsTest, UpdateApplyInstallsRecordsAndAsksForARestart) {
  StartServer();
  EXPECT_EQ(Run(UpdateApplyCommand),
            "Applying update to version 0.0.39...\nOrvalis update complete. Restarting Orvalis daemon...\n");
  EXPECT_EQ(ReadFile(f.dir.Join("orvalis-0.0.39")), f.new_binary);
  // User id 0 marks an entry that no logged-in user made.
  EXPECT_EQ(ActivityRows(), std::vector<std::string>{"0 Server Update Applied (CLI): Updated to version 0.0.39"});
  EXPECT_EQ(spawned.size(), 1u);  // the server's restart
}

TEST_F(ReleaseCommandsTest, UpdateApplyWithoutAServerOrAnUpdate) {
  commands.version = "0.0.39";
  EXPECT_EQ(Run(UpdateApplyCommand), "No update available.\n");
  // The decision falls before the download, so the binary is never requested.
  EXPECT_EQ(f.server.RequestCount("/bin/orvalis"), 0u);
  EXPECT_TRUE(ActivityRows().empty());

  // No server: installed all the same, with the short message.
  commands.version = "0.0.38";
  EXPECT_EQ(Run(UpdateApplyCommand), "Applying update to version 0.0.39...\nOrvalis update complete.\n");
  EXPECT_EQ(ReadFile(f.dir.Join("orvalis-0.0.39")), f.new_binary);
  EXPECT_TRUE(spawned.empty());

  // A failed installation records nothing and asks for no restart.
  Fixture g;
  // The second fixture gives the failing installer a temp executable of its own, away from the one
  // installed above. The manifest still comes from `f`.
  auto options = g.Options();
  options.public_key = "";
  updater::Installer keyless(options);
  commands.installer = &keyless;
  // With a server running, the empty `spawned` below comes from the failed installation and not
  // from a missing server.
  StartServer();
  base::Status failed;
  EXPECT_EQ(Run(UpdateApplyCommand, &failed), "Applying update to version 0.0.39...\n");
  // Compares the first 45 characters only, so the rest of the signature error may change.
  EXPECT_EQ(failed.error().message().substr(0, 45), "apply update: verify signature: invalid publi");
  // The one row is from the successful installation earlier in this test.
  EXPECT_EQ(ActivityRows().size(), 1u);
  EXPECT_TRUE(spawned.empty());
}

// Covers the lists of server and agent versions, a revert to a listed and to an unlisted version,
// and a versions manifest that can't be fetched.
TEST_F(ReleaseCommandsTest, VersionListAndRevert) {
  EXPECT_EQ(Run(VersionListCommand),
            "Available Server Versions:\n- 0.0.39 (2026-12-01)\n- 0.0.38 (2026-11-01)\n\n"
            "Available Agent Versions:\n- 0.0.12 ()\n- 0.0.11 (2026-10-01)\n");
  EXPECT_EQ(Run(AgentsVersionsCommand), "Available Agent Versions:\n- 0.0.12 ()\n- 0.0.11 (2026-10-01)\n");

  base::Status failed;
  // An unlisted version is refused before the "Reverting" line, so the output stays empty.
  EXPECT_EQ(Run([](const ReleaseCommands& c) { return VersionRevertCommand(c, "9.9.9"); }, &failed), "");
  EXPECT_EQ(failed.error().message(), "server version 9.9.9 not found");

  // The running version itself installs again; no server: the short message.
  EXPECT_EQ(Run([](const ReleaseCommands& c) { return VersionRevertCommand(c, "0.0.38"); }),
            "Reverting to version 0.0.38...\nOrvalis revert complete.\n");
  // The running executable's path now holds the downloaded binary, although the version number is
  // the same as before.
  EXPECT_EQ(ReadFile(f.running), f.new_binary);
  EXPECT_EQ(ActivityRows(), std::vector<std::string>{"0 Server Revert Applied (CLI): Reverted to version 0.0.38"});

  updater::Releases unreachable{[this] {
    updater::Releases::Options o;
    o.http = updater::NewUpdateRunner(webtaskrun::TestCert().cert_pem);
    o.versions_url = f.server.URL("/status/404");
    return o;
  }()};
  commands.releases = &unreachable;
  // Both commands fetch the same versions document, so they must fail with the same message and
  // print no heading.
  for (auto command : {VersionListCommand, AgentsVersionsCommand}) {
    EXPECT_EQ(Run(command, &failed), "");
    EXPECT_EQ(failed.error().message(), "fetch versions: failed to fetch versions manifest: 404 Not Found");
  }
}

// The three agents cover the cases of the table: connected and current, offline and outdated, and
// one that has never reported a version, which is offered the latest as well.
TEST_F(ReleaseCommandsTest, AgentsListShowsTheStoredAgentsWithTheirState) {
  for (auto [uuid, name, version] : {std::tuple{"0a8b0c52-1111-4c1e-9a57-000000000001", "build-box", "0.0.12"},
                                     std::tuple{"0a8b0c52-2222-4c1e-9a57-000000000002", "a-rather-long-agent-name", "0.0.11"},
                                     std::tuple{"0a8b0c52-3333-4c1e-9a57-000000000003", "fresh", ""}}) {
    db::models::Agent a;
    a.UUID = uuid;
    a.Name = name;
    a.Status = "active";
    a.PublicKey = "k";
    // An agent without a version keeps the field unset instead of storing an empty string.
    if (*version != '\0') a.Version = version;
    ASSERT_TRUE(store.q().Agent.Create(a));
  }
  // Online comes from the connection registry, not from the stored status: all three rows are
  // "active", but only this agent has a connection.
  agentmux::DefaultManager().Register(std::make_shared<agentmux::FakeConn>("0a8b0c52-1111-4c1e-9a57-000000000001"));
  base::Status failed;
  // The call comes before the header line, so a missing server leaves the output empty.
  EXPECT_EQ(Run(AgentsListCommand, &failed), "");
  EXPECT_EQ(failed.error().message().substr(0, 35), "rpc call ListAgents: daemon not fou");

  StartServer();
  // The second name has 24 characters in a column of 20, so the rest of its row shifts to the
  // right.
  EXPECT_EQ(Run(AgentsListCommand),
            "UUID                                 NAME                 VERSION    STATUS     UPDATE    \n"
            "0a8b0c52-1111-4c1e-9a57-000000000001 build-box            0.0.12     Online     -         \n"
            "0a8b0c52-2222-4c1e-9a57-000000000002 a-rather-long-agent-name 0.0.11     Offline    0.0.12    \n"
            "0a8b0c52-3333-4c1e-9a57-000000000003 fresh                           Offline    0.0.12    \n");

  // Without a manifest nothing is offered.
  updater::Releases none{[this] {
    updater::Releases::Options o;
    o.http = updater::NewUpdateRunner(webtaskrun::TestCert().cert_pem);
    o.manifest_url = f.server.URL("/status/500");
    return o;
  }()};
  // Calls the server method directly, because an RPC call would use the default updater instead of
  // `none`.
  auto rows = serverruntime::ListAgents(store.q(), none, agentmux::DefaultManager());
  ASSERT_TRUE(rows.has_value());
  for (const auto& row : *rows) EXPECT_EQ(row.UpdateAvailable, "");
}

// The agent.update requests a fake agent received, waited for (they are sent
// from threads of their own).
std::vector<std::string> UpdatesReceived(const agentmux::FakeConn& conn, std::size_t want) {
  // Waits up to 200 times 10 ms, about two seconds, and then returns whatever has arrived. A
  // missing message shows up as a failed comparison in the test and not as a hang.
  for (int i = 0; i < 200 && conn.Sent().size() < want; ++i) std::this_thread::sleep_for(10ms);
  std::vector<std::string> out;
  for (const auto& m : conn.Sent()) out.push_back(m.type + " " + base::DumpJson(m.payload));
  return out;
}

TEST_F(ReleaseCommandsTest, AgentsUpdateAndRevertAskTheConnectedAgents) {
  auto first = std::make_shared<agentmux::FakeConn>("agent-1");
  auto second = std::make_shared<agentmux::FakeConn>("agent-2");
  for (auto& conn : {first, second}) {
    // The fake agents answer at once, so the sending threads don't wait for a reply.
    conn->SetResponder([](const agentmux::SentMessage&) { return agentmux::Reply{"agent.update", "{}"}; });
  }
  base::Status failed;
  EXPECT_EQ(Run([](const ReleaseCommands& c) { return AgentsUpdateCommand(c, "all", ""); }, &failed), "");
  EXPECT_EQ(failed.error().message().substr(0, 37), "rpc call UpdateAgent: daemon not foun");

  StartServer();
  // No manifest held and none to be had: no version to send.
  updater::Releases none{[this] {
    updater::Releases::Options o;
    o.http = updater::NewUpdateRunner(webtaskrun::TestCert().cert_pem);
    o.manifest_url = f.server.URL("/status/500");
    return o;
  }()};
  // An empty version needs a manifest to be resolved. With none available this is an error rather
  // than a request without a version.
  EXPECT_EQ(serverruntime::UpdateAgent("all", "", none, agentmux::DefaultManager()).error().message(),
            "no version available to update to");

  // Nobody connected: still sent, as far as the command can tell.
  EXPECT_EQ(Run([](const ReleaseCommands& c) { return AgentsUpdateCommand(c, "all", ""); }),
            "Update command sent to all online agents.\n");
  agentmux::DefaultManager().Register(first);
  agentmux::DefaultManager().Register(second);
  EXPECT_EQ(Run([](const ReleaseCommands& c) { return AgentsUpdateCommand(c, "all", ""); }),
            "Update command sent to all online agents.\n");
  // The empty version was resolved to the manifest's latest agent version before sending, so the
  // agents receive "0.0.12".
  EXPECT_EQ(UpdatesReceived(*first, 1), std::vector<std::string>{R"(agent.update {"version":"0.0.12"})"});
  EXPECT_EQ(UpdatesReceived(*second, 1), std::vector<std::string>{R"(agent.update {"version":"0.0.12"})"});

  EXPECT_EQ(Run([](const ReleaseCommands& c) { return AgentsUpdateCommand(c, "agent-2", "0.0.11"); }),
            "Update command sent to agent agent-2.\n");
  EXPECT_EQ(Run([](const ReleaseCommands& c) { return AgentsRevertCommand(c, "agent-1", "0.0.10"); }),
            "Revert command sent to agent agent-1 for version 0.0.10.\n");
  // The wanted count is cumulative: the "all" request was the first message, so this one is the
  // second and stands at the back.
  EXPECT_EQ(UpdatesReceived(*second, 2).back(), R"(agent.update {"version":"0.0.11"})");
  EXPECT_EQ(UpdatesReceived(*first, 2).back(), R"(agent.update {"version":"0.0.10"})");
  // An agent that is not connected is skipped without a word.
  EXPECT_EQ(Run([](const ReleaseCommands& c) { return AgentsUpdateCommand(c, "agent-9", ""); }),
            "Update command sent to agent agent-9.\n");

  // A request that fails is logged, not answered.
  first->Close();
  // The capture starts before the command, because the log line is written by another thread and
  // could otherwise be missed.
  log::CaptureLog captured;
  EXPECT_EQ(Run([](const ReleaseCommands& c) { return AgentsUpdateCommand(c, "agent-1", "0.0.12"); }),
            "Update command sent to agent agent-1.\n");
  // The command returns before the sending thread has failed, so the log is polled, again for
  // about two seconds at most.
  for (int i = 0; i < 200 && !captured.Contains("failed to trigger agent update via RPC"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(captured.Contains("failed to trigger agent update via RPC\" id=agent-1"));
}

// "-compiler" must be missing from the output while the other two settings keep their order. The
// record and the null case print to one stream, so a single comparison covers both.
TEST(BuildInfoCommand, PrintsTheRecordWithoutTheToolchainsOwnSettings) {
  buildinfo::BuildRecord record{"GNU 12.2.0", "orvalis/cmd", "0.0.38",
                                {{"-compiler", "/usr/bin/c++"}, {"CMAKE_BUILD_TYPE", "Release"}, {"vcs", "git"}}};
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  ASSERT_TRUE(BuildInfoCommand(&record, out).has_value());
  ASSERT_TRUE(BuildInfoCommand(nullptr, out).has_value());
  std::fclose(out);
  EXPECT_EQ(std::string(text, size), "\nApp Name: orvalis\nCompiler: GNU 12.2.0\nApp Version: " +
                                         std::string(buildinfo::Version) +
                                         "\nPath: orvalis/cmd\nVersion: 0.0.38\nCMAKE_BUILD_TYPE: Release\nvcs: git\n\n\n"
                                         "no build information available\n");
  free(text);
  // The executable itself must carry a record, since that is the command's default argument.
  ASSERT_NE(buildinfo::Build(), nullptr);
  EXPECT_FALSE(buildinfo::Build()->toolchain.empty());
}

// Opens the store by its directory while the scratch store is still open, then reads the row back
// through the latter. Neither an IP nor a user agent is stored, as a command line has no client.
TEST(RecordCLIActivity, OpensTheStoreAndFailsWithoutEndingTheProcess) {
  db::testing::ScratchStore store;
  ASSERT_TRUE(RecordCLIActivity(store.dir(), "Server Update Applied (CLI)", "Updated to version 0.0.39"));
  auto rows = store.q().UserActivity.Find();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].UserID, 0);
  EXPECT_FALSE((*rows)[0].IP.has_value());
  EXPECT_FALSE((*rows)[0].UserAgent.has_value());
  // A directory that does not exist gives an error value that the caller can handle.
  EXPECT_FALSE(RecordCLIActivity(store.dir() + "/missing", "x", "y").has_value());
}

}  // namespace
}  // namespace orvalis::app::cmddefs
