/*
 * Checks Restart in two ways. One test forks a child that really restarts into a helper program,
 * which records what it inherited for the parent to read. The others install a Recorder, whose
 * spawner and exit function only take notes, so Restart returns and the order of the hooks can be
 * compared. Hooks and options are global to the process, so a Recorder must clear them when it
 * goes.
 */
#include "internal/updater/restart.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/updater/test_fixture.h"

namespace orvalis::updater {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Enough to pass the check in Restart; the recording spawner never runs it.
void WriteExecutable(const std::string& path) {
  WriteFile(path, "#!/bin/sh\n");
  ::chmod(path.c_str(), 0755);
}

// Returns what follows prefix on the lines that begin with it, in order: "fd=0\ncwd=/\nfd=1\n"
// with "fd=" gives "0" and "1".
std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    // Without a final newline end is npos, and substr cuts the oversized count at the end of the
    // text.
    std::string line = text.substr(at, end - at);
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

TEST(Restart, TheNewProcessGetsTheArgumentsEnvironmentAndDirectoryButNothingElse) {
  testutil::TempDir dir;
  const std::string record = dir.Join("record");
  const std::string hooks = dir.Join("hooks");
  // A successful Restart ends its process, so it has to run in a child.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // What a server holds when it restarts: a descriptor without
    // close-on-exec, stop signals blocked for its signal thread.
    (void)::open("/dev/null", O_RDONLY);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The child's own exit codes are all nonzero, since 0 is what Restart itself exits with after
    // starting the new process.
    if (chdir(dir.path().c_str()) != 0) _exit(10);
    setenv("ORVALIS_RECORD_FILE", record.c_str(), 1);
    setenv("RESTART_MARK", "kept", 1);
    // The hooks run in the child, whose memory the parent cannot see, so they append to a file,
    // which also keeps their order.
    auto note = [hooks](const char* what) {
      return [hooks, what] {
        std::ofstream(hooks, std::ios::app) << what << "\n";
      };
    };
    // The null service hook sends Restart down the path that spawns a process.
    SetRestartHooks({note("pre-restart"), note("close control socket"), note("restore"), nullptr});
    auto restarted = Restart(ORVALIS_UPDATER_HELPER);
    _exit(restarted ? 11 : 12);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);  // ended at once after starting the new process
  // The new process is not a child of this one, so waitpid cannot wait for it; its record is
  // polled for up to 200 times 50 ms, which is 10 s.
  for (int i = 0; i < 200 && !std::filesystem::exists(record); ++i) std::this_thread::sleep_for(50ms);
  std::string text = ReadFile(record);
  ASSERT_FALSE(text.empty());

  // The forked child has the same command line as this test, so the test's own arguments are the
  // expected ones.
  std::string own = ReadFile("/proc/self/cmdline");
  std::vector<std::string> args;
  for (std::size_t at = 0; at < own.size();) {
    auto end = own.find('\0', at);
    args.push_back(own.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_EQ(Lines(text, "arg="), args);
  auto env = Lines(text, "env=");
  EXPECT_NE(std::find(env.begin(), env.end(), "RESTART_MARK=kept"), env.end());
  // Made canonical because the temp folder's path may lead through a symbolic link, while a
  // process sees its working directory resolved.
  EXPECT_EQ(Lines(text, "cwd="), std::vector<std::string>{std::filesystem::canonical(dir.path()).string()});
  // The child's extra /dev/null descriptor must be missing here.
  EXPECT_EQ(Lines(text, "fd="), (std::vector<std::string>{"0", "1", "2"}));
  // Sixteen hex digits hold 64 signals, one bit each; SIGTERM and SIGINT were blocked in the child
  // and must not be here.
  EXPECT_EQ(Lines(text, "sigblk="), std::vector<std::string>{"0000000000000000"});
  // No "restore", as the start succeeded.
  EXPECT_EQ(ReadFile(hooks), "pre-restart\nclose control socket\n");
}

// Restart with a recording spawner: which path it starts, which hooks run.
struct Recorder {
  std::vector<std::string> calls;
  std::string spawned;
  bool spawn_fails = false;
  bool exited = false;

  // The functions installed here hold this, so the Recorder must stay in place and alive while
  // they are set.
  void Install(std::string running) {
    SetRestartOptionsForTesting(RestartOptions{
        [running]() -> base::Result<std::string> { return running; },
        [this](const Spawn& s) -> base::Status {
          spawned = s.path;
          if (spawn_fails) return base::Fail("exec format error");
          return base::Ok();
        },
        [this] { exited = true; }});
    SetRestartHooks({[this] { calls.push_back("pre"); }, [this] { calls.push_back("close"); },
                     [this] { calls.push_back("restore"); }, nullptr});
  }
  ~Recorder() {
    SetRestartOptionsForTesting({});
    // The empty function is deliberate: given a null one, SetRestartHooks would keep the previous
    // pre-restart hook, which points into this object.
    SetRestartHooks({[] {}, nullptr, nullptr, nullptr});
  }
};

TEST(Restart, ARunningBackupRestartsFromThePlainPathWhenItExists) {
  struct Case {
    std::string running;
    std::vector<std::string> files;
    std::string given;
    std::string spawned;
  };
  // Only an empty given path leads to the search for the plain name, which the second case lacks.
  // In the last case the given path is used as it stands, whatever is running.
  const Case cases[] = {
      {"orvalis.old", {"orvalis.old", "orvalis"}, "", "orvalis"},
      {"orvalis.old", {"orvalis.old"}, "", "orvalis.old"},
      {"orvalis", {"orvalis"}, "", "orvalis"},
      {"orvalis-0.0.38.old", {"orvalis-0.0.38.old", "orvalis-0.0.39"}, "orvalis-0.0.39", "orvalis-0.0.39"},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    for (const auto& f : c.files) WriteExecutable(dir.Join(f));
    Recorder r;
    r.Install(dir.Join(c.running));
    // Returns at all only because the recorded exit does not end the process.
    ASSERT_TRUE(Restart(c.given.empty() ? "" : dir.Join(c.given)).has_value());
    EXPECT_EQ(r.spawned, dir.Join(c.spawned)) << c.running;
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"pre", "close"}));
  }
}

TEST(Restart, AFailedStartBringsTheListenersBack) {
  testutil::TempDir dir;
  WriteExecutable(dir.Join("orvalis"));
  Recorder r;
  r.Install(dir.Join("orvalis"));
  r.spawn_fails = true;
  auto restarted = Restart("");
  ASSERT_FALSE(restarted.has_value());
  EXPECT_EQ(restarted.error().message(), "restart: exec format error");
  EXPECT_EQ(r.calls, (std::vector<std::string>{"pre", "close", "restore"}));
  EXPECT_FALSE(r.exited);

  // An executable that is missing or cannot run stops nothing.
  for (std::string path : {dir.Join("missing"), dir.path()}) {
    // Takes over the global hooks from r, so calls land in q. The second path is the directory
    // itself, which exists and can be searched, so it is the regular-file check that refuses it.
    Recorder q;
    q.Install(dir.Join("orvalis"));
    auto refused = Restart(path);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message().substr(0, 9), "restart: ");
    EXPECT_TRUE(q.calls.empty());
    EXPECT_TRUE(q.spawned.empty());
  }
  // WriteFile sets no execute permission, so this file fails at the access check.
  WriteFile(dir.Join("not-executable"), "x");
  Recorder q;
  q.Install(dir.Join("orvalis"));
  EXPECT_FALSE(Restart(dir.Join("not-executable")).has_value());
  EXPECT_TRUE(q.calls.empty());
}

TEST(Restart, UnderAServiceManagerTheManagerRestarts) {
  for (bool accepted : {true, false}) {
    Recorder r;
    // A path that does not exist shows that the executable is not checked when a service hook is
    // set.
    r.Install("/nonexistent/orvalis");
    SetRestartHooks({[&] { r.calls.push_back("pre"); }, [&] { r.calls.push_back("close"); },
                     [&] { r.calls.push_back("restore"); },
                     [&]() -> base::Status {
                       r.calls.push_back("service");
                       if (accepted) return base::Ok();
                       return base::Fail("systemctl failed");
                     }});
    EXPECT_EQ(Restart("").has_value(), accepted);
    // "close" is absent in both cases: the control socket stays open on this path.
    std::vector<std::string> expected = {"pre", "service"};
    if (!accepted) expected.push_back("restore");
    EXPECT_EQ(r.calls, expected);
    EXPECT_TRUE(r.spawned.empty());
  }
}

TEST(RestartPathForVersion, NamesTheInstalledFileOnlyWhenItExists) {
  testutil::TempDir dir;
  WriteExecutable(dir.Join("orvalis-0.0.38.old"));
  Recorder r;
  // Only the backup exists, yet its name without ".old" is enough to derive the name of the 0.0.39
  // file.
  r.Install(dir.Join("orvalis-0.0.38.old"));
  EXPECT_EQ(RestartPathForVersion("0.0.38", "0.0.39"), "");
  WriteExecutable(dir.Join("orvalis-0.0.39"));
  // The same call as before now succeeds, the file on disk being the only difference.
  EXPECT_EQ(RestartPathForVersion("0.0.38", "0.0.39"), dir.Join("orvalis-0.0.39"));
  EXPECT_EQ(RestartPathForVersion("0.0.38", "../x"), "");
  EXPECT_EQ(RestartPathForVersion("0.0.38", ""), "");
}

}  // namespace
}  // namespace orvalis::updater
