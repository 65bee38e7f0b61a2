#pragma once
// For the tests of the running executable only: a child process whose output
// is read line by line, the log-record and sign-in helpers, a signed-in
// session's requests, and the fixture that gives every test its own control
// socket and listener ports and starts its server.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/testutil/testutil.h"
#include "restframe/testclient.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace std::chrono_literals;

// A child process whose standard output is read line by line and whose
// standard input can be written.
class Child {
 public:
  explicit Child(std::vector<std::string> args, std::string exe = ORVALIS_EXE) {
    int out[2];
    int in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(in[0], 0);
      std::vector<char*> argv;
      argv.push_back(exe.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      unsetenv("ORVALIS_DATA_DIR");
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    fd_ = out[0];
    in_ = in[1];
  }

  void Input(const std::string& text) {
    if (write(in_, text.data(), text.size()) < 0) throw std::runtime_error("write");
    close(in_);
    in_ = -1;
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
    if (in_ >= 0) close(in_);
  }

  // Reads lines until one contains `text` or the time is up.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (std::size_t i = checked_; i < lines_.size(); ++i) {
        if (lines_[i].find(text) != std::string::npos) {
          checked_ = i + 1;
          return true;
        }
      }
      checked_ = lines_.size();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms || !ReadSome(left)) return false;
    }
  }

  int Wait() {
    while (ReadSome(20s)) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The exit status, or -1 when the process still runs after `limit`
  // (it is then killed, so a hang fails the test instead of stalling it).
  int WaitExit(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (fd_ >= 0 && ReadSome(10ms)) {
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(20ms);
    }
  }

  // The reader goes away, as `orvalis run | head` does.
  void CloseOutput() {
    close(fd_);
    fd_ = -1;
  }

  void Signal(int sig) { kill(pid_, sig); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  bool ReadSome(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = read(fd_, buf, sizeof(buf));
    if (n <= 0) return false;
    partial_.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  int in_ = -1;
  bool exited_ = false;
  std::string partial_;
  std::vector<std::string> lines_;
  std::size_t checked_ = 0;
};

inline bool AnyLineHas(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// A log record with message `msg` and the attributes `attrs` (as written).
inline bool AnyRecord(const std::vector<std::string>& lines, const std::string& level, const std::string& msg,
               const std::string& attrs) {
  for (const auto& l : lines) {
    if (l.find("level=" + level + " msg=\"" + msg + "\" ") != std::string::npos && l.find(" " + attrs) != std::string::npos) {
      return true;
    }
  }
  return false;
}


// The texts occur in this order, each on a later line than the one before.
inline ::testing::AssertionResult InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& texts) {
  std::size_t at = 0;
  for (const auto& text : texts) {
    while (at < lines.size() && lines[at].find(text) == std::string::npos) ++at;
    if (at == lines.size()) return ::testing::AssertionFailure() << "\"" << text << "\" missing or out of order";
    ++at;
  }
  return ::testing::AssertionSuccess();
}

// The "name=value" of the session cookie a sign-in answer sets.
inline std::string SessionCookie(const orvalis::restframe::ClientResponse& res) {
  std::string cookie = res.Header("Set-Cookie");
  return cookie.substr(0, cookie.find(';'));
}

// The sign-in path of an admin login code as printed ("abcd efgh ijkl").
inline std::string AdminCodePath(const std::string& code) {
  return "/auth/settings/" + std::regex_replace(code, std::regex(" "), "%20");
}

// The first-run setup with the admin code the server printed (wait for its
// "This code is good for 10 minutes." first), then a password sign-in over
// plain HTTP; the session cookie, or empty after a reported failure.
inline std::string SignInFirstAdministrator(Child& server, std::uint16_t port, const std::string& http_port) {
  using orvalis::restframe::Fetch;
  std::smatch code;
  auto printed = std::find_if(server.lines().begin(), server.lines().end(), [&](const std::string& l) {
    return std::regex_match(l, code, std::regex("Admin login code: ([a-z0-9 ]+)"));
  });
  if (printed == server.lines().end()) {
    ADD_FAILURE() << "no admin code printed";
    return "";
  }
  auto setup = Fetch(port, false, {.target = AdminCodePath(code[1])});
  if (!setup || setup->status != 200) {
    ADD_FAILURE() << "admin code sign-in refused";
    return "";
  }
  auto initialized = Fetch(port, false,
                           {.method = "POST", .target = "/initialize", .headers = {{"Cookie", SessionCookie(*setup)}},
                            .body = R"({"name":"Administrator","email":"admin@example.com","password":"admin-password",)"
                                    R"("serverUrl":"http://127.0.0.1:)" + http_port + R"("})"});
  if (!initialized || initialized->status != 200) {
    ADD_FAILURE() << "setup refused: " << (initialized ? initialized->body : "no answer");
    return "";
  }
  auto login = Fetch(port, false,
                     {.method = "POST", .target = "/auth/login", .headers = {},
                      .body = R"({"email":"admin@example.com","password":"admin-password"})"});
  if (!login || login->status != 200) {
    ADD_FAILURE() << "sign-in refused: " << (login ? login->body : "no answer");
    return "";
  }
  return SessionCookie(*login);
}

// One request of a signed-in session over plain HTTP; `type`, when given,
// is its Content-Type (the server reads it only for uploads).
inline orvalis::restframe::ClientResponse Call(std::uint16_t port, const std::string& cookie, const std::string& method,
                                               const std::string& target, const std::string& body = "",
                                               const std::string& type = "") {
  std::vector<std::pair<std::string, std::string>> headers = {{"Cookie", cookie}};
  if (!type.empty()) headers.emplace_back("Content-Type", type);
  auto res =
      orvalis::restframe::Fetch(port, false, {.method = method, .target = target, .headers = headers, .body = body});
  EXPECT_TRUE(res) << method << " " << target;
  return res ? *res : orvalis::restframe::ClientResponse{};
}

// The body of an answer as JSON, or null when it is none.
inline orvalis::base::Json JsonOf(const orvalis::restframe::ClientResponse& res) {
  return orvalis::base::ParseJson(res.body).value_or(orvalis::base::Json());
}

// The requests of one signed-in user, over plain HTTP.
class Session {
 public:
  Session(std::uint16_t port, std::string cookie) : port_(port), cookie_(std::move(cookie)) {}

  orvalis::restframe::ClientResponse Call(const std::string& method, const std::string& target,
                                          const std::string& body = "", const std::string& type = "") const {
    return ::Call(port_, cookie_, method, target, body, type);
  }
  // A request that must be answered with 200; its body as JSON.
  orvalis::base::Json CallJson(const std::string& method, const std::string& target,
                               const std::string& body = "") const {
    auto res = Call(method, target, body);
    EXPECT_EQ(res.status, 200) << method << " " << target << ": " << res.body;
    return JsonOf(res);
  }
  // The "name=value" of the session cookie.
  const std::string& cookie() const { return cookie_; }

 private:
  std::uint16_t port_;
  std::string cookie_;
};

// Something that takes connections on the control socket and never answers.
struct SilentSocket {
  explicit SilentSocket(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(listen(fd, 8), 0);
  }
  ~SilentSocket() { close(fd); }
  int fd;
};

// A route's method and target.
using Route = std::pair<std::string, std::string>;

// Every test process gets its own control socket and listener ports, so
// tests can run side by side.
class Orvalis : public ::testing::Test {
 protected:
  void SetUp() override { setenv("RPC_SOCKET_PATH", dir_.Join("rpc/orvalis-rpc.sock").c_str(), 1); }
  void TearDown() override { unsetenv("RPC_SOCKET_PATH"); }
  // The arguments of a server start on `data`.
  std::vector<std::string> Run(const std::string& data) {
    return {"run", "-D", data, "--force-http-port", http_port_, "--force-https-port", https_port_, "--force-agent-port",
            agent_port_};
  }
  std::uint16_t HttpPort() const { return static_cast<std::uint16_t>(std::stoi(http_port_)); }

  // A server started on `data` from `exe`, once it runs and has printed the
  // first administrator's code; null after a reported failure.
  std::unique_ptr<Child> StartServer(const std::string& data, const std::string& exe = ORVALIS_EXE) {
    return StartServerWith(Run(data), exe);
  }
  // The same with a command line of its own.
  std::unique_ptr<Child> StartServerWith(const std::vector<std::string>& args, const std::string& exe = ORVALIS_EXE) {
    auto server = std::make_unique<Child>(args, exe);
    if (!server->WaitFor("msg=\"orvalis is running.\"")) {
      ADD_FAILURE() << "server did not come up";
      return nullptr;
    }
    if (!server->WaitFor("This code is good for 10 minutes.")) {
      ADD_FAILURE() << "no admin code printed";
      return nullptr;
    }
    return server;
  }

  // The first administrator of a server from StartServer, signed in with a
  // password; none after a reported failure.
  std::optional<Session> SignIn(Child& server) {
    std::string cookie = SignInFirstAdministrator(server, HttpPort(), http_port_);
    if (cookie.empty()) return std::nullopt;
    return Session(HttpPort(), std::move(cookie));
  }

  // Each route answers a caller without a session with 401 "Unauthenticated";
  // the failure names every route that did not.
  ::testing::AssertionResult RefusedWithoutSession(const std::vector<Route>& routes, const std::string& body = "{}") {
    std::string wrong;
    for (const auto& [method, target] : routes) {
      auto res = orvalis::restframe::Fetch(HttpPort(), false,
                                           {.method = method, .target = target, .headers = {}, .body = body});
      if (!res) {
        wrong += "\n" + method + " " + target + ": " + res.error().message();
      } else if (res->status != 401 || res->body.find("\"code\":\"Unauthenticated\"") == std::string::npos) {
        wrong += "\n" + method + " " + target + ": " + std::to_string(res->status) + " " + res->body;
      }
    }
    if (wrong.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not refused with 401 \"Unauthenticated\":" << wrong;
  }

  orvalis::testutil::TempDir dir_;
  std::string http_port_ = std::to_string(orvalis::testutil::FreePort());
  std::string https_port_ = std::to_string(orvalis::testutil::FreePort());
  std::string agent_port_ = std::to_string(orvalis::testutil::FreePort());
};
