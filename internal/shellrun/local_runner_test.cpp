/*
 * Runs real processes through RunLocal and RunProcess and checks exit codes, error texts, captured
 * output and what is left behind afterwards. Most cases let a small shell command report on its
 * own surroundings, such as its arguments, environment, descriptors or user, and compare what it
 * prints. The timing tests end the context from a deadline or another thread while a long sleep is
 * running. The sudo tests skip themselves unless run as root with sudo installed, and the last
 * also asks for a test account.
 */
#include "internal/shellrun/local_runner.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace orvalis::shellrun {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

ShellCommand Cmd(std::string command, std::optional<Env> env = std::nullopt) {
  ShellCommand c;
  c.command = std::move(command);
  c.env = std::move(env);
  return c;
}

ShellCommand Script(std::string text, std::optional<Env> env = std::nullopt) {
  ShellCommand c;
  c.run_mode = "script";
  c.script_text = std::move(text);
  c.env = std::move(env);
  return c;
}

RunResult RunHere(const ShellCommand& cmd, const Privilege& priv = {}) {
  return RunLocal(base::Context::Background(), cmd, priv);
}

std::string ErrorText(const RunResult& r) { return r.error ? r.error->message() : ""; }

using testutil::ProcessesWith;

// Gives a number from 100000 to 899999 plus ".5". Even the shortest is over 27 hours, so a sleep
// that escaped the kill would still be there to count, and the random part keeps other runs'
// sleeps out of it.
std::string UniqueSleep() {
  std::random_device rd;
  return std::to_string(100000 + rd() % 800000) + ".5";
}

bool RunningAsRoot() { return geteuid() == 0 && access("/usr/bin/sudo", X_OK) == 0; }

TEST(RunLocal, ExitCodesAndOutputs) {
  struct Case {
    const char* name;
    ShellCommand cmd;
    int code;
    bool completed;
    std::string error, out, err;
  };
  // The shell path itself is wrong here, so the spawn fails. A missing command inside a working
  // shell would instead be a completed run with a non-zero code.
  ShellCommand missing_shell = Cmd("true");
  missing_shell.shell_path = "/nonexistent/sh";
  const Case cases[] = {
      {"success", Cmd("echo out; echo err >&2"), 0, true, "", "out\n", "err\n"},
      {"non-zero exit of a completed process", Cmd("echo partial; exit 3"), 3, true, "exit status 3", "partial\n", ""},
      {"no command", ShellCommand{}, 0, true, "", "", ""},
      {"killed by a signal", Cmd("kill -9 $$"), -1, false, "signal: killed", "", ""},
      {"shell cannot start", missing_shell, -1, false, "start /nonexistent/sh: no such file or directory", "", ""},
      {"Script with a capital S runs the command", [] {
         ShellCommand c = Cmd("echo command");
         c.run_mode = "Script";
         c.script_text = "echo script";
         return c;
       }(), 0, true, "", "command\n", ""},
      {"no input besides the sudo password", Cmd("cat; echo end"), 0, true, "", "end\n", ""},
  };
  for (const auto& c : cases) {
    auto r = RunHere(c.cmd);
    EXPECT_EQ(r.exit_code, c.code) << c.name;
    EXPECT_EQ(r.completed, c.completed) << c.name;
    EXPECT_EQ(ErrorText(r), c.error) << c.name;
    EXPECT_EQ(r.stdout_data.bytes, c.out) << c.name;
    EXPECT_EQ(r.stderr_data.bytes, c.err) << c.name;
    // A non-zero exit is still a completed run: exit 3 gives completed and no runner failure,
    // while a signal or a failed start gives the reverse.
    EXPECT_EQ(r.RunnerFailed(), !c.completed) << c.name;
  }
}

TEST(RunLocal, ScriptModeRunsATemporaryFileAndRemovesIt) {
  // For a script file $0 is its path, so the first output line tells where the file was. The
  // quotes in GREETING check that the export line in the file keeps them intact.
  auto r = RunHere(Script("echo \"$0\"\necho \"$GREETING\"\nexit 4\n", Env{{"GREETING", "it's 'quoted'"}}));
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_TRUE(r.completed);
  auto nl = r.stdout_data.bytes.find('\n');
  ASSERT_NE(nl, std::string::npos);
  std::string path = r.stdout_data.bytes.substr(0, nl);
  std::string name = std::filesystem::path(path).filename().string();
  EXPECT_TRUE(name.starts_with("ovsh-") && name.ends_with(".sh")) << path;
  EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::temp_directory_path());
  // The file must be gone by the time RunLocal returns, also after a non-zero exit.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(r.stdout_data.bytes.substr(nl + 1), "it's 'quoted'\n");
}

// The process part on its own: the argument list goes as given (a bare
// name found on the program search path), standard input is empty and the
// two streams can share one pipe in the order written.
TEST(RunProcess, ArgumentsStreamsAndStartFailures) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    bool merge;
    int exit_code;
    std::string out, err, error;
  };
  // With sh -c, the first argument after the text becomes $0. That is why "arg0" is missing from
  // the "$@" output, and "$HOME" arriving unexpanded shows that no extra shell handled the
  // arguments.
  const std::vector<Case> cases{
      {"merged in order", {"sh", "-c", "echo one; echo two >&2; echo three", "x"}, true, 0, "one\ntwo\nthree\n", "", ""},
      {"apart", {"sh", "-c", "echo one; echo two >&2; exit 3"}, false, 3, "one\n", "two\n", "exit status 3"},
      {"arguments untouched", {"/bin/sh", "-c", "printf '%s|' \"$@\"", "arg0", "a b", "$HOME", "-n"}, true, 0,
       "a b|$HOME|-n|", "", ""},
      {"empty standard input", {"cat"}, true, 0, "", "", ""},
      {"missing program", {"/no/such/bash", "-n", "x"}, true, -1, "", "",
       "start /no/such/bash: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options;
    options.merge_output = c.merge;
    auto r = RunProcess(base::Context::Background(), c.argv, options);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.stdout_data.bytes, c.out);
    EXPECT_EQ(r.stderr_data.bytes, c.err);
    EXPECT_EQ(ErrorText(r), c.error);
  }
}

// A socket the server holds without close-on-exec (as its connections are)
// must not reach a step: a step's process holding a client's socket keeps
// that connection open, so the server never sees the client go away.
TEST(RunProcess, ChildGetsOnlyTheThreeStreams) {
  int held = socket(AF_INET, SOCK_STREAM, 0);
  // A number below 3 would be replaced by the child's own streams, and the test would then prove
  // nothing.
  ASSERT_GE(held, 3);
  auto r = RunProcess(base::Context::Background(), {"sh", "-c", "ls /proc/self/fd"}, {});
  close(held);
  // The listing's own descriptor of the folder shows up as well.
  EXPECT_EQ(r.stdout_data.bytes, "0\n1\n2\n3\n");
  EXPECT_EQ(ErrorText(r), "");
}

TEST(RunLocal, VariablesReachTheChildThroughItsEnvironmentOnly) {
  // One variable must be withheld from the child and the other replaced by the step's value, so
  // both are set in the server's environment first.
  setenv("ORVALIS_MASTER_KEY", "server-master-key", 1);
  setenv("ORVALIS_TEST_REPLACED", "server value", 1);
  // The last command prints the shell's own argument list with its NUL separators turned into
  // spaces, which shows whether a value was passed there.
  auto r = RunHere(Cmd("printenv SECRET_TOKEN ORVALIS_TEST_REPLACED; printenv ORVALIS_MASTER_KEY; "
                   "tr '\\0' ' ' </proc/$$/cmdline",
                   Env{{"SECRET_TOKEN", "s3cr3t value\nline2"}, {"ORVALIS_TEST_REPLACED", "step value"}, {"", "x"}}));
  // Cleared before the checks, so the variables do not leak into later tests.
  unsetenv("ORVALIS_MASTER_KEY");
  unsetenv("ORVALIS_TEST_REPLACED");
  EXPECT_EQ(r.exit_code, 0) << ErrorText(r);
  const std::string& out = r.stdout_data.bytes;
  EXPECT_TRUE(out.starts_with("s3cr3t value\nline2\nstep value\n")) << out;
  EXPECT_EQ(out.find("server-master-key"), std::string::npos) << out;
  // Takes the text after the last newline, which is the printed argument list. Starting at size -
  // 2 leaves out the final character, so a newline at the very end would not be mistaken for the
  // separator.
  auto cmdline = out.substr(out.rfind('\n', out.size() - 2) + 1);
  EXPECT_EQ(cmdline.find("s3cr3t"), std::string::npos) << cmdline;
}

TEST(RunLocal, RefusesABadVariableNameBeforeRunningAnything) {
  testutil::TempDir dir;
  // The command would create a file, so its absence shows that the refusal came before any process
  // ran.
  auto r = RunHere(Cmd("touch " + dir.Join("ran"), Env{{"BAD NAME", "x"}}));
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_TRUE(r.RunnerFailed());
  EXPECT_EQ(ErrorText(r), "invalid environment variable name \"BAD NAME\"");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("ran")));
}

TEST(RunLocal, CreatesTheWorkingDirectory) {
  testutil::TempDir dir;
  ShellCommand cmd = Cmd("pwd");
  cmd.working_dir = dir.Join("a/b/c");
  auto r = RunHere(cmd);
  EXPECT_EQ(r.exit_code, 0) << ErrorText(r);
  EXPECT_EQ(r.stdout_data.bytes, dir.Join("a/b/c") + "\n");
  for (const char* sub : {"a", "a/b", "a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(stat(dir.Join(sub).c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits. The comparison needs a umask
    // that takes nothing from 0755, such as 022.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << sub;
  }
}

TEST(RunLocal, CollectsOutputWithinItsBound) {
  struct Case {
    std::string mode, kept;
  };
  for (const Case& c : {Case{"tail", std::string(97, 'x') + "END"}, Case{"head", std::string(100, 'x')}}) {
    // Stdout totals 3000000 + 3 = 3000003 bytes, far more than a pipe holds, so the child can
    // finish only if its output is read while it runs. The five NUL bytes on stderr check that
    // binary output is kept.
    ShellCommand cmd = Cmd("head -c 3000000 /dev/zero | tr '\\0' x; printf END; head -c 5 /dev/zero >&2");
    cmd.output = {100, c.mode};
    auto r = RunHere(cmd);
    EXPECT_EQ(r.exit_code, 0) << ErrorText(r);
    // With a limit of 100, "tail" keeps the last 97 x's and END, and "head" keeps the first 100
    // x's. The total still counts all the bytes, and the flag marks the cut.
    EXPECT_EQ(r.stdout_data, (StreamOutput{c.kept, true, 3000003})) << c.mode;
    EXPECT_EQ(r.stderr_data, (StreamOutput{std::string(5, '\0'), false, 5})) << c.mode;
  }
}

TEST(RunLocal, TimeLimitKillsTheWholeProcessGroup) {
  std::string marker = UniqueSleep();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 500ms);
  auto start = std::chrono::steady_clock::now();
  // One sleep runs in the background and one in the foreground, so killing only the shell would
  // leave processes behind for the count below.
  auto r = RunLocal(ctx, Cmd("echo started; sleep " + marker + " & sleep " + marker), {});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 124);
  EXPECT_FALSE(r.completed);
  EXPECT_EQ(ErrorText(r), "context deadline exceeded");
  EXPECT_EQ(r.stdout_data.bytes, "started\n");
  // Well above the 500 ms limit to allow for a slow machine, yet far below the sleeps, so a run
  // that waited for them would fail.
  EXPECT_LT(took, 1500ms);
  // Killed processes may linger as zombies of init for a moment.
  std::string needle = std::string("sleep\0", 6) + marker;
  // Allows up to 50 x 20 ms = 1 second. The needle has a NUL between its two words, hence the
  // explicit length of 6, and so does not match the shell's own text, where a space stands there.
  for (int i = 0; i < 50 && ProcessesWith(needle) > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ProcessesWith(needle), 0);
  cancel();
}

TEST(RunLocal, CancelEndsTheRunWithTheCancelText) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The thread gets its own copy of `cancel` and fires while RunLocal is blocked in this thread.
  // Being a jthread, it is joined when the test ends.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto r = RunLocal(ctx, Cmd("sleep " + UniqueSleep()), {});
  EXPECT_EQ(r.exit_code, 124);
  EXPECT_EQ(ErrorText(r), "context canceled");

  // An ended context starts nothing.
  testutil::TempDir dir;
  // Reuses the context cancelled above; the missing file shows that the early check returned
  // before anything started.
  auto late = RunLocal(ctx, Cmd("touch " + dir.Join("ran")), {});
  EXPECT_EQ(late.exit_code, 124);
  EXPECT_EQ(ErrorText(late), "context canceled");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("ran")));
}

TEST(RunLocal, RunAsUserReadsItsScriptAndGetsItsVariables) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root and sudo";
  struct Case {
    const char* name;
    ShellCommand cmd;
  };
  // Both forms run from a file here, since variables that pass through sudo need one. The file
  // must therefore be readable by nobody, and its exports must survive the quotes in MSG.
  const Case cases[] = {
      {"script", Script("id -un; echo \"$MSG\"", Env{{"MSG", "hello 'there'"}})},
      {"command", Cmd("id -un; echo \"$MSG\"", Env{{"MSG", "hello 'there'"}})},
  };
  for (const auto& c : cases) {
    auto r = RunHere(c.cmd, {true, "nobody", std::nullopt});
    EXPECT_EQ(r.exit_code, 0) << c.name << ": " << ErrorText(r) << r.stderr_data.bytes;
    EXPECT_EQ(r.stdout_data.bytes, "nobody\nhello 'there'\n") << c.name;
  }
}

// root's sudo asks no password, so what the command reads on its standard
// input shows whether the password line was sent.
TEST(RunLocal, SudoPasswordGoesToStandardInputOnlyWithSudoOn) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root and sudo";
  EXPECT_EQ(RunHere(Cmd("cat"), {true, "root", "pw"}).stdout_data.bytes, "pw\n");
  // The local form still selects -S here, but with sudo off no password line is written and cat
  // reads /dev/null.
  EXPECT_EQ(RunHere(Cmd("cat"), {false, "root", "pw"}).stdout_data.bytes, "");
}

// The password reaches a sudo that needs it: the test account may run
// commands as nobody with its own password.
TEST(RunLocal, SudoReadsThePasswordFromStandardInput) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root and sudo";
  ORVALIS_REQUIRE_SERVICE(user, "ORVALIS_TEST_SSH_USER");
  ORVALIS_REQUIRE_SERVICE(password, "ORVALIS_TEST_SSH_PASSWORD");
  // Root's outer sudo switches to the test account without asking, so the password line stays
  // unread on standard input until the inner sudo takes it. The empty -p text keeps a prompt out
  // of stderr.
  auto r = RunHere(Cmd("sudo -S -p '' -u nobody -- id -un"), {true, user, password});
  EXPECT_EQ(r.exit_code, 0) << ErrorText(r) << r.stderr_data.bytes;
  EXPECT_EQ(r.stdout_data.bytes, "nobody\n");
  // The same command with a wrong password must fail and print nothing, which shows that the first
  // run really depended on the password.
  auto wrong = RunHere(Cmd("sudo -S -p '' -u nobody -- id -un"), {true, user, password + "-wrong"});
  EXPECT_NE(wrong.exit_code, 0);
  EXPECT_EQ(wrong.stdout_data.bytes, "");
}

}  // namespace
}  // namespace orvalis::shellrun
