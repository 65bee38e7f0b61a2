#include "internal/shellrun/ssh_runner.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <stop_token>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "internal/base/text.h"
#include "internal/db/models/models.h"
#include "internal/shellrun/command_form.h"
#include "internal/sshutil/session.h"

namespace orvalis::shellrun {

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(10);

RunResult Failed(int code, base::Error error) {
  RunResult r;
  r.exit_code = code;
  r.error = std::move(error);
  return r;
}

RunResult Ended(const base::Context& ctx) {
  return Failed(kExitTimedOut, ctx.Err().value_or(base::Error(std::string(base::kContextCanceled))));
}

// The numbers of the signal names an SSH server reports, for the usual
// 128 + n exit code of a process that a signal ended.
int SignalNumber(std::string_view name) {
  static const std::map<std::string_view, int> numbers = {
      {"ABRT", 6}, {"ALRM", 14}, {"FPE", 8},   {"HUP", 1},   {"ILL", 4},   {"INT", 2},   {"KILL", 9},
      {"PIPE", 13}, {"QUIT", 3}, {"SEGV", 11}, {"TERM", 15}, {"USR1", 10}, {"USR2", 12},
  };
  auto it = numbers.find(name);
  return it == numbers.end() ? 0 : it->second;
}

class ChannelCloser {
 public:
  explicit ChannelCloser(ssh_channel c) : c_(c) {}
  ~ChannelCloser() {
    if (c_ == nullptr) return;
    if (ssh_channel_is_open(c_)) ssh_channel_close(c_);
    ssh_channel_free(c_);
  }
  ChannelCloser(const ChannelCloser&) = delete;
  ChannelCloser& operator=(const ChannelCloser&) = delete;

 private:
  ssh_channel c_;
};

// What the channel callbacks learn while the command runs.
struct ChannelState {
  explicit ChannelState(const OutputLimit& limit) : out(limit), err(limit) {}
  OutputCollector out, err;
  std::optional<int> exit_status;
  std::string exit_signal, exit_message;
  bool closed = false;
  bool cancelled = false;
};

int OnData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user) {
  auto* st = static_cast<ChannelState*>(user);
  (is_stderr ? st->err : st->out).Append(std::string_view(static_cast<const char*>(data), len));
  return static_cast<int>(len);
}

void OnExitStatus(ssh_session, ssh_channel, int status, void* user) {
  static_cast<ChannelState*>(user)->exit_status = status;
}

void OnExitSignal(ssh_session, ssh_channel, const char* signal, int, const char* errmsg, const char*, void* user) {
  auto* st = static_cast<ChannelState*>(user);
  st->exit_signal = signal != nullptr ? signal : "";
  st->exit_message = errmsg != nullptr ? errmsg : "";
}

void OnClose(ssh_session, ssh_channel, void* user) { static_cast<ChannelState*>(user)->closed = true; }

int OnCancelFd(socket_t, int, void* user) {
  static_cast<ChannelState*>(user)->cancelled = true;
  return 0;
}

struct Auth {
  std::optional<std::string> password;
  std::optional<sshutil::PrivateKey> key;
};

// Picks exactly one login method; a failure has exit code 1.
std::expected<Auth, RunResult> ChooseAuth(const db::models::ShellConnection& conn) {
  Auth auth;
  if (base::ToLower(conn.AuthMethod.value_or("")) == "password") {
    if (!conn.SSHPassword) return std::unexpected(Failed(kExitBadConfig, base::Error("password auth selected but password is empty")));
    auth.password = *conn.SSHPassword;
    return auth;
  }
  if (!conn.SSHPrivateKey) return std::unexpected(Failed(kExitBadConfig, base::Error("key auth selected but private key is empty")));
  auto key = sshutil::ParsePrivateKey(*conn.SSHPrivateKey, conn.SSHKeyPass);
  if (!key) return std::unexpected(Failed(kExitBadConfig, base::Wrap(key.error(), "parse private key")));
  auth.key = std::move(*key);
  return auth;
}

std::string ExitText(const ChannelState& st, int status) {
  std::string text = fmt::format("Process exited with status {}", status);
  if (!st.exit_signal.empty()) text += " from signal " + st.exit_signal;
  if (!st.exit_message.empty()) text += ". Reason was: " + st.exit_message;
  return text;
}

// Runs the command line on an open channel until the server closes it or
// the context ends.
RunResult Execute(const base::Context& ctx, sshutil::Session& session, const RemoteForm& form,
                  const std::optional<std::map<std::string, std::string>>& env, const OutputLimit& output) {
  ssh_session ss = session.get();
  ssh_channel channel = ssh_channel_new(ss);
  if (channel == nullptr) return Failed(kExitNotRun, base::Errorf("ssh: new session: {}", session.LastError()));
  ChannelCloser closer(channel);
  if (ssh_channel_open_session(channel) != SSH_OK) {
    return Failed(kExitNotRun, base::Errorf("ssh: open session: {}", session.LastError()));
  }
  // Servers accept only the names they were told to; refusals are normal.
  if (env) {
    for (const auto& [name, value] : *env) ssh_channel_request_env(channel, name.c_str(), value.c_str());
  }

  ChannelState st(output);
  ssh_channel_callbacks_struct callbacks{};
  callbacks.userdata = &st;
  callbacks.channel_data_function = OnData;
  callbacks.channel_exit_status_function = OnExitStatus;
  callbacks.channel_exit_signal_function = OnExitSignal;
  callbacks.channel_close_function = OnClose;
  ssh_callbacks_init(&callbacks);
  ssh_set_channel_callbacks(channel, &callbacks);

  if (ssh_channel_request_exec(channel, form.line.c_str()) != SSH_OK) {
    return Failed(kExitNotRun, base::Errorf("ssh: start command: {}", session.LastError()));
  }
  if (form.stdin_text) {
    ssh_channel_write(channel, form.stdin_text->data(), static_cast<uint32_t>(form.stdin_text->size()));
  }
  ssh_channel_send_eof(channel);

  int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::unique_ptr<ssh_event_struct, decltype(&ssh_event_free)> event(ssh_event_new(), &ssh_event_free);
  std::optional<std::string> session_error;
  {
    std::stop_callback on_end(ctx.Token(), [efd] {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = write(efd, &one, sizeof one);
    });
    ssh_event_add_session(event.get(), ss);
    ssh_event_add_fd(event.get(), efd, POLLIN, OnCancelFd, &st);
    while (!st.closed && !st.cancelled) {
      if (ssh_event_dopoll(event.get(), 1000) == SSH_ERROR) {
        if (!st.closed && !st.cancelled) session_error = session.LastError();
        break;
      }
      if (ssh_channel_is_eof(channel) && ssh_channel_is_closed(channel)) st.closed = true;
    }
    ssh_event_remove_fd(event.get(), efd);
    ssh_event_remove_session(event.get(), ss);
  }
  close(efd);

  RunResult r;
  if (st.cancelled && !st.exit_status) {
    // The remote command is told to stop before the connection goes; a
    // server that ignores signal requests leaves it to SIGPIPE/SIGHUP.
    ssh_channel_request_send_signal(channel, "KILL");
    r = Ended(ctx);
  } else if (st.exit_status) {
    r.exit_code = *st.exit_status;
    r.completed = true;
    if (r.exit_code != 0) r.error = base::Error(ExitText(st, r.exit_code));
  } else if (!st.exit_signal.empty()) {
    r.exit_code = 128 + SignalNumber(st.exit_signal);
    r.error = base::Error(ExitText(st, r.exit_code));
  } else if (ctx.Done()) {
    r = Ended(ctx);
  } else {
    r.exit_code = kExitNotRun;
    r.error = base::Error(session_error ? "ssh: " + *session_error
                                        : "ssh: remote command exited without exit status or exit signal");
  }
  r.stdout_data = std::move(st.out).Finish();
  r.stderr_data = std::move(st.err).Finish();
  return r;
}

// Settings checked, login chosen, then dial, login and run `form`.
RunResult Run(const base::Context& ctx, const db::models::ShellConnection& conn, const std::string& host, int port,
              const std::string& user, const RemoteForm& form,
              const std::optional<std::map<std::string, std::string>>& env, const SSHLineOptions& options) {
  auto auth = ChooseAuth(conn);
  if (!auth) return std::move(auth.error());
  if (ctx.Done()) return Ended(ctx);
  if (options.before_dial) options.before_dial(host, port);

  // The dial cannot be interrupted; it is bounded by its own limit, and by
  // the context's deadline when that comes sooner.
  auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::min<base::Context::Clock::duration>(kDialTimeout, ctx.Remaining().value_or(kDialTimeout)));
  auto session = sshutil::Session::Dial({host, port, user, std::max(timeout, std::chrono::milliseconds(1000))});
  if (!session) return Failed(kExitNotRun, session.error());
  if (ctx.Done()) return Ended(ctx);
  auto login = auth->password ? session->AuthPassword(*auth->password) : session->AuthKey(*auth->key);
  if (!login) return Failed(kExitNotRun, login.error());
  if (ctx.Done()) return Ended(ctx);
  return Execute(ctx, *session, form, env, options.output);
}

}  // namespace

RunResult RunSSH(const base::Context& ctx, const db::models::ShellConnection* conn, const ShellCommand& cmd) {
  if (conn == nullptr || !conn->Host || !conn->SSHUsername) {
    return Failed(kExitBadConfig, base::Error("invalid ssh connection"));
  }
  std::string host(base::TrimSpace(*conn->Host));
  std::string user(base::TrimSpace(*conn->SSHUsername));
  if (host.empty() || user.empty()) return Failed(kExitBadConfig, base::Error("missing host or user"));
  int port = conn->Port && *conn->Port >= 1 && *conn->Port <= 65535 ? static_cast<int>(*conn->Port) : 22;

  Privilege priv{conn->Sudo.value_or(false), conn->RunAsUser, conn->SudoPassword};
  auto form = RemoteCommandForm(cmd, priv);
  if (!form) return Failed(kExitBadConfig, form.error());
  SSHLineOptions options;
  options.output = cmd.output;
  return Run(ctx, *conn, host, port, user, *form, cmd.env, options);
}

RunResult RunSSHLine(const base::Context& ctx, const db::models::ShellConnection& conn, const std::string& host,
                     int port, const std::string& user, const RemoteForm& form, const SSHLineOptions& options) {
  return Run(ctx, conn, host, port, user, form, std::nullopt, options);
}

}  // namespace orvalis::shellrun
