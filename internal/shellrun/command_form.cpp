/*
 * Turns a command and its privileges into what a runner can start: an argument list, perhaps with
 * a script file, for this machine, or one shell line for a remote one. Both forms check the
 * variable names first, because Exports writes names unquoted and quotes only the values. The sudo
 * password is kept out of the command and handed over as text for standard input.
 */
#include "internal/shellrun/command_form.h"

#include "internal/base/text.h"
#include "internal/shellrun/quote.h"

namespace orvalis::shellrun {

namespace {

bool Present(const std::optional<std::string>& s) { return s && !s->empty(); }

// Spaces around the name are dropped, and a blank name counts as no user at all.
std::optional<std::string> RunAsUser(const Privilege& priv) {
  if (!priv.run_as_user) return std::nullopt;
  std::string user(base::TrimSpace(*priv.run_as_user));
  if (user.empty()) return std::nullopt;
  return user;
}

bool IsScript(const ShellCommand& cmd) { return cmd.run_mode == "script"; }

// "export NAME='value'" + `sep` per entry with a name, in name order.
std::string Exports(const ShellCommand& cmd, std::string_view sep) {
  std::string out;
  if (!cmd.env) return out;
  for (const auto& [name, value] : *cmd.env) {
    // CheckEnvNames lets an empty name pass, so it has to be skipped here.
    if (name.empty()) continue;
    out += "export " + name + "=" + shellQuote(value);
    out += sep;
  }
  return out;
}

// The newline is needed because sudo -S reads the password as one line.
std::optional<std::string> PasswordLine(const Privilege& priv) {
  if (priv.sudo && Present(priv.sudo_password)) return *priv.sudo_password + "\n";
  return std::nullopt;
}

// "sudo -S|-n [-u 'user'] -- ", or empty without sudo and run-as.
std::string SudoPrefix(const Privilege& priv) {
  auto user = RunAsUser(priv);
  if (!priv.sudo && !user) return "";
  // With -n sudo fails at once when it needs a password, where it would otherwise ask for one and
  // wait.
  std::string prefix = priv.sudo && Present(priv.sudo_password) ? "sudo -S " : "sudo -n ";
  if (user) prefix += "-u " + shellQuote(*user) + " ";
  return prefix + "-- ";
}

}  // namespace

base::Status CheckEnvNames(const ShellCommand& cmd) {
  if (!cmd.env) return base::Ok();
  for (const auto& [name, value] : *cmd.env) {
    if (!name.empty() && !ValidEnvName(name)) {
      return base::Fail(base::Errorf("invalid environment variable name {}", base::Quote(name)));
    }
  }
  return base::Ok();
}

std::string ShellToStart(const ShellCommand& cmd) {
  return cmd.shell_path.empty() ? std::string(kDefaultShellPath) : cmd.shell_path;
}

// With "sudo -n --" as prefix and no file, "echo hi" becomes sudo, -n, --, the shell, -c, "echo
// hi". file_path is used only when there is a file text.
std::vector<std::string> LocalForm::Argv(const std::string& shell_path, const std::string& file_path) const {
  std::vector<std::string> argv = prefix;
  argv.push_back(shell_path);
  if (file_text) {
    argv.push_back(file_path);
  } else {
    argv.push_back("-c");
    argv.push_back(command);
  }
  return argv;
}

base::Result<LocalForm> LocalCommandForm(const ShellCommand& cmd, const Privilege& priv) {
  if (auto st = CheckEnvNames(cmd); !st) return base::Fail(st.error());
  LocalForm form;
  auto user = RunAsUser(priv);
  if (priv.sudo || user) {
    // The choice of -S follows the stored password alone; the password is
    // written only with sudo on (PasswordLine).
    form.prefix = {"sudo", Present(priv.sudo_password) ? "-S" : "-n"};
    // Not quoted, unlike in SudoPrefix: this is an argument of its own that no shell reads.
    if (user) form.prefix.insert(form.prefix.end(), {"-u", *user});
    form.prefix.push_back("--");
  }
  std::string exports = Exports(cmd, "\n");
  if (IsScript(cmd)) {
    form.file_text = exports + cmd.script_text.value_or("");
  } else if (!form.prefix.empty() && !exports.empty()) {
    // The exports go into the text itself, since sudo does not normally pass the caller's
    // environment on.
    form.file_text = exports + cmd.command.value_or("");
  } else {
    form.command = cmd.command.value_or("");
  }
  if (form.file_text) form.file_reader = user;
  form.stdin_text = PasswordLine(priv);
  return form;
}

base::Result<RemoteForm> RemoteCommandForm(const ShellCommand& cmd, const Privilege& priv) {
  if (auto st = CheckEnvNames(cmd); !st) return base::Fail(st.error());
  RemoteForm form;
  // The cd runs before sudo, as the login user, and if it fails the && keeps the command from
  // running.
  if (Present(cmd.working_dir)) form.line += "cd " + shellQuote(*cmd.working_dir) + " && ";
  form.line += SudoPrefix(priv);
  std::string text = IsScript(cmd) ? Exports(cmd, "\n") + cmd.script_text.value_or("")
                                   : Exports(cmd, "; ") + cmd.command.value_or("");
  // The text is quoted as a whole although its values are quoted already: the login shell removes
  // the outer layer, the started shell the inner one.
  form.line += shellQuote(ShellToStart(cmd)) + " -c " + shellQuote(text);
  form.stdin_text = PasswordLine(priv);
  return form;
}

RemoteForm RemoteLineForm(std::string_view line, const Privilege& priv) {
  return {SudoPrefix(priv) + std::string(line), PasswordLine(priv)};
}

}  // namespace orvalis::shellrun
