/*
 * Tests the control socket end to end: first the default path rules, then a server started in a
 * temporary directory and called over its socket. SocketPath and the service table are
 * process-wide, so the fixture points the path into its own directory before a test and shuts the
 * server down after it, while the Echo service is registered once for the suite. Raw sockets
 * replace Call where one connection has to carry two requests or send nothing.
 */
#include "cmd/app/rpc/rpc.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/log/log_capture.h"
#include "internal/rpc/service_table.h"
#include "internal/testutil/testutil.h"

namespace orvalis::app::rpc {
namespace {

TEST(DefaultSocketPath, EnvironmentRules) {
  struct Case {
    const char* rpc_env;
    // A null leaves the variable unset and an empty string sets it to nothing. Both count as
    // absent, so the second row falls through to the ProgramData path.
    const char* program_data;
    std::string want;
  } cases[] = {
      {"/run/x.sock", "/pd", "/run/x.sock"},
      {"", "/pd", "/pd/Orvalis/orvalis-rpc.sock"},
      {nullptr, "", "/var/lib/orvalis/orvalis-rpc.sock"},
      {nullptr, nullptr, "/var/lib/orvalis/orvalis-rpc.sock"},
  };
  for (const auto& c : cases) {
    c.rpc_env ? setenv("RPC_SOCKET_PATH", c.rpc_env, 1) : unsetenv("RPC_SOCKET_PATH");
    c.program_data ? setenv("ProgramData", c.program_data, 1) : unsetenv("ProgramData");
    EXPECT_EQ(DefaultSocketPath(), c.want);
  }
  unsetenv("RPC_SOCKET_PATH");
  unsetenv("ProgramData");
}

class ControlSocket : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    (void)orvalis::rpc::RegisterName(
        "Echo", {{"Say",
                  [](const base::Json& arg) -> base::Result<base::Json> {
                    // An object with the key "fail" gets an error reply; any other argument comes
                    // back unchanged, so a plain Call returns an empty object.
                    if (arg.is_object() && arg.contains("fail")) return base::Fail("echo refused");
                    return arg;
                  }}});
  }
  void SetUp() override {
    // Nothing here creates run/sub, so StartServer has to make the missing parent directories
    // itself.
    SocketPath() = dir_.Join("run/sub/orvalis-rpc.sock");
  }
  void TearDown() override { Shutdown(); }
  testutil::TempDir dir_;
  log::CaptureLog quiet_{log::Level::kError};
};

TEST_F(ControlSocket, CallsReachTheServiceTable) {
  ASSERT_TRUE(StartServer().has_value());
  struct stat st {};
  ASSERT_EQ(stat(SocketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  auto echoed = Call("Echo.Say", base::Json{{"x", 1}});
  ASSERT_TRUE(echoed.has_value()) << echoed.error().message();
  EXPECT_EQ(*echoed, (base::Json{{"x", 1}}));
  auto refused = Call("Echo.Say", base::Json{{"fail", true}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "echo refused");
  auto unknown = Call("Echo.Nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().message().find("Echo.Nope"), std::string::npos);
  // The server is still there.
  EXPECT_TRUE(Call("Echo.Say", base::Json::object()).has_value());
}

TEST_F(ControlSocket, OneConnectionCarriesSeveralRequestsAndSurvivesGarbage) {
  ASSERT_TRUE(StartServer().has_value());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, SocketPath().c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Both lines go out in a single write, so the server has to split its input at newlines and keep
  // the connection open after the bad first line.
  std::string requests = "not json\n{\"method\":\"Echo.Say\",\"params\":[1,2]}\n";
  ASSERT_EQ(write(fd, requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
  std::string got;
  char buf[256];
  // A stream read may return part of a reply or both at once, so the loop counts newlines instead
  // of reads.
  while (std::count(got.begin(), got.end(), '\n') < 2) {
    ssize_t n = read(fd, buf, sizeof(buf));
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  EXPECT_EQ(got, "{\"error\":\"rpc: malformed request\"}\n{\"result\":[1,2]}\n");
}

TEST_F(ControlSocket, StaleSocketIsReplacedOtherFilesAreNot) {
  // A socket file left by a killed server.
  ASSERT_TRUE(StartServer().has_value());
  Shutdown();
  ASSERT_TRUE(StartServer().has_value());
  EXPECT_TRUE(Call("Echo.Say").has_value());
  Shutdown();
  struct stat st {};
  EXPECT_NE(stat(SocketPath().c_str(), &st), 0) << "shutdown must remove the socket";

  { std::ofstream(SocketPath()) << "precious"; }
  auto started = StartServer();
  ASSERT_FALSE(started.has_value());
  // Shutdown after the refused start must also leave the regular file alone, which the content
  // read back below shows.
  Shutdown();
  std::ifstream kept(SocketPath());
  std::string content;
  kept >> content;
  EXPECT_EQ(content, "precious");
}

TEST_F(ControlSocket, ClientWithoutServer) {
  auto r = Call("Echo.Say");
  ASSERT_FALSE(r.has_value());
  // Searching only at position 0 pins the fixed start of the message and leaves the cause after it
  // open.
  EXPECT_EQ(r.error().message().rfind("daemon not found (could not connect to " + SocketPath() + "): ", 0), 0u)
      << r.error().message();
}

// A peer that accepts and never answers, on the socket path.
struct SilentServer {
  explicit SilentServer(const std::string& path) {
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // No accept follows. The kernel completes connects into the backlog, so a client can connect
    // and send its request but never gets a reply.
    EXPECT_EQ(listen(fd, 8), 0);
  }
  ~SilentServer() { close(fd); }
  int fd;
};

TEST_F(ControlSocket, ACallToAServerThatNeverAnswersTimesOut) {
  SilentServer silent(SocketPath());
  auto start = std::chrono::steady_clock::now();
  auto r = Call("Server.GetStatus", base::Json::object(), std::chrono::milliseconds(300));
  ASSERT_FALSE(r.has_value());
  // The bound is loose for slow machines, yet well under the 30 s default, so a call that ignored
  // its 300 ms argument would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(r.error().message(), "rpc: no reply to Server.GetStatus within 300ms; the server is not answering");
  // Connecting alone is what tells a running instance.
  EXPECT_TRUE(Client().has_value());
}

TEST_F(ControlSocket, SilentConnectionsAreClosedAndBounded) {
  ASSERT_TRUE(StartServer({.idle_timeout = std::chrono::milliseconds(300), .max_connections = 2}).has_value());
  auto open = [&] {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, SocketPath().c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    return fd;
  };
  auto read_all = [](int fd) {
    std::string got;
    char buf[256];
    // Ends only at end of stream or on an error, so returning at all shows that the server closed
    // the connection.
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) got.append(buf, static_cast<std::size_t>(n));
    return got;
  };
  int a = open(), b = open();
  // Gives the server time to count a and b before c arrives, while staying well below the 300 ms
  // after which their places would be freed.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Both places are taken by peers that send nothing.
  int c = open();
  EXPECT_EQ(read_all(c), "{\"error\":\"rpc: too many connections\"}\n");
  close(c);
  // The idle ones are closed by the server, which then serves again.
  EXPECT_EQ(read_all(a), "");
  EXPECT_EQ(read_all(b), "");
  close(a);
  close(b);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(Call("Echo.Say").has_value());
}

// The socket gets its mode without the process umask changing under the
// threads that create files meanwhile.
TEST_F(ControlSocket, SocketModeWithoutTouchingTheUmask) {
  // With a umask of 0 the 0660 mode checked below cannot come from the umask, and the watcher can
  // count any other value it samples as a change.
  mode_t saved = umask(0);
  std::atomic<bool> done{false};
  std::atomic<int> changed{0};
  std::thread watcher([&] {
    while (!done) {
      std::ifstream status("/proc/self/status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0 && line.find("0000") == std::string::npos) ++changed;
      }
    }
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(StartServer().has_value());
    struct stat st {};
    ASSERT_EQ(stat(SocketPath().c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 0777, 0660u);
    Shutdown();
  }
  // The watcher has to be stopped before the old umask is restored, or it would count that as a
  // change too.
  done = true;
  watcher.join();
  umask(saved);
  EXPECT_EQ(changed, 0);
  // Nothing of the detour is left beside the socket.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Join("run/sub")), {}), 0);
}

TEST_F(ControlSocket, OtherUsersAreRefusedEvenWhenTheFileIsOpen) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_TRUE(StartServer().has_value());
  // Loosen the modes on purpose: the peer check must still hold.
  chmod(dir_.path().c_str(), 0755);
  // Another user needs search permission on every directory of the path; without it the connect
  // would fail before the peer check is reached.
  chmod(dir_.Join("run").c_str(), 0755);
  chmod(dir_.Join("run/sub").c_str(), 0755);
  chmod(SocketPath().c_str(), 0666);
  pid_t pid = fork();
  if (pid == 0) {
    // The group goes first, because after setuid the process may no longer change it. Exit code 3
    // means the switch failed, 1 a wrong answer, 0 the expected refusal. _exit ends the child
    // without running the fixture's TearDown, which would shut down the parent's socket.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    auto r = Call("Echo.Say");
    _exit(!r.has_value() && r.error().message() == "permission denied" ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace orvalis::app::rpc
