#include "cmd/app/app.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "cmd/app/logger.h"
#include "internal/db/auto_create.h"
#include "internal/db/db_sqlite.h"
#include "internal/db/sync.h"
#include "internal/log/log.h"
#include "pkg/buildinfo/buildinfo.h"

namespace orvalis::app {

namespace {

const char* kUsage =
    "Usage: orvalis [-D <datadir>] <command>\n"
    "\n"
    "Commands:\n"
    "  run        Run the server in the foreground\n"
    "  version    Show the version\n";

int UsageError(const std::string& message) {
  std::fputs(kUsage, stdout);
  std::fputs("\n", stdout);
  std::fflush(stdout);
  std::fprintf(stderr, "orvalis: error: %s\n", message.c_str());
  return kExitUsage;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGQUIT: return "quit";
    case SIGHUP: return "hangup";
    default: return "signal";
  }
}

// Stop signals are blocked in every thread and taken by sigwait on the main
// thread, so no handler runs at an arbitrary point.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&set, sig);
  return set;
}

int RunServer(const std::string& data_dir) {
  log::Info("Run command called. Starting orvalis as a daemon.");
  log::Info("Data directory: " + data_dir);
  const std::string db_path = data_dir + "/orvalis.db";
  if (auto created = db::EnsureSQLiteFile(db_path); !created) {
    log::Error("create store file", {{"path", db_path}, {"error", created.error()}});
  }

  log::Debug("Orvalis app daemon setup");
  db::DbInit(db_path);
  if (auto synced = db::SyncSchema(*db::DB); !synced) {
    log::Error("Database schema sync failed", {{"error", synced.error()}});
  }
  (void)db::DB->Exec("PRAGMA journal_mode=WAL;");
  (void)db::DB->ExecOnEveryConnection("PRAGMA synchronous=NORMAL;");
  log::Debug("Setup complete");

  log::Info("orvalis is running.");
  sigset_t set = StopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  log::Info("Shutdown signal received", {{"signal", SignalName(sig)}});
  log::Info("Shutdown initiated");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  log::Info("orvalis is shut down.");
  // Background threads may still hold process-wide state: end without
  // running static destructors under them.
  std::fflush(stdout);
  _exit(0);
}

}  // namespace

std::string ResolveDataDir(const std::vector<std::string>& args) {
  std::string dir;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "-D" || args[i] == "--datadir") && i + 1 < args.size()) dir = args[++i];
  }
  if (!dir.empty()) return dir;
  if (const char* env = std::getenv("ORVALIS_DATA_DIR"); env != nullptr && *env != '\0') return env;
  return kDefaultDataDir;
}

int Main(int argc, char** argv) {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  initLogger();

  std::vector<std::string> args(argv + 1, argv + argc);
  std::string command;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-D" || a == "--datadir") {
      if (i + 1 >= args.size()) return UsageError("expected one value for \"--datadir\"");
      ++i;
    } else if (a.rfind("--datadir=", 0) == 0) {
      return UsageError("use \"--datadir <dir>\" with the directory as the next argument");
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "-v" || a == "--version") {
      std::printf("%s\n", std::string(buildinfo::Version).c_str());
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      return UsageError("unknown flag " + a);
    } else if (command.empty()) {
      command = a;
    } else {
      return UsageError("unexpected argument " + a);
    }
  }
  if (command.empty()) command = "run";

  if (command == "version") {
    std::printf("%s\n", std::string(buildinfo::Version).c_str());
    if (!buildinfo::ReleaseNotes.empty()) {
      std::printf("\nRelease Notes:\n%s\n", std::string(buildinfo::ReleaseNotes).c_str());
    }
    return 0;
  }
  if (command == "run") return RunServer(ResolveDataDir(args));
  return UsageError("unexpected argument " + command);
}

}  // namespace orvalis::app
