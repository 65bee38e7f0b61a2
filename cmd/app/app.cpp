/*
 * Carries one invocation of the executable from its first instruction to its end. Main blocks the
 * stop signals, runs staticInit, answers a shell completion request if there is one, and then lets
 * Setup parse the command line and open the settings. processCommand looks the parsed command up
 * by its path, such as "settings list saved", in the Actions table and ends the process with the
 * outcome; for "run" it returns and RunServer takes over. Several actions do their work by calling
 * the running server through rpc::Call. The steps share DataDir(), which staticInit must resolve
 * before Setup builds the database path from it.
 */
#include "cmd/app/app.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "cmd/app/cli.h"
#include "cmd/app/cmddefs/agents.h"
#include "cmd/app/cmddefs/build_info.h"
#include "cmd/app/cmddefs/service.h"
#include "cmd/app/cmddefs/systemdata.h"
#include "cmd/app/cmddefs/update.h"
#include "cmd/app/logger.h"
#include "cmd/app/rpc/rpc.h"
#include "cmd/app/settings_registration.h"
#include "cmd/app/setup_daemon.h"
#include "cmd/app/systemdata/systemdata.h"
#include "internal/db/auto_create.h"
#include "internal/log/log.h"
#include "internal/serverruntime/server_status.h"
#include "internal/updater/install.h"
#include "ovrestapi/admin_code.h"
#include "pkg/buildinfo/buildinfo.h"
#include "settingsreg/commands.h"
#include "settingsreg/registry.h"

namespace orvalis::app {

namespace {

// Before the command line is read: the socket path, the control services,
// the data directory and every runtime setting, in this order.
void staticInit(const std::vector<std::string>& args) {
  (void)rpc::SocketPath();
  serverruntime::RegisterServerService();
  // The service gets a callback instead of a string because DataDir() still holds the default
  // here; it is resolved a few steps further down.
  if (auto r = systemdata::RegisterSystemDataService([] { return DataDir(); }); !r) ExitProcess(1);
  (void)ovrestapi::RegisterAdminCodeService();
  // Failures in this function go straight to stderr, since the logger is first initialised in
  // Setup.
  if (auto r = RegisterAlertSettings(); !r) {
    std::fprintf(stderr, "orvalis: %s\n", r.error().message().c_str());
    ExitProcess(1);
  }
  // Found by scanning the raw arguments, because the parser runs later and needs to know whether a
  // database exists in this very directory.
  DataDir() = ResolveDataDir(args, kDefaultDataDir);
  if (auto r = RegisterRuntimeSettings(); !r) {
    std::fprintf(stderr, "orvalis: %s\n", r.error().message().c_str());
    ExitProcess(1);
  }
}

// Moves to the directory that holds the executable. If the link cannot be read, ec is set and
// chdir is not tried, so the message comes from ec; otherwise it comes from the errno left by
// chdir.
void setWorkingDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || chdir(exe.parent_path().c_str()) != 0) {
    std::fprintf(stderr, "orvalis: cannot enter the executable's directory: %s\n",
                 ec ? ec.message().c_str() : std::strerror(errno));
    ExitProcess(1);
  }
}

// Fetches the settings from the running server; "settings list running" passes this function to
// ListRunningCommand as its source.
base::Result<std::vector<settingsreg::AppSetting>> CallRunningSettings() {
  auto reply = rpc::Call(std::string(settingsreg::kRunningSettingsService) + "." + settingsreg::kRunningSettingsMethod);
  if (!reply) {
    // rfind with position 0 is a prefix test. For a server that cannot be reached, the underlying
    // cause is wrapped instead of the outer error, so "daemon not found" itself is left out of the
    // text.
    if (reply.error().message().rfind("daemon not found", 0) == 0 && reply.error().cause() != nullptr) {
      return base::Fail(base::Wrap(*reply.error().cause(), "Error connecting to socket"));
    }
    return base::Fail(base::Wrap(reply.error(), "Error getting running settings"));
  }
  std::vector<settingsreg::AppSetting> out;
  // A reply that is not an array gives an empty list, not an error.
  if (reply->is_array()) {
    for (const auto& item : *reply) out.push_back(settingsreg::AppSettingFromJson(item));
  }
  return out;
}

base::Status StatusCommand() {
  auto reply = rpc::Call("Server.GetStatus");
  // A server that takes the connection but never answers is not "not running".
  if (!reply && reply.error().message().rfind("daemon not found", 0) != 0) return base::Fail(reply.error());
  // What is left here is the "daemon not found" case. Not running is a valid answer to this
  // command, so it is printed and the process ends with status 0.
  if (!reply) {
    std::printf("Orvalis server is not running (error: %s).\n", reply.error().message().c_str());
    return base::Ok();
  }
  // The version printed is the one built into this executable; the reply supplies just the status.
  // A reply that is not a string is shown as its JSON text.
  std::printf("Orvalis server is running.\nStatus: %s\nVersion: %s\n",
              reply->is_string() ? reply->get<std::string>().c_str() : reply->dump().c_str(),
              std::string(buildinfo::Version).c_str());
  return base::Ok();
}

using Action = std::function<base::Status(const ParsedCommand&)>;

cmddefs::ReleaseCommands ReleaseCommands() { return cmddefs::DefaultReleaseCommands(DataDir()); }

// The returned function is stored in the static action table and outlives this call, so it owns
// its copy of the action name. The service manager is obtained when the command runs, not when the
// table is built.
Action ServiceAction(std::string action) {
  return [action = std::move(action)](const ParsedCommand&) {
    auto manager = svc::HostManager();
    return cmddefs::ServiceCommand(*manager, action, DataDir(), kDefaultDataDir);
  };
}

// Maps a command path to its action. The keys must match the paths that processCLI produces, names
// joined by single spaces. Actions index c.args without a size check, relying on the parser to
// reject a command whose required positionals are missing: "settings save" declares two, so
// args[0] and args[1] exist. The map is built on first use and not freed, so no destructor runs
// for it.
const std::map<std::string, Action>& Actions() {
  static const auto* actions = new std::map<std::string, Action>{
      {"version show",
       [](const ParsedCommand&) {
         std::printf("%s\n", std::string(buildinfo::Version).c_str());
         if (!buildinfo::ReleaseNotes.empty()) {
           std::printf("\nRelease Notes:\n%s\n", std::string(buildinfo::ReleaseNotes).c_str());
         }
         return base::Ok();
       }},
      {"settings save",
       [](const ParsedCommand& c) { return settingsreg::SaveCommand(settingsreg::Settings(), c.args[0], c.args[1], stdout); }},
      {"settings set",
       [](const ParsedCommand& c) { return settingsreg::SaveCommand(settingsreg::Settings(), c.args[0], c.args[1], stdout); }},
      {"settings remove",
       [](const ParsedCommand& c) { return settingsreg::RemoveCommand(settingsreg::Settings(), c.args[0], stdout); }},
      {"settings unset",
       [](const ParsedCommand& c) { return settingsreg::RemoveCommand(settingsreg::Settings(), c.args[0], stdout); }},
      {"settings list defaults",
       [](const ParsedCommand&) { return settingsreg::ListDefaultsCommand(settingsreg::Settings(), stdout); }},
      {"settings list saved",
       [](const ParsedCommand&) { return settingsreg::ListSavedCommand(settingsreg::Settings(), stdout); }},
      {"settings list active",
       [](const ParsedCommand&) { return settingsreg::ListActiveCommand(settingsreg::Settings(), stdout); }},
      {"settings list running",
       [](const ParsedCommand&) { return settingsreg::ListRunningCommand(CallRunningSettings, stdout); }},
      {"status", [](const ParsedCommand&) { return StatusCommand(); }},
      {"adminCode",
       [](const ParsedCommand&) -> base::Status {
         auto code = rpc::Call(std::string(ovrestapi::kAdminCodeService) + ".GetAdminCode");
         if (!code || !code->is_string()) {
           // A reply that arrived but is not a string has no error of its own, so one is made here
           // for the log and the returned status.
           base::Error err = code ? base::Error("unexpected reply") : code.error();
           log::Error("Error getting admin code", {{"error", err}});
           std::puts("Error getting admin code");
           return base::Fail(base::Wrap(err, "Error getting admin code"));
         }
         std::printf(
             "Admin login code: %s\nUse this temporary admin code to login to Orvalis.\nThis code is good for 10 "
             "minutes.\n",
             code->get<std::string>().c_str());
         return base::Ok();
       }},
      {"systemdata", [](const ParsedCommand&) { return cmddefs::SystemDataCommand(); }},
      {"update check", [](const ParsedCommand&) { return cmddefs::UpdateCheckCommand(ReleaseCommands()); }},
      {"update apply", [](const ParsedCommand&) { return cmddefs::UpdateApplyCommand(ReleaseCommands()); }},
      {"version list", [](const ParsedCommand&) { return cmddefs::VersionListCommand(ReleaseCommands()); }},
      {"version revert",
       [](const ParsedCommand& c) { return cmddefs::VersionRevertCommand(ReleaseCommands(), c.args[0]); }},
      {"buildinfo", [](const ParsedCommand&) { return cmddefs::BuildInfoCommand(); }},
      {"agents list", [](const ParsedCommand&) { return cmddefs::AgentsListCommand(ReleaseCommands()); }},
      {"agents update",
       [](const ParsedCommand& c) {
         // The version is an optional positional: "agents update all" gives one argument, and an
         // empty version is passed on.
         return cmddefs::AgentsUpdateCommand(ReleaseCommands(), c.args[0], c.args.size() > 1 ? c.args[1] : "");
       }},
      {"agents versions", [](const ParsedCommand&) { return cmddefs::AgentsVersionsCommand(ReleaseCommands()); }},
      {"agents revert",
       [](const ParsedCommand& c) { return cmddefs::AgentsRevertCommand(ReleaseCommands(), c.args[0], c.args[1]); }},
      {"restart",
       [](const ParsedCommand&) {
         // A failed call is logged but the command still ends with status 0, as with the two
         // suspend commands below; "stop" returns the failure and ends with 1.
         if (auto r = rpc::Call("Server.RestartServer"); !r) log::Error("rpc call RestartServer", {{"error", r.error()}});
         return base::Ok();
       }},
      {"service install", ServiceAction("install")},
      {"service uninstall", ServiceAction("uninstall")},
      {"service start", ServiceAction("start")},
      {"service stop", ServiceAction("stop")},
      {"service status", ServiceAction("status")},
      {"stop",
       [](const ParsedCommand&) -> base::Status {
         if (auto r = rpc::Call("Server.StopServer"); !r) return base::Fail(base::Wrap(r.error(), "failed to stop server"));
         std::puts("Stop command sent to Orvalis server.");
         return base::Ok();
       }},
      {"suspendServer",
       [](const ParsedCommand&) {
         if (auto r = rpc::Call("Server.SetSuspendServer", base::Json(true)); !r) {
           log::Error("rpc call SetSuspendServer true", {{"error", r.error()}});
         }
         return base::Ok();
       }},
      {"unsuspendServer",
       [](const ParsedCommand&) {
         if (auto r = rpc::Call("Server.SetSuspendServer", base::Json(false)); !r) {
           log::Error("rpc call SetSuspendServer false", {{"error", r.error()}});
         }
         return base::Ok();
       }},
  };
  return *actions;
}

// Runs a one-shot command and ends the process; returns only for "run".
void processCommand(const ParsedCommand& command) {
  if (command.path == "run") return;
  // Only the server has a thread that waits for the stop signals.
  UnblockStopSignals();
  log::Info("Command called", {{"command", command.path}});
  base::Status result;
  // Handled ahead of the table because InstallCompletion reports through a text, empty on success,
  // instead of a Status.
  if (command.path == "completionscript") {
    std::string shell = command.args.empty() ? "bash" : command.args[0];
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // If the link cannot be read, the bare program name goes into the hook and the shell has to
    // find it through PATH.
    std::string failure = InstallCompletion(shell, ec ? "orvalis" : exe.string());
    if (!failure.empty()) {
      std::fprintf(stderr, "orvalis: error: %s\n", failure.c_str());
      ExitProcess(1);
    }
    ExitProcess(0);
  }
  auto it = Actions().find(command.path);
  if (it == Actions().end()) {
    result = base::Fail("command " + command.path + " has no action");
  } else {
    result = it->second(command);
  }
  if (!result) {
    log::Error("run command", {{"error", result.error()}});
    ExitProcess(1);
  }
  ExitProcess(0);
}

// Prepares what the commands share and returns the parsed one. The logger is initialised before
// parsing, so that early messages have somewhere to go, and again at the end, once the stored
// settings and the command line option have had their say on the level.
ParsedCommand Setup(const std::vector<std::string>& args) {
  updater::CleanupOldExecutable();
  initLogger();
  const std::string db_path = DataDir() + "/orvalis.db";
  // Read before the working directory changes, so a relative path keeps its meaning.
  struct stat st {};
  bool db_exists = stat(db_path.c_str(), &st) == 0;
  setWorkingDir();
  log::Debug("checking database", {{"path", db_path}, {"exists", db_exists}});

  // db_exists selects the full command tree or the small one offered before there is a database.
  // An outcome without a command means that help, the version or an error has already been
  // written, so just the exit status is left to apply.
  auto outcome = processCLI(db_exists, args, DataDir());
  if (!outcome.command) ExitProcess(outcome.exit_status);
  ParsedCommand command = *outcome.command;

  // These two return before the database file is ensured, so asking for the version on a fresh
  // machine does not create one.
  if (command.path == "version show" || command.path == "version list") {
    initLogger();
    if (command.path == "version list") log::Info("build info", {{"version", std::string(buildinfo::Version)}});
    return command;
  }
  (void)db::EnsureSQLiteFile(db_path);
  settingsreg::SettingsOptions options;
  options.RpcSocketPathToListRunningSettings = rpc::SocketPath();
  // A failure here is logged and does not stop the command.
  if (auto r = settingsreg::Setup(db_path, options); !r) {
    log::Error("app_settings setup failed", {{"path", db_path}, {"error", r.error()}});
  }
  // The option replaces a stored log_level only when it was given.
  if (db_exists && command.logging_level) LoggingLevel = *command.logging_level;
  initLogger();
  log::Info("build info", {{"version", std::string(buildinfo::Version)}});
  return command;
}

}  // namespace

void ExitProcess(int status) {
  // _exit does not flush stdio buffers. Without these calls, output still buffered, as when stdout
  // is a pipe, would be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

// Holds the default until staticInit assigns the resolved path through the returned reference. The
// string is allocated once and not deleted, so it stays valid for threads that are still running
// at the end. No lock guards it: assign it during start-up, before other threads read it.
std::string& DataDir() {
  static auto* dir = new std::string(kDefaultDataDir);
  return *dir;
}

namespace {

// Blocking and unblocking both take their set from here, so the two stay in step when a signal is
// added.
sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&set, sig);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Changes the mask of the calling thread alone. Threads created earlier keep the signals blocked,
// but one thread that accepts them is enough for a signal sent to the process to take effect.
void UnblockStopSignals() {
  sigset_t set = StopSignalSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int Main(int argc, char** argv) {
  SetPreRestartHook();
  // Stop signals are taken by one thread with sigwait: block them before any
  // other thread exists so every thread inherits the mask.
  BlockStopSignals();

  std::vector<std::string> args(argv + 1, argv + argc);
  staticInit(args);
  // Completion needs just the resolved directory, to see whether a database exists and so which
  // commands to offer. It runs ahead of Setup, which would start logging and could create the
  // database.
  struct stat st {};
  // Completion output must not carry log lines.
  if (CompleteIfRequested(stat((DataDir() + "/orvalis.db").c_str(), &st) == 0)) ExitProcess(0);

  // May end the process itself, for help, version output or a parse error.
  ParsedCommand command = Setup(args);
  processCommand(command);
  RunServer(command);
}

}  // namespace orvalis::app
