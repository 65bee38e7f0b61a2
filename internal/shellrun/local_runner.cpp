/*
 * Starts a child process, moves its streams through pipes in a single poll loop and turns the way
 * it ended into a RunResult. RunLocal prepares the argument list, the optional script file and the
 * working directory, then calls RunProcess, which spawns the child, lets Supervise wait for it,
 * and afterwards kills, reaps and drains what is left. Cancellation comes in through an eventfd,
 * so the loop can wait for it together with the pipes and the child's exit. Supervise and
 * RunProcess share wait_status and reaped, because a child can be waited for successfully only
 * once.
 */
#include "internal/shellrun/local_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stop_token>

#include "internal/base/text.h"
#include "internal/secret/secret.h"
#include "internal/shellrun/command_form.h"
#include "internal/shellrun/temp_script.h"

namespace orvalis::shellrun {

namespace {

// Sole owner of a descriptor, with -1 for none. Declaring the move operations removes copying, so
// no two objects close the same number.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this check a self-move would close the descriptor and lose it.
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// An end that is not moved out is closed with the Pipe. Spawn relies on this to drop the parent's
// copies of the child's ends.
struct Pipe {
  Fd read, write;
};

base::Result<Pipe> MakePipe() {
  int fds[2];
  // Close-on-exec keeps these ends out of children that other threads start meanwhile; a stray
  // copy of a write end would hold back end of stream. The dup2 actions in Spawn give the child
  // copies without the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::SysError("pipe", "", errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

RunResult Refused(base::Error error, bool error_as_stderr = false) {
  RunResult r;
  r.exit_code = kExitNotRun;
  // The message has to be copied before the error is moved into the result below.
  if (error_as_stderr) {
    r.stderr_data.bytes = error.message();
    r.stderr_data.total_bytes = static_cast<std::int64_t>(r.stderr_data.bytes.size());
  }
  r.error = std::move(error);
  return r;
}

// mkdir -p with 0755; failures are left to the start of the process, which
// then reports the directory.
void MakeDirs(const std::string& path) {
  std::string part;
  std::size_t at = 0;
  while (at != std::string::npos) {
    // Searching from at + 1 skips a leading slash: "/a/b" gives "/a", then "/a/b" once find
    // returns npos and substr takes the whole path. Parents therefore come before their children.
    at = path.find('/', at + 1);
    part = path.substr(0, at);
    if (!part.empty()) mkdir(part.c_str(), 0755);
  }
}

std::vector<std::string> ChildEnv(const std::map<std::string, std::string>* extra) {
  std::vector<std::string> env = secret::ChildEnvironment();
  if (extra == nullptr) return env;
  // Inherited entries with a replaced name go first, so the child never sees one of the command's
  // names twice. An entry without '=' counts as a name in full.
  std::erase_if(env, [extra](const std::string& entry) {
    auto eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    return !name.empty() && extra->contains(name);
  });
  for (const auto& [name, value] : *extra) {
    if (!name.empty()) env.push_back(name + "=" + value);
  }
  return env;
}

// The pointers lead into the strings of `items`, which must stay alive and unchanged until the
// spawn call returns. The final null ends the array as exec requires.
std::vector<char*> CStrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Writes to a pipe whose reader may be gone without the process getting
// SIGPIPE: the signal is blocked for this thread and a pending one taken
// back.
ssize_t WriteNoSigpipe(int fd, const char* data, std::size_t len) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was pending before the write is not ours to consume. Ordinary signals do not
  // queue, so afterwards the two could not be told apart.
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n = write(fd, data, len);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    // A zero timeout makes this a check and not a wait, so it returns even when no signal is
    // pending.
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  // The calls above may change errno, and Supervise reads it to tell a full pipe from a closed
  // one.
  errno = saved;
  return n;
}

// The parent's side of a started child. `err` stays closed when output is merged, and `in` when
// there is no input text.
struct Spawned {
  pid_t pid = -1;
  Fd out, err, in;
};

base::Result<Spawned> Spawn(std::vector<std::string> argv, std::vector<std::string> env,
                            const std::optional<std::string>& working_dir, bool want_stdin, bool merge_output) {
  auto out = MakePipe();
  if (!out) return base::Fail(out.error());
  std::optional<Pipe> err;
  if (!merge_output) {
    auto p = MakePipe();
    if (!p) return base::Fail(p.error());
    err = std::move(*p);
  }
  std::optional<Pipe> in;
  if (want_stdin) {
    auto p = MakePipe();
    if (!p) return base::Fail(p.error());
    in = std::move(*p);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in) {
    posix_spawn_file_actions_adddup2(&actions, in->read.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out->write.get(), 1);
  // When merged, both streams are duplicates of one pipe end, which is what keeps their output in
  // the order written.
  posix_spawn_file_actions_adddup2(&actions, err ? err->write.get() : out->write.get(), 2);
  // The directory change happens in the child before the program starts, so a missing directory
  // comes back as a start failure, and the message below names it.
  if (working_dir) posix_spawn_file_actions_addchdir_np(&actions, working_dir->c_str());
  // Only the three streams: most of the server's descriptors (sockets
  // above all) are not close-on-exec, and a step's process holding one
  // keeps that connection or listener open for as long as it runs.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // Own process group (so the whole tree can be killed), no blocked
  // signals, and default dispositions even where the server ignores one.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Zero makes the child's pid its group id, so RunProcess can kill the group with -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The dispositions of these two signals cannot be changed, so they are left out of the set.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  auto cargv = CStrings(argv);
  auto cenv = CStrings(env);
  Spawned s;
  int rc = posix_spawnp(&s.pid, cargv[0], &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself and does not report through errno.
  if (rc != 0) {
    std::string what = argv[0];
    if (working_dir) what += " in " + *working_dir;
    return base::Fail(base::SysError("start", what, rc));
  }
  // Only the parent's ends move out. The child's ends close on return; if the parent kept a write
  // end, reading would never reach end of stream.
  s.out = std::move(out->read);
  if (err) s.err = std::move(err->read);
  if (in) s.in = std::move(in->write);
  for (Fd* fd : {&s.out, &s.err, &s.in}) {
    // Drain and the input write must not block the loop. The two ends of a pipe have separate
    // flags, so the child's streams stay blocking.
    if (fd->open()) fcntl(fd->get(), F_SETFL, fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  }
  return s;
}

// Reads what is there; false at end of stream or on an error.
bool Drain(Fd& fd, OutputCollector& sink) {
  std::array<char, 65536> buf;
  // Reads until the pipe is empty, which needs a non-blocking descriptor. On end of stream the Fd
  // is reset, and Supervise then stops polling it.
  for (;;) {
    ssize_t n = read(fd.get(), buf.data(), buf.size());
    if (n > 0) {
      sink.Append(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    fd.Reset();
    return false;
  }
}

enum class Outcome { kEnded, kCancelled, kPollFailed };

// Waits for the child and both streams, feeding its standard input, until
// everything ended or `cancel_fd` fires.
Outcome Supervise(Spawned& child, int cancel_fd, std::string_view input, OutputCollector& out,
               OutputCollector& err, int& wait_status, bool& reaped) {
  // glibc 2.36's <sys/pidfd.h> cannot be used from C++ (no C linkage).
  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0)));
  for (;;) {
    if (!reaped && !pidfd.open()) {
      // No pidfd (old kernel): look for the exit between short polls.
      if (waitpid(child.pid, &wait_status, WNOHANG) == child.pid) reaped = true;
    }
    // The child's exit alone is not enough: a background process that still holds stdout or stderr
    // keeps the run going until it closes them or the context ends.
    if (reaped && !child.out.open() && !child.err.open()) return Outcome::kEnded;

    std::array<pollfd, 5> fds{};
    nfds_t n = 0;
    auto add = [&](int fd, short events) {
      if (fd >= 0) fds[n++] = pollfd{fd, events, 0};
    };
    add(cancel_fd, POLLIN);
    add(child.out.get(), POLLIN);
    add(child.err.get(), POLLIN);
    add(child.in.get(), POLLOUT);
    if (!reaped) add(pidfd.get(), POLLIN);
    // Only when the exit has to be looked for does poll wake every 10 ms. Otherwise it sleeps
    // until a descriptor is ready, and cancellation is one of them.
    int timeout = (!reaped && !pidfd.open()) ? 10 : -1;
    if (poll(fds.data(), n, timeout) < 0) {
      if (errno == EINTR) continue;
      return Outcome::kPollFailed;
    }

    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      // cancel_fd was added first, so cancellation wins over data that became ready in the same
      // round. RunProcess still drains that data.
      if (fd == cancel_fd) return Outcome::kCancelled;
      if (fd == child.out.get()) Drain(child.out, out);
      if (fd == child.err.get()) Drain(child.err, err);
      if (fd == child.in.get()) {
        ssize_t w = input.empty() ? 0 : WriteNoSigpipe(fd, input.data(), input.size());
        if (w > 0) input.remove_prefix(static_cast<std::size_t>(w));
        // A partial write keeps the rest for the next round. Closing after the last byte gives the
        // child its end of input, and a reader that has gone away ends the feeding without failing
        // the run.
        if (input.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) child.in.Reset();
      }
      if (pidfd.open() && fd == pidfd.get()) {
        // A readable pidfd means the child has exited, so this wait does not block.
        while (waitpid(child.pid, &wait_status, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
      }
    }
  }
}

}  // namespace

RunResult RunProcess(const base::Context& ctx, std::vector<std::string> argv, const ProcessOptions& options) {
  RunResult result;
  if (auto done = ctx.Err()) {
    result.exit_code = kExitTimedOut;
    result.error = *done;
    return result;
  }
  Fd cancel_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!cancel_fd.open()) return Refused(base::SysError("eventfd", "", errno));
  auto child = Spawn(std::move(argv), ChildEnv(options.env), options.working_dir, options.stdin_text.has_value(),
                     options.merge_output);
  if (!child) return Refused(child.error());

  OutputCollector out(options.output), err(options.output);
  int wait_status = 0;
  bool reaped = false;
  Outcome outcome;
  {
    int efd = cancel_fd.get();
    // If the context ended after the check at the top, the callback runs during construction, so
    // no cancellation is missed. Its destructor waits for a callback in progress, and cancel_fd
    // outlives this scope, so the write cannot hit a closed descriptor.
    std::stop_callback on_end(ctx.Token(), [efd] {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = write(efd, &one, sizeof one);
    });
    outcome = Supervise(*child, efd, options.stdin_text.value_or(""), out, err, wait_status, reaped);
  }
  if (outcome != Outcome::kEnded) {
    // The whole group goes, grandchildren included; streams still held by
    // something outside the group are not waited for.
    kill(-child->pid, SIGKILL);
    if (!reaped) {
      while (waitpid(child->pid, &wait_status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  // Picks up what was written before the kill. The descriptors are non-blocking, so a stream held
  // elsewhere does not delay the return.
  for (Fd* fd : {&child->out, &child->err}) {
    if (fd->open()) Drain(*fd, fd == &child->out ? out : err);
  }
  result.stdout_data = std::move(out).Finish();
  result.stderr_data = std::move(err).Finish();

  // The outcome is tested before the wait status: a child killed on cancellation also counts as
  // signalled, but must be reported as 124.
  if (outcome == Outcome::kPollFailed) {
    result.exit_code = kExitNotRun;
    result.error = base::Error("wait: poll failed");
  } else if (outcome == Outcome::kCancelled) {
    result.exit_code = kExitTimedOut;
    result.error = ctx.Err().value_or(base::Error(std::string(base::kContextCanceled)));
  } else if (WIFEXITED(wait_status)) {
    result.completed = true;
    result.exit_code = WEXITSTATUS(wait_status);
    if (result.exit_code != 0) result.error = base::Errorf("exit status {}", result.exit_code);
  } else if (WIFSIGNALED(wait_status)) {
    result.exit_code = kExitNotRun;
    // SIGKILL's description "Killed" becomes "signal: killed"; a signal without a description is
    // reported by number.
    const char* name = sigdescr_np(WTERMSIG(wait_status));
    result.error = name != nullptr ? base::Errorf("signal: {}", base::ToLower(name))
                                   : base::Errorf("signal: {}", WTERMSIG(wait_status));
  } else {
    result.exit_code = kExitNotRun;
    result.error = base::Error("wait: no exit status");
  }
  return result;
}

// Variable names are checked first, so a refused command leaves neither a script file nor a new
// directory behind.
RunResult RunLocal(const base::Context& ctx, const ShellCommand& cmd, const Privilege& priv) {
  auto form = LocalCommandForm(cmd, priv);
  if (!form) return Refused(form.error());
  if (auto done = ctx.Err()) {
    RunResult result;
    result.exit_code = kExitTimedOut;
    result.error = *done;
    return result;
  }
  // Declared outside the block so that the script file exists for as long as the process runs.
  std::optional<TempScript> script;
  if (form->file_text) {
    auto created = TempScript::Create(*form->file_text, form->file_reader);
    if (!created) return Refused(created.error(), true);
    script.emplace(std::move(*created));
  }
  ProcessOptions options;
  if (cmd.working_dir && !cmd.working_dir->empty()) {
    options.working_dir = cmd.working_dir;
    MakeDirs(*options.working_dir);
  }
  // Only a pointer is passed; it stays valid because `cmd` outlives the call.
  if (cmd.env) options.env = &*cmd.env;
  options.stdin_text = form->stdin_text;
  options.output = cmd.output;
  return RunProcess(ctx, form->Argv(ShellToStart(cmd), script ? script->path() : std::string()), options);
}

}  // namespace orvalis::shellrun
