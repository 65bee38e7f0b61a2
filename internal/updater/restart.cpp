/*
 * Replaces the running server with a new process, or asks the service manager to do so. The
 * setters fill one mutex-guarded state; Restart copies it, settles and checks the path, and only
 * then runs the hooks that stop serving, so a bad path costs nothing. After that point a failure
 * must run the restore hook before returning. RestartPathForVersion supplies the path for Restart
 * after an installation, and its empty result selects the running executable.
 */
#include "internal/updater/restart.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>

#include "internal/log/log.h"
#include "internal/updater/install.h"

// POSIX leaves this declaration to the program.
extern char** environ;

namespace orvalis::updater {

namespace {

// mu guards both members. Readers copy them and release the lock before calling anything, so a
// hook may itself use the setters without deadlock.
struct State {
  std::mutex mu;
  RestartHooks hooks;
  RestartOptions options;
};

// Never freed, so threads still running while static objects are destroyed can use it.
State& S() {
  static auto* state = new State();
  return *state;
}

// This process's arguments as the kernel holds them, program name first.
std::vector<std::string> CurrentArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> args;
  std::size_t at = 0;
  while (at < all.size()) {
    // Each argument ends in a NUL, and an empty one is kept: "a\0\0b\0" gives "a", "" and "b". An
    // unreadable file gives an empty list, which Restart handles.
    auto end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

std::vector<std::string> CurrentEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

bool Exists(const std::string& path) {
  // Follows symbolic links; a failure of any kind counts as absent.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The running executable, or the file it is a backup of.
base::Result<std::string> RunningOrOriginal(const RestartOptions& options) {
  auto running = options.executable_path ? options.executable_path() : RunningExecutablePath();
  if (!running) return base::Fail(running.error());
  std::string path = *running;
  // "orvalis.old" becomes "orvalis" if that exists; otherwise the backup itself is started again.
  if (path.ends_with(".old")) {
    std::string original = path.substr(0, path.size() - 4);
    if (Exists(original)) return original;
  }
  return path;
}

base::Status CheckExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::SysError("stat", path, errno));
  // Needed besides the access check, which a searchable directory would pass.
  if (!S_ISREG(st.st_mode)) return base::Fail(path + " is not a regular file");
  if (::access(path.c_str(), X_OK) != 0) return base::Fail(base::SysError("access", path, errno));
  return base::Ok();
}

}  // namespace

void SetRestartHooks(RestartHooks hooks) {
  std::lock_guard lock(S().mu);
  // Saved first because the assignment overwrites it: a hook set earlier through SetPreRestart
  // survives unless the new set brings its own.
  auto pre_restart = S().hooks.pre_restart;
  S().hooks = std::move(hooks);
  if (!S().hooks.pre_restart) S().hooks.pre_restart = std::move(pre_restart);
}

void SetPreRestart(std::function<void()> pre_restart) {
  std::lock_guard lock(S().mu);
  S().hooks.pre_restart = std::move(pre_restart);
}

void SetRestartOptionsForTesting(RestartOptions options) {
  std::lock_guard lock(S().mu);
  S().options = std::move(options);
}

base::Status SpawnProcess(const Spawn& spawn) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Nothing of ours reaches the new server: not the listeners, not a
  // store handle, not the control socket.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A signal mask passes through exec, so signals blocked in the calling thread would stay blocked
  // in the new server.
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  // Ignored signals also stay ignored through exec, unlike handlers, which are reset.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without these flags the mask and the default set above have no effect.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The pointers borrow the strings of spawn, which outlive the call; the casts only satisfy the
  // signature.
  std::vector<char*> argv;
  for (const auto& a : spawn.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : spawn.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, spawn.path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return base::Fail(base::SysError("start", spawn.path, rc));
  return base::Ok();
}

base::Status Restart(const std::string& exe_path) {
  RestartHooks hooks;
  RestartOptions options;
  {
    std::lock_guard lock(S().mu);
    hooks = S().hooks;
    options = S().options;
  }
  // The manager picks the executable, so no path is resolved or checked here, and the control
  // socket is not closed.
  if (hooks.restart_service) {
    if (hooks.pre_restart) hooks.pre_restart();
    auto asked = hooks.restart_service();
    // pre_restart has already run, so a refusal must bring the listeners back.
    if (!asked && hooks.restore) hooks.restore();
    return asked;
  }

  std::string path = exe_path;
  if (path.empty()) {
    auto running = RunningOrOriginal(options);
    if (!running) return base::Fail(base::Wrap(running.error(), "get executable path"));
    path = *running;
  }
  // Checked before anything stops: a server that cannot restart keeps serving.
  if (auto ok = CheckExecutable(path); !ok) return base::Fail(base::Wrap(ok.error(), "restart"));
  // argv[0] keeps the name this process was started with, even when path names another file.
  Spawn spawn{path, CurrentArgs(), CurrentEnv()};
  if (spawn.argv.empty()) spawn.argv.push_back(path);

  if (hooks.pre_restart) hooks.pre_restart();
  if (hooks.close_control_socket) hooks.close_control_socket();
  auto started = options.spawn ? options.spawn(spawn) : SpawnProcess(spawn);
  if (!started) {
    log::Error("restart: starting the new process failed; starting the listeners again", {{"error", started.error()}});
    if (hooks.restore) hooks.restore();
    return base::Fail(base::Wrap(started.error(), "restart"));
  }
  // An exit function that returns, as in the tests, lets Restart report success.
  if (options.exit) {
    options.exit();
    return base::Ok();
  }
  // _exit skips the flushing of stdio buffers, along with exit handlers and static destructors.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

std::string RestartPathForVersion(const std::string& running_version, const std::string& version) {
  if (version.empty()) return {};
  RestartOptions options;
  {
    std::lock_guard lock(S().mu);
    options = S().options;
  }
  auto running = options.executable_path ? options.executable_path() : RunningExecutablePath();
  if (!running) return {};
  std::string path = *running;
  // Cut without looking for the shorter name on disk, as it only serves to derive the target's
  // name.
  if (path.ends_with(".old")) path.resize(path.size() - 4);
  auto target = getTargetExePath(path, running_version, version);
  if (!target || !Exists(*target)) return {};
  return *target;
}

}  // namespace orvalis::updater
