/*
 * Checks the exact argument lists, command lines and standard input texts made from a command and
 * its privilege settings. Rows build a ShellCommand through Command, pass it to the local or
 * remote form function and compare the result as plain text. Nothing is started, so the tests need
 * neither sudo nor an SSH server. The last test gives both functions the same malformed variable
 * names and expects an error in place of a form.
 */
#include "internal/shellrun/command_form.h"

#include <gtest/gtest.h>

#include "internal/base/text.h"

namespace orvalis::shellrun {
namespace {

using Env = std::map<std::string, std::string>;
using Args = std::vector<std::string>;

// Parameters left out stay nullopt, so a row can tell a missing command from an empty one. The
// shell path is not set here, so the '/bin/sh' in the remote rows comes from the default.
ShellCommand Command(std::string mode, std::optional<std::string> command, std::optional<std::string> script,
                     std::optional<Env> env = std::nullopt, std::optional<std::string> dir = std::nullopt) {
  ShellCommand c;
  c.run_mode = std::move(mode);
  c.command = std::move(command);
  c.script_text = std::move(script);
  c.env = std::move(env);
  c.working_dir = std::move(dir);
  return c;
}

// A prefix needs sudo on or a run-as user that is not blank after trimming. A non-empty password
// then selects -S, but the password line also needs sudo on: {false, "bob", "pw"} gives -S and no
// input here, while the remote form of the same settings expects -n.
TEST(LocalCommandForm, SudoRunAsAndScriptForms) {
  struct Case {
    const char* name;
    ShellCommand cmd;
    Privilege priv;
    Args argv;  // "FILE" stands for the temporary script's path
    // nullopt means no file is used, while "" means a file without text, which script mode without
    // a script expects.
    std::optional<std::string> file_text;
    std::optional<std::string> stdin_text;
  };
  // Exports follow the map's key order, so {B, A} is written as A then B. In a value, each single
  // quote closes the quoting, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  const Case cases[] = {
      {"plain command; variables only in the environment",
       Command("", "echo hi", std::nullopt, Env{{"A", "1"}}), {},
       {"/bin/sh", "-c", "echo hi"}, std::nullopt, std::nullopt},
      {"no command runs an empty -c text",
       Command("", std::nullopt, std::nullopt), {}, {"/bin/sh", "-c", ""}, std::nullopt, std::nullopt},
      {"run-as user without sudo still goes through sudo, trimmed",
       Command("", "id", std::nullopt), {false, "  bob ", std::nullopt},
       {"sudo", "-n", "-u", "bob", "--", "/bin/sh", "-c", "id"}, std::nullopt, std::nullopt},
      {"a stored password picks -S, but is sent only with sudo on",
       Command("", "id", std::nullopt), {false, "bob", "pw"},
       {"sudo", "-S", "-u", "bob", "--", "/bin/sh", "-c", "id"}, std::nullopt, std::nullopt},
      {"sudo with password",
       Command("", "id", std::nullopt), {true, std::nullopt, "pw"},
       {"sudo", "-S", "--", "/bin/sh", "-c", "id"}, std::nullopt, "pw\n"},
      {"sudo with an empty password",
       Command("", "id", std::nullopt), {true, "", ""},
       {"sudo", "-n", "--", "/bin/sh", "-c", "id"}, std::nullopt, std::nullopt},
      {"blank run-as user without sudo: no prefix",
       Command("", "id", std::nullopt), {false, "   ", "pw"}, {"/bin/sh", "-c", "id"}, std::nullopt, std::nullopt},
      {"variables through sudo travel in a file, quoted",
       Command("", "echo $A", std::nullopt, Env{{"A", "it's"}, {"", "skipped"}}), {true, "bob", std::nullopt},
       {"sudo", "-n", "-u", "bob", "--", "/bin/sh", "FILE"}, "export A='it'\\''s'\necho $A", std::nullopt},
      {"script mode writes exports then the script",
       Command("script", "ignored", "echo $B\n", Env{{"B", "x"}, {"A", "y"}}), {},
       {"/bin/sh", "FILE"}, "export A='y'\nexport B='x'\necho $B\n", std::nullopt},
      {"script without text",
       Command("script", std::nullopt, std::nullopt), {}, {"/bin/sh", "FILE"}, "", std::nullopt},
      {"run mode Script (capital S) runs the command",
       Command("Script", "echo c", "echo s"), {}, {"/bin/sh", "-c", "echo c"}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto form = LocalCommandForm(c.cmd, c.priv);
    // The assertion must stop the test here, because the lines below dereference the form.
    ASSERT_TRUE(form) << c.name << ": " << form.error().message();
    // Each row passes "FILE", so the rows with -c also show that the path is ignored when there is
    // no file text.
    EXPECT_EQ(form->Argv("/bin/sh", "FILE"), c.argv) << c.name;
    EXPECT_EQ(form->file_text, c.file_text) << c.name;
    EXPECT_EQ(form->stdin_text, c.stdin_text) << c.name;
  }
}

TEST(RemoteCommandForm, ExportsInsideTheShellThatSudoStarts) {
  struct Case {
    const char* name;
    ShellCommand cmd;
    Privilege priv;
    std::string line;
    std::optional<std::string> stdin_text;
  };
  // Values are quoted twice: A=1 first becomes export A='1', then quoting the whole -c text turns
  // each of those quotes into '\''. Exports are joined to a command with "; " and to a script with
  // a newline.
  const Case cases[] = {
      {"plain", Command("", "echo hi", std::nullopt), {}, "'/bin/sh' -c 'echo hi'", std::nullopt},
      {"a failed cd stops the command",
       Command("", "rm -f x", std::nullopt, std::nullopt, "/srv/it's"), {},
       "cd '/srv/it'\\''s' && '/bin/sh' -c 'rm -f x'", std::nullopt},
      {"sudo with password, run-as user and variables",
       Command("", "echo $A", std::nullopt, Env{{"A", "1"}, {"", "x"}}), {true, " bob ", "pw"},
       "sudo -S -u 'bob' -- '/bin/sh' -c 'export A='\\''1'\\''; echo $A'", "pw\n"},
      {"sudo without password",
       Command("", "id", std::nullopt), {true, std::nullopt, std::nullopt}, "sudo -n -- '/bin/sh' -c 'id'",
       std::nullopt},
      {"run-as user with sudo off: -n and no password sent",
       Command("", "id", std::nullopt), {false, "bob", "pw"}, "sudo -n -u 'bob' -- '/bin/sh' -c 'id'",
       std::nullopt},
      {"a script is the -c text: a line OVEOF ends nothing",
       Command("script", std::nullopt, "echo 1\nOVEOF\necho 2", Env{{"A", "v"}}), {true, std::nullopt, "pw"},
       "sudo -S -- '/bin/sh' -c 'export A='\\''v'\\''\necho 1\nOVEOF\necho 2'", "pw\n"},
  };
  for (const auto& c : cases) {
    auto form = RemoteCommandForm(c.cmd, c.priv);
    ASSERT_TRUE(form) << c.name << ": " << form.error().message();
    EXPECT_EQ(form->line, c.line) << c.name;
    EXPECT_EQ(form->stdin_text, c.stdin_text) << c.name;
  }
}

TEST(CommandForms, RefuseVariableNamesThatWouldChangeTheCommand) {
  for (const char* bad : {"A B", "1A", "A;id", "$(id)", "A=B"}) {
    // The valid name OK sits beside the bad one, so one good entry must not let the set through,
    // and the message has to name the bad entry.
    auto cmd = Command("", "true", std::nullopt, Env{{"OK", "1"}, {bad, "x"}});
    auto local = LocalCommandForm(cmd, {});
    ASSERT_FALSE(local) << bad;
    EXPECT_EQ(local.error().message(), "invalid environment variable name " + base::Quote(bad));
    EXPECT_FALSE(RemoteCommandForm(cmd, {})) << bad;
  }
}

}  // namespace
}  // namespace orvalis::shellrun
