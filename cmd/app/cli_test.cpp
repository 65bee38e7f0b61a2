/*
 * Checks parsing, data directory lookup and shell completion by their visible results: the chosen
 * command, the exit status, the exact text printed and the files written. Parsing tests go through
 * one helper that gives processCLI two temporary files in place of stdout and stderr. The other
 * tests steer the code through environment variables and the working directory. Those belong to
 * the whole process, so the table loops set or clear their variables before every call.
 */
#include "cmd/app/cli.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"
#include "pkg/buildinfo/buildinfo.h"

namespace orvalis::app {
namespace {

// Runs processCLI and collects what it printed.
struct Parse {
  CLIOutcome outcome;
  std::string out;
  std::string err;
};

// Temporary files stand in for the two streams because processCLI writes to a FILE*. They are read
// back only after it has returned, and closing them also deletes them.
Parse ParseArgs(bool db_exists, std::vector<std::string> args) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Parse p;
  p.outcome = processCLI(db_exists, args, "/var/lib/orvalis", out, err);
  // Pairs each stream with the member that receives its text. The rewind is needed because reading
  // would otherwise start at the end of what was just written.
  for (auto [file, text] : {std::pair{out, &p.out}, std::pair{err, &p.err}}) {
    std::rewind(file);
    char buf[4096];
    // The read repeats until it yields 0 bytes, so a help text longer than the 4096-byte buffer
    // still arrives whole.
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), file)) > 0) text->append(buf, n);
    std::fclose(file);
  }
  return p;
}

// No command word selects "run", also when only options are given, and a bare "version" selects
// "version show". Words that name nested commands join the path, while the remaining ones become
// arguments: {"settings", "list", "running"} has no arguments, but {"agents", "update", "all"}
// gives the path "agents update" with the argument "all".
TEST(CommandLine, SelectedPathsAndArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::vector<std::string> positional;
  } cases[] = {
      {{}, "run", {}},
      {{"-D", "/srv/o"}, "run", {}},
      {{"run"}, "run", {}},
      {{"version"}, "version show", {}},
      {{"version", "list"}, "version list", {}},
      {{"version", "revert", "0.0.37"}, "version revert", {"0.0.37"}},
      {{"settings", "list", "running"}, "settings list running", {}},
      {{"settings", "save", "log_level", "debug"}, "settings save", {"log_level", "debug"}},
      {{"settings", "unset", "log_level"}, "settings unset", {"log_level"}},
      {{"agents", "update", "all"}, "agents update", {"all"}},
      {{"agents", "update", "abc", "1.2.3"}, "agents update", {"abc", "1.2.3"}},
      {{"agents", "revert", "abc", "1.2.3"}, "agents revert", {"abc", "1.2.3"}},
      {{"service", "install"}, "service install", {}},
      {{"update", "check"}, "update check", {}},
      {{"status"}, "status", {}},
      {{"suspendServer"}, "suspendServer", {}},
      {{"listAgents"}, "listAgents", {}},
      {{"updateAgent", "u1"}, "updateAgent", {"u1"}},
      {{"checkForUpdates"}, "checkForUpdates", {}},
      {{"buildinfo"}, "buildinfo", {}},
      {{"completionscript", "bash"}, "completionscript", {"bash"}},
      {{"-c", "x.conf", "stop"}, "stop", {}},
  };
  for (const auto& c : cases) {
    auto p = ParseArgs(true, c.args);
    // Fatal on purpose: the next two lines dereference the optional command.
    ASSERT_TRUE(p.outcome.command.has_value()) << testing::PrintToString(c.args) << "\n" << p.out << p.err;
    EXPECT_EQ(p.outcome.command->path, c.path) << testing::PrintToString(c.args);
    EXPECT_EQ(p.outcome.command->args, c.positional) << testing::PrintToString(c.args);
  }
}

// Covers an unknown word, a command group without its subcommand, a missing positional, a rejected
// option value and an unknown flag. The usage text must go to `out` and the error line to `err`.
TEST(CommandLine, UsageErrorsEndWith80) {
  std::vector<std::vector<std::string>> cases = {
      {"nope"},
      {"settings"},
      {"settings", "list"},
      {"settings", "save", "only-one"},
      {"agents"},
      {"service"},
      {"update"},
      {"--logging.level", "trace", "run"},
      {"--force-http-port", "abc"},
      {"--no-such-flag"},
  };
  for (const auto& args : cases) {
    auto p = ParseArgs(true, args);
    EXPECT_FALSE(p.outcome.command.has_value()) << testing::PrintToString(args);
    EXPECT_EQ(p.outcome.exit_status, kExitUsage) << testing::PrintToString(args);
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(p.out.rfind("Usage: orvalis", 0), 0u) << p.out;
    EXPECT_NE(p.out.find("\n\n"), std::string::npos);
    EXPECT_EQ(p.err.rfind("orvalis: error: ", 0), 0u) << p.err;
  }
  // The usage line names the subcommand where parsing failed and its positionals, not just the
  // program.
  auto p = ParseArgs(true, {"settings", "save", "x"});
  EXPECT_EQ(p.out.rfind("Usage: orvalis settings save [OPTIONS] setting value", 0), 0u) << p.out;
}

// Without a store, even a lone --logging.level is turned away, with status 1 instead of 80 and the
// message on `out`. Showing the version and running with listener options still parse.
TEST(CommandLine, RestrictedModelBeforeTheFirstStart) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"status"}, {"settings", "list", "saved"},
                                                                 {"--logging.level", "debug"}}) {
    auto p = ParseArgs(false, args);
    EXPECT_EQ(p.outcome.exit_status, 1) << testing::PrintToString(args);
    EXPECT_EQ(p.out, std::string(kNeedsInitMessage) + "\n");
  }
  auto version = ParseArgs(false, {"version"});
  ASSERT_TRUE(version.outcome.command.has_value());
  EXPECT_EQ(version.outcome.command->path, "version show");
  auto run = ParseArgs(false, {"--force-http-port", "8080", "--disable-https"});
  ASSERT_TRUE(run.outcome.command.has_value());
  EXPECT_EQ(run.outcome.command->path, "run");
  EXPECT_EQ(run.outcome.command->http.ForceHTTPPort, 8080);
  EXPECT_TRUE(run.outcome.command->http.DisableHTTPS);
}

// A version or help request leaves no command but exits with 0, which sets it apart from a usage
// error.
TEST(CommandLine, HelpVersionAndLoggingLevel) {
  auto v = ParseArgs(true, {"-v"});
  EXPECT_FALSE(v.outcome.command.has_value());
  EXPECT_EQ(v.outcome.exit_status, 0);
  EXPECT_EQ(v.out, std::string(buildinfo::Version) + "\n");

  auto help = ParseArgs(true, {"--help"});
  EXPECT_EQ(help.outcome.exit_status, 0);
  EXPECT_NE(help.out.find("settings"), std::string::npos);
  EXPECT_EQ(help.out.find("listAgents"), std::string::npos) << "hidden commands stay out of the help";
  EXPECT_EQ(help.out.find("completionscript"), std::string::npos);

  auto level = ParseArgs(true, {"--logging.level", "debug", "status"});
  ASSERT_TRUE(level.outcome.command.has_value());
  EXPECT_EQ(level.outcome.command->logging_level, "debug");
  auto no_level = ParseArgs(true, {"status"});
  EXPECT_FALSE(no_level.outcome.command->logging_level.has_value()) << "only an explicit level overrides";
}

// The last flag on the command line wins over earlier ones and over the environment, and an empty
// variable counts as unset. "/srv/../srv/f/" becomes "/srv/f/": the dot-dot is folded away and the
// trailing slash stays.
TEST(ResolveDataDir, PreParseRules) {
  struct Case {
    std::vector<std::string> args;
    const char* env;
    std::string want;
  } cases[] = {
      {{"run", "-D", "/srv/a"}, "/env", "/srv/a"},
      {{"--datadir", "/srv/b"}, nullptr, "/srv/b"},
      {{"-D", "/srv/a", "--datadir", "/srv/c"}, nullptr, "/srv/c"},
      {{"--datadir=/srv/d"}, "/env", "/srv/d"},
      {{"-D/srv/e", "status"}, nullptr, "/srv/e"},
      {{"run"}, "/env", "/env"},
      {{"run"}, "", "/fixed"},
      {{"run"}, nullptr, "/fixed"},
      {{"run", "-D"}, "/env", "/fixed"},
      {{"-D", "/srv/../srv/f/"}, nullptr, "/srv/f/"},
  };
  for (const auto& c : cases) {
    // A null `env` must remove the variable, or the value from the previous case would still be
    // seen.
    c.env != nullptr ? setenv("ORVALIS_DATA_DIR", c.env, 1) : unsetenv("ORVALIS_DATA_DIR");
    EXPECT_EQ(ResolveDataDir(c.args, "/fixed"), c.want) << testing::PrintToString(c.args);
  }
  unsetenv("ORVALIS_DATA_DIR");
  testutil::TempDir dir;
  std::string cwd = std::filesystem::current_path().string();
  // The relative path is resolved against the working directory, so the test moves into `dir` and
  // moves back before that directory object is destroyed.
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(ResolveDataDir({"-D", "data"}, "/fixed"), dir.Join("data"));
  std::filesystem::current_path(cwd);
}

// The last word of the line is the prefix to complete. "orvalis list" has no visible match, so
// nothing is printed, yet the call still returns true because the request was handled.
TEST(Completion, CandidatesForTheCurrentWord) {
  struct Case {
    const char* line;
    std::string want;
  } cases[] = {
      {"orvalis set", "settings\n"},
      {"orvalis settings list r", "running\n"},
      {"orvalis --logging.level d", "debug\n"},
      {"orvalis service st", "start\nstop\nstatus\n"},
      {"orvalis --disable-h", "--disable-http\n--disable-https\n"},
      {"orvalis list", ""},  // listAgents is hidden
  };
  for (const auto& c : cases) {
    setenv("COMP_LINE", c.line, 1);
    // A cursor position inherited from the environment would not belong to this line.
    unsetenv("COMP_POINT");
    std::FILE* out = std::tmpfile();
    EXPECT_TRUE(CompleteIfRequested(true, out));
    std::rewind(out);
    std::string got;
    char buf[1024];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), out)) > 0) got.append(buf, n);
    std::fclose(out);
    EXPECT_EQ(got, c.want) << c.line;
  }
  unsetenv("COMP_LINE");
  // Without COMP_LINE the process was started normally and must go on to parse its arguments.
  EXPECT_FALSE(CompleteIfRequested(true));
}

// HOME points to a temporary directory, so the start-up files of the user running the test stay
// untouched.
TEST(Completion, InstallIsIdempotent) {
  testutil::TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  EXPECT_EQ(InstallCompletion("bash", "/usr/bin/orvalis"), "");
  EXPECT_EQ(InstallCompletion("bash", "/usr/bin/orvalis"), "");
  std::ifstream rc(home.Join(".bashrc"));
  std::string content((std::istreambuf_iterator<char>(rc)), {});
  // An exact comparison: a second hook line from the repeated call would make it fail.
  EXPECT_EQ(content, "\ncomplete -C '/usr/bin/orvalis' orvalis\n");
  EXPECT_EQ(InstallCompletion("fish", "/usr/bin/orvalis"), "");
  // The home directory starts out without .config, so the installer has to create the parent
  // directories too.
  EXPECT_TRUE(std::filesystem::exists(home.Join(".config/fish/completions/orvalis.fish")));
  EXPECT_EQ(InstallCompletion("tcsh", "/x"), "unknown shell tcsh: use bash, zsh or fish");
}

}  // namespace
}  // namespace orvalis::app
