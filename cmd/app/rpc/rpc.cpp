/*
 * Carries JSON requests over a Unix stream socket, one line per request and one per reply, and
 * holds both the server and the client side. StartServer binds the socket and starts a detached
 * accept thread, which gives each admitted connection its own thread; there the peer is checked
 * before a request is read. Call opens a connection for a single exchange. Both sides share the
 * line reader, the write loop and the socket path, and Shutdown ends accepting but does not wait
 * for connections being served.
 */
#include "cmd/app/rpc/rpc.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "internal/base/duration.h"
#include "internal/log/log.h"
#include "internal/rpc/service_table.h"

namespace orvalis::app::rpc {

namespace {

// A request or reply line longer than this is refused, so a client cannot
// make the server buffer without end.
constexpr std::size_t kMaxLine = 4 << 20;

// Guards listener_fd, which is -1 while no listener is registered.
std::mutex listener_mu;
int listener_fd = -1;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

base::Status MakeDirs(const std::string& dir) {
  std::error_code ec;
  // Ends the recursion: for the relative path "a/b" the parents are "a" and then the empty string,
  // which counts as present.
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return base::Ok();
  auto parent = std::filesystem::path(dir).parent_path().string();
  if (parent != dir) {
    if (auto made = MakeDirs(parent); !made) return made;
  }
  // EEXIST is accepted because another process may create the directory between the test above and
  // this call.
  if (mkdir(dir.c_str(), 0770) != 0 && errno != EEXIST) return base::Fail(base::SysError("mkdir", dir, errno));
  return base::Ok();
}

// Removes what is at `path` only when it is a socket.
base::Status RemoveStaleSocket(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return base::Ok();
  if (!S_ISSOCK(st.st_mode)) {
    return base::Fail(path + " exists and is not a socket; refusing to replace it");
  }
  unlink(path.c_str());
  return base::Ok();
}

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  // The array must keep a terminating zero, which the memset has supplied. With Linux's 108 bytes,
  // a path of 107 characters fits and one of 108 is refused.
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  return true;
}

bool WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the process. A send may also take only part of the data, hence the loop.
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one line (without its line feed); nullopt at end of stream, on an
// error, when the line is too long or when nothing completes it in time.
class LineReader {
 public:
  LineReader(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}
  std::optional<std::string> Next() {
    // The deadline is set once per call, so a peer that sends a byte now and then cannot extend
    // it.
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    timed_out_ = false;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        // Bytes after the line feed stay for the next call: "a\nb\n" received at once gives "a",
        // then "b" without another recv.
        buf_.erase(0, nl + 1);
        return line;
      }
      // Reached only when the buffer holds no complete line, so the limit of 4,194,304 bytes
      // applies to unfinished input. As it is tested between reads, the buffer can pass it by at
      // most one chunk.
      if (buf_.size() > kMaxLine) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out_ = true;
        return std::nullopt;
      }
      pollfd p{fd_, POLLIN, 0};
      // Long waits are cut into slices of at most a minute, which also keeps the value within an
      // int. A timeout of 150 seconds polls for 60, 60 and 30.
      int ready = poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return std::nullopt;
      // A slice that ends without data is not yet a timeout; the test at the top of the loop
      // decides that.
      if (ready == 0) continue;
      char chunk[8192];
      ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  bool timed_out() const { return timed_out_; }

 private:
  int fd_;
  std::chrono::milliseconds timeout_;
  std::string buf_;
  bool timed_out_ = false;
};

// Supplementary groups of a local process, from /proc.
bool ProcessInGroup(pid_t pid, gid_t gid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line has the form "Groups:", a tab and then numbers; seven characters are cut and the
    // stream skips the tab. If the process is gone, the file does not open and the answer is
    // false.
    if (line.rfind("Groups:", 0) != 0) continue;
    std::istringstream groups(line.substr(7));
    long g = 0;
    while (groups >> g) {
      if (static_cast<gid_t>(g) == gid) return true;
    }
  }
  return false;
}

// The socket's 0660 mode admits root, its owner and its group; the same
// rule is checked on the peer itself, so a looser directory or file mode
// does not open the server to other local users.
bool PeerAllowed(int fd, const std::string& path) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  // The kernel supplies these credentials, so they do not depend on anything the peer sends. If
  // they cannot be read, the peer is refused.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  if (cred.uid == 0 || cred.uid == geteuid()) return true;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  // The credentials hold only one group id; membership through a supplementary group has to be
  // looked up.
  return cred.gid == st.st_gid || ProcessInGroup(cred.pid, st.st_gid);
}

std::atomic<std::size_t> open_connections{0};

// Owns the descriptor and one unit of open_connections, and must give back both on each way out.
// Exceptions are caught here because one leaving a detached thread would end the whole process.
void Serve(int fd, std::string path, ServerLimits limits) {
  log::Logger logger = log::Logger().With({{"component", "rpc"}});
  try {
    if (!PeerAllowed(fd, path)) {
      WriteAll(fd, base::DumpJson(base::Json{{"error", "permission denied"}}) + "\n");
      close(fd);
      // This branch returns early and so skips the release at the end; it has to do the same two
      // steps itself.
      --open_connections;
      return;
    }
    LineReader reader(fd, limits.idle_timeout);
    // Requests on one connection are answered in order, one at a time. The loop ends when the peer
    // closes, stays idle too long or sends an overlong line.
    while (auto line = reader.Next()) {
      base::Json reply;
      auto request = base::ParseJson(*line);
      // The order of the tests matters: the key may be looked up only in an object that contains
      // it. A malformed request gets an error reply and the connection stays open.
      if (!request || !request->is_object() || !request->contains("method") || !(*request)["method"].is_string()) {
        reply = {{"error", "rpc: malformed request"}};
      } else {
        // A request without "params" is called with an empty object.
        base::Json params = request->value("params", base::Json::object());
        auto result = orvalis::rpc::Services().Call((*request)["method"].get<std::string>(), params);
        reply = result ? base::Json{{"result", *result}} : base::Json{{"error", result.error().message()}};
      }
      if (!WriteAll(fd, base::DumpJson(reply) + "\n")) break;
    }
  } catch (...) {
    log::LogUnexpected(logger, "rpc connection");
  }
  close(fd);
  --open_connections;
}

void AcceptLoop(int fd, std::string path, ServerLimits limits) {
  for (;;) {
    int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // EINVAL is what a blocked accept reports after Shutdown has shut the socket down, EBADF
      // what a later call reports once it is closed.
      if (errno == EBADF || errno == EINVAL) return;  // the listener was closed
      log::Error("rpc accept", {{"error", base::SysError("accept", path, errno)}});
      // Errors such as running out of descriptors persist for a while; without the pause this loop
      // would spin and flood the log.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // fetch_add returns the count before the addition. With a limit of 2, the connections that see
    // 0 and 1 are admitted; one that sees 2 is refused and takes its own count back.
    if (open_connections.fetch_add(1) >= limits.max_connections) {
      --open_connections;
      WriteAll(conn, base::DumpJson(base::Json{{"error", "rpc: too many connections"}}) + "\n");
      close(conn);
      continue;
    }
    // From here the new thread is responsible for the descriptor and the count.
    std::thread(Serve, conn, path, limits).detach();
  }
}

}  // namespace

std::string DefaultSocketPath() {
  // A variable that is set but empty counts as unset and falls through to the next choice.
  if (auto env = Env("RPC_SOCKET_PATH"); !env.empty()) return env;
  if (auto program_data = Env("ProgramData"); !program_data.empty()) {
    return program_data + "/Orvalis/" + kSocketFileName;
  }
  return std::string("/var/lib/orvalis/") + kSocketFileName;
}

std::string& SocketPath() {
  // The default is worked out on the first call; later changes of the environment have no effect,
  // while assigning through the returned reference does. The string is never freed, so it stays
  // usable during process exit.
  static auto* path = new std::string(DefaultSocketPath());
  return *path;
}

namespace {

// Binds `fd` at `path` with mode 0660 without touching the process umask
// (other threads create files meanwhile): the socket is made in a private
// directory beside it, given its mode there and renamed into place.
base::Status BindSocket(int fd, const std::string& path) {
  // The directory lies beside the target because rename works only within one file system.
  std::string dir_template = std::filesystem::path(path).parent_path().string() + "/.rpc-XXXXXX";
  sockaddr_un addr{};
  // The length can be tested before mkdtemp, which replaces the X characters without changing
  // their number. The detour adds 14 characters to the parent directory, so with room for 107 the
  // parent may have at most 93.
  if (!FillAddress(dir_template + "/s", addr)) {
    // No room for the detour: bind in place (the peer check still guards).
    if (!FillAddress(path, addr)) return base::Fail("socket path too long: " + path);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      return base::Fail(base::SysError("listen unix", path, errno));
    }
    (void)chmod(path.c_str(), 0660);
    return base::Ok();
  }
  if (mkdtemp(dir_template.data()) == nullptr) return base::Fail(base::SysError("mkdtemp", dir_template, errno));
  // Built only now, since mkdtemp has just written the real name into dir_template.
  const std::string temp = dir_template + "/s";
  (void)FillAddress(temp, addr);
  base::Status out;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // The mode is set before the rename, so the socket never appears at its public path with
    // another mode.
    out = base::Fail(base::SysError("listen unix", path, errno));
  } else if (chmod(temp.c_str(), 0660) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
    out = base::Fail(base::SysError("listen unix", path, errno));
    unlink(temp.c_str());
  }
  // rmdir removes only an empty directory: the socket has by now been moved away, unlinked or
  // never created.
  rmdir(dir_template.c_str());
  return out;
}

}  // namespace

Connection::~Connection() {
  if (fd_ >= 0) close(fd_);
}

base::Status StartServer(ServerLimits limits) {
  const std::string path = SocketPath();
  // Comes before the bind because binding in place fails on an existing name, and the rename in
  // BindSocket would silently replace an ordinary file, which this step refuses to do.
  if (auto removed = RemoveStaleSocket(path); !removed) return base::Fail(Wrap(removed.error(), "listen"));
  if (auto made = MakeDirs(std::filesystem::path(path).parent_path().string()); !made) {
    return base::Fail(Wrap(made.error(), "create socket dir"));
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(Wrap(base::SysError("socket", path, errno), "listen"));
  if (auto bound = BindSocket(fd, path); !bound) {
    close(fd);
    return base::Fail(Wrap(bound.error(), "listen"));
  }
  if (listen(fd, 64) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    close(fd);
    return base::Fail(Wrap(base::SysError("listen unix", path, err), "listen"));
  }
  log::Info("RPC server listening", {{"path", path}});
  {
    // Publishes the descriptor for Shutdown, which closes it; the accept thread works on its own
    // copy of the number.
    std::lock_guard lock(listener_mu);
    listener_fd = fd;
  }
  std::thread(AcceptLoop, fd, path, limits).detach();
  return base::Ok();
}

void Shutdown() {
  {
    std::lock_guard lock(listener_mu);
    if (listener_fd >= 0) {
      // shutdown wakes the blocked accept; close then releases the descriptor.
      ::shutdown(listener_fd, SHUT_RDWR);
      close(listener_fd);
      listener_fd = -1;
    }
  }
  (void)RemoveStaleSocket(SocketPath());
}

// Each failure is reported as "daemon not found" with the path tried, and keeps the original error
// as its cause.
base::Result<Connection> Client() {
  const std::string path = SocketPath();
  auto not_found = [&](const base::Error& cause) {
    return base::Fail(base::Error("daemon not found (could not connect to " + path + "): " + cause.message(), cause));
  };
  sockaddr_un addr{};
  if (!FillAddress(path, addr)) return not_found(base::Error("socket path too long"));
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return not_found(base::SysError("dial unix", path, errno));
  // Takes ownership at once, so the error return below closes the descriptor too.
  Connection conn(fd);
  // A server whose backlog is full must not hold the connect forever.
  timeval limit{static_cast<time_t>(kCallTimeout.count() / 1000), 0};
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return not_found(base::SysError("dial unix", path, errno));
  }
  return conn;
}

// Sends one request on a new connection, which closes on return. The timeout covers the wait for
// the reply line, not connecting or sending.
base::Result<base::Json> Call(const std::string& serviceMethod, const base::Json& argument,
                              std::chrono::milliseconds timeout) {
  auto conn = Client();
  if (!conn) return base::Fail(conn.error());
  base::Json request = {{"method", serviceMethod}, {"params", argument}};
  if (!WriteAll(conn->fd(), base::DumpJson(request) + "\n")) return base::Fail("rpc: connection closed before the reply");
  LineReader reader(conn->fd(), timeout);
  auto line = reader.Next();
  if (!line) {
    // Tells a server that accepted but stays silent from one that closed the connection; the
    // reader returns nothing in both cases.
    if (reader.timed_out()) {
      return base::Fail(fmt::format("rpc: no reply to {} within {}; the server is not answering", serviceMethod,
                                    base::FormatDuration(std::chrono::duration_cast<base::Duration>(timeout))));
    }
    return base::Fail("rpc: connection closed before the reply");
  }
  auto reply = base::ParseJson(*line);
  if (!reply || !reply->is_object()) return base::Fail("rpc: malformed reply");
  // A text under "error" becomes the call's error, whether it came from the service or from the
  // connection checks in Serve and AcceptLoop.
  if (reply->contains("error") && (*reply)["error"].is_string()) return base::Fail((*reply)["error"].get<std::string>());
  // A reply with neither key counts as success with an empty object.
  return reply->value("result", base::Json::object());
}

}  // namespace orvalis::app::rpc
