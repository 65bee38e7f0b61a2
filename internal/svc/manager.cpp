#include "internal/svc/manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "internal/base/file.h"
#include "internal/secret/secret.h"
#include "internal/svc/service.h"

namespace orvalis::svc {

namespace {

std::string Joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// Reads both pipes of a child until they close or `deadline` passes.
bool Drain(int out_fd, int err_fd, CommandResult& result, std::chrono::steady_clock::time_point deadline) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof(buf));
      if (got > 0) {
        // Only the first lines matter; a chatty child must not grow us.
        if (sinks[i]->size() < (1 << 16)) sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  return true;
}

base::Result<CommandResult> RunSystemctl(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return base::Fail(std::string("run systemctl: pipe: ") + std::strerror(errno));
  if (pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    close(out[0]);
    close(out[1]);
    return base::Fail(std::string("run systemctl: pipe: ") + std::strerror(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The server blocks its stop signals for its signal thread; the child
  // must not inherit that.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_text = {"systemctl"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = secret::ChildEnvironment();
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "systemctl", &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    return base::Fail("run systemctl: " + std::string(std::strerror(rc)));
  }
  CommandResult result;
  bool finished = Drain(out[0], err[0], result, std::chrono::steady_clock::now() + limit);
  close(out[0]);
  close(err[0]);
  if (!finished) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!finished) {
    std::string within = limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s"
                                                     : std::to_string(limit.count()) + " ms";
    return base::Fail("systemctl " + Joined(args) + ": no answer within " + within);
  }
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

Runner SystemctlRunner(std::chrono::milliseconds limit) {
  return [limit](const std::vector<std::string>& args) { return RunSystemctl(args, limit); };
}

base::Result<std::string> QuoteUnitValue(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return base::Fail("service unit value holds a control character: refused");
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

base::Result<std::string> UnitFile(const Definition& def) {
  auto exe = QuoteUnitValue(def.executable);
  if (!exe) return base::Fail(base::Wrap(exe.error(), "executable path"));
  std::string exec_start = *exe;
  for (const auto& a : def.arguments) {
    auto quoted = QuoteUnitValue(a);
    if (!quoted) return base::Fail(base::Wrap(quoted.error(), "argument"));
    exec_start += " " + *quoted;
  }
  std::string env;
  for (const auto& [name, value] : def.environment) {
    auto quoted = QuoteUnitValue(name + "=" + value);
    if (!quoted) return base::Fail(base::Wrap(quoted.error(), name));
    env += "Environment=" + *quoted + "\n";
  }
  for (const std::string* text : {&def.display_name, &def.description}) {
    if (!QuoteUnitValue(*text)) return base::Fail("service description holds a control character: refused");
  }
  std::string description = def.description;
  std::string::size_type at = 0;
  while ((at = description.find('%', at)) != std::string::npos) {
    description.insert(at, "%");
    at += 2;
  }
  return "# " + def.display_name + "\n"
         "[Unit]\n"
         "Description=" + description + "\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" + exec_start + "\n" + env +
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

Systemd::Systemd(std::string unit_dir, Runner runner) : unit_dir_(std::move(unit_dir)), runner_(std::move(runner)) {}

std::string Systemd::unitPath(const std::string& name) const { return unit_dir_ + "/" + name + ".service"; }

base::Result<CommandResult> Systemd::systemctl(std::vector<std::string> args) {
  auto result = runner_(args);
  if (!result) return result;
  if (result->exit_status != 0) {
    std::string why = FirstLine(result->err);
    if (why.empty()) why = "exit status " + std::to_string(result->exit_status);
    return base::Fail("systemctl " + Joined(args) + ": " + why);
  }
  return result;
}

base::Status Systemd::Install(const Definition& def) {
  std::string path = unitPath(def.name);
  if (Exists(path)) return base::Fail("service " + def.name + " is already installed");
  auto text = UnitFile(def);
  if (!text) return base::Fail(text.error());
  if (auto w = base::WriteFileAtomically(path, *text, 0644); !w) return base::Fail(base::Wrap(w.error(), "write unit file"));
  if (auto r = systemctl({"daemon-reload"}); !r) return base::Fail(r.error());
  if (auto r = systemctl({"enable", def.name + ".service"}); !r) return base::Fail(r.error());
  return base::Ok();
}

base::Status Systemd::Uninstall(const std::string& name) {
  std::string path = unitPath(name);
  if (!Exists(path)) return base::Fail("service " + name + " is not installed");
  if (auto r = systemctl({"disable", name + ".service"}); !r) return base::Fail(r.error());
  if (unlink(path.c_str()) != 0) return base::Fail("remove " + path + ": " + std::strerror(errno));
  if (auto r = systemctl({"daemon-reload"}); !r) return base::Fail(r.error());
  return base::Ok();
}

base::Status Systemd::Start(const std::string& name) {
  if (auto r = systemctl({"start", name + ".service"}); !r) return base::Fail(r.error());
  return base::Ok();
}

base::Status Systemd::Stop(const std::string& name) {
  if (auto r = systemctl({"stop", name + ".service"}); !r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<State> Systemd::Status(const std::string& name) {
  auto r = systemctl({"show", "-p", "LoadState", "-p", "ActiveState", name + ".service"});
  if (!r) return base::Fail(r.error());
  std::string load;
  std::string active;
  std::istringstream lines(r->out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("LoadState=", 0) == 0) load = line.substr(10);
    if (line.rfind("ActiveState=", 0) == 0) active = line.substr(12);
  }
  if (load == "not-found") return base::Fail("service " + name + " is not installed");
  if (active == "active") return State::kRunning;
  if (active == "inactive" || active == "failed") return State::kStopped;
  return State::kUnknown;
}

base::Status Systemd::Restart(const std::string& name) {
  if (auto r = systemctl({"--no-block", "restart", name + ".service"}); !r) return base::Fail(r.error());
  return base::Ok();
}

std::unique_ptr<Manager> HostManager() { return std::make_unique<Systemd>(kDefaultUnitDir, SystemctlRunner()); }

Manager* Svc() {
  if (!ServiceRunning()) return nullptr;
  static Manager* host = HostManager().release();
  return host;
}

base::Status Handle(Manager& manager, const Definition& def, const std::string& action, std::FILE* out) {
  const std::string& name = def.name;
  if (action == "install") {
    if (auto r = manager.Install(def); !r) return r;
    std::fprintf(out, "Service %s installed successfully.\n", name.c_str());
    (void)manager.Start(name);
  } else if (action == "uninstall") {
    (void)manager.Stop(name);
    if (auto r = manager.Uninstall(name); !r) return r;
    std::fprintf(out, "Service %s uninstalled successfully.\n", name.c_str());
  } else if (action == "start") {
    if (auto r = manager.Start(name); !r) return r;
    std::fprintf(out, "Service %s started successfully.\n", name.c_str());
  } else if (action == "stop") {
    if (auto r = manager.Stop(name); !r) return r;
    std::fprintf(out, "Service %s stopped successfully.\n", name.c_str());
  } else if (action == "status") {
    auto state = manager.Status(name);
    if (!state) return base::Fail(state.error());
    const char* word = *state == State::kRunning ? "running" : *state == State::kStopped ? "stopped" : "unknown";
    std::fprintf(out, "Service %s is %s.\n", name.c_str(), word);
  } else {
    return base::Fail("invalid action: " + action);
  }
  return base::Ok();
}

base::Status CheckMasterKeyForService(const std::string& data_dir) {
  const char* env = std::getenv("ORVALIS_MASTER_KEY");
  if (env == nullptr || *env == '\0') return base::Ok();
  std::string path = data_dir + "/.master_key";
  std::ifstream in(path, std::ios::binary);
  std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.good() || in.eof()) {
    if (stored == env) return base::Ok();
  }
  return base::Fail("ORVALIS_MASTER_KEY is set but " + path +
                    " does not hold it: write the key there (mode 0600) or unset the variable");
}

}  // namespace orvalis::svc
