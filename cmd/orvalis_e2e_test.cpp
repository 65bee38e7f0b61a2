// Runs the built orvalis executable as a user would and checks what it
// prints, what it leaves in the data directory and how it stops.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/db/sqlite.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace std::chrono_literals;

// A child process whose standard output is read line by line.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      std::vector<char*> argv;
      std::string exe = ORVALIS_EXE;
      argv.push_back(exe.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      unsetenv("ORVALIS_DATA_DIR");
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    fd_ = out[0];
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(fd_);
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
  bool exited_ = false;
  std::string partial_;
  std::vector<std::string> lines_;
  std::size_t checked_ = 0;
};

bool AnyLineHas(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(Orvalis, VersionAndUsage) {
  Child version({"version"});
  EXPECT_EQ(version.Wait(), 0);
  ASSERT_FALSE(version.lines().empty());
  EXPECT_EQ(version.lines().back(), ORVALIS_VERSION);

  Child usage({"no-such-command"});
  EXPECT_EQ(usage.Wait(), 80);
}

TEST(Orvalis, RunCreatesReconcilesAndStopsOnSignal) {
  orvalis::testutil::TempDir dir;
  std::string data = dir.Join("data");
  {
    Child server({"run", "-D", data});
    ASSERT_TRUE(server.WaitFor("msg=\"orvalis is running.\"")) << "server did not come up";
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
    const auto& lines = server.lines();
    std::regex shape(R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d level=(DEBUG|INFO|WARN|ERROR) )"
                     R"(msg=("[^"]*"|\S+) pid=\d+ user=\S+ app=orvalis version=\S+( .*)?$)");
    for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, shape)) << line;
    EXPECT_TRUE(AnyLineHas(lines, "msg=\"Created SQLite database from embedded schema\" "));
    EXPECT_TRUE(AnyLineHas(lines, "msg=\"Shutdown signal received\" ")) << "no signal line";
    EXPECT_TRUE(AnyLineHas(lines, "signal=terminated"));
    EXPECT_TRUE(AnyLineHas(lines, "msg=\"Shutdown initiated\""));
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("msg=\"orvalis is shut down.\""), std::string::npos) << lines.back();
    EXPECT_FALSE(AnyLineHas(lines, "Creating missing schema item"));
  }
  {
    // The journal mode persists in the file header (bytes 18 and 19: 2 = WAL).
    std::ifstream in(data + "/orvalis.db", std::ios::binary);
    char header[20] = {};
    in.read(header, sizeof(header));
    EXPECT_EQ(header[18], 2);
    EXPECT_EQ(header[19], 2);
  }
  {
    // A second start reconciles without changes and stops on an interrupt.
    Child server({"-D", data, "run"});
    ASSERT_TRUE(server.WaitFor("msg=\"orvalis is running.\""));
    server.Signal(SIGINT);
    EXPECT_EQ(server.Wait(), 0);
    EXPECT_TRUE(AnyLineHas(server.lines(), "signal=interrupt"));
    EXPECT_FALSE(AnyLineHas(server.lines(), "Schema mismatch detected"));
    EXPECT_FALSE(AnyLineHas(server.lines(), "Created SQLite database"));
  }
  auto pool = orvalis::db::Pool::Open(data + "/orvalis.db");
  auto tables = pool->Query("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  ASSERT_TRUE(tables.has_value());
  EXPECT_EQ(tables->rows[0][0].AsInt(), 26);
}

TEST(Orvalis, StoreThatIsNotADatabaseStopsStartUp) {
  orvalis::testutil::TempDir dir;
  {
    std::ofstream garbage(dir.Join("orvalis.db"), std::ios::binary);
    garbage << std::string(8192, 'x');
  }
  Child server({"run", "-D", dir.path()});
  EXPECT_EQ(server.Wait(), 1);
  EXPECT_TRUE(AnyLineHas(server.lines(), "level=ERROR msg=\"Unable to ping database: \" "
                                         "pid="));
  EXPECT_TRUE(AnyLineHas(server.lines(), "error=\"file is not a database\""));
  EXPECT_FALSE(AnyLineHas(server.lines(), "orvalis is running."));
}

}  // namespace
