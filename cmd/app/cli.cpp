/*
 * Turns the program's arguments into a ParsedCommand and answers shell completion from the same
 * command tree. BuildModel fills a Model with CLI11 options and subcommands, a small set without a
 * database and the full set with one. processCLI parses into that model, while CompleteIfRequested
 * walks its names without parsing. ResolveDataDir reads the raw arguments with no model, because
 * the directory must be known before the tree can be chosen. InstallCompletion writes the hook
 * through which the shell later runs the program with COMP_LINE set.
 */
#include "cmd/app/cli.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <CLI/CLI.hpp>

#include "pkg/buildinfo/buildinfo.h"

namespace orvalis::app {

namespace {

// Everything the parser writes into, plus the tree built over it.
struct Model {
  // The options of app are bound by reference to the fields below, and the positional callbacks
  // refer to the whole Model. It must therefore stay at one address and outlive the parse.
  CLI::App app{"orvalis application", "orvalis"};
  std::string datadir;
  std::string conf;
  std::string logging_level = "info";
  HTTPCommandDef http;
  // Positional values per command path.
  std::map<std::string, std::vector<std::string>> positionals;
  // Command paths whose parse selected them, for the usage text.
  std::vector<CLI::App*> groups_needing_sub;
};

// Adds a positional argument that lands in model.positionals[path].
void Positional(Model& m, CLI::App* cmd, const std::string& path, const std::string& name, const std::string& help,
                bool required) {
  // Values are appended in the order the positionals were declared, which fixes what args[0] and
  // args[1] mean to an action: "settings save a b" stores "a", then "b". The path is captured by
  // copy because the callback runs during the parse, and it must equal the path Selected returns,
  // or the command would see no arguments.
  auto* opt = cmd->add_option_function<std::string>(
      name, [&m, path](const std::string& v) { m.positionals[path].push_back(v); }, help);
  if (required) opt->required();
}

// Adds a subcommand. An empty group hides it from CLI11's help, and ShortUsage and
// CompleteIfRequested test for the same empty group; a hidden command still parses. When hidden is
// set, the group argument is ignored.
CLI::App* Command(CLI::App* parent, const std::string& name, const std::string& help, bool hidden = false,
                  const std::string& group = "") {
  auto* cmd = parent->add_subcommand(name, help);
  if (hidden) {
    cmd->group("");
  } else if (!group.empty()) {
    cmd->group(group);
  }
  return cmd;
}

void ListenerOptions(Model& m) {
  m.app.add_option("--force-http-port", m.http.ForceHTTPPort, "Override settings and force HTTP port");
  m.app.add_option("--force-https-port", m.http.ForceHTTPSPort, "Override settings and force HTTPS port");
  m.app.add_option("--force-agent-port", m.http.ForceAgentPort, "Override settings and force Agent port");
  m.app.add_flag("--disable-http", m.http.DisableHTTP, "Disable HTTP listener");
  m.app.add_flag("--disable-https", m.http.DisableHTTPS, "Disable HTTPS listener");
}

void VersionCommands(Model& m) {
  auto* version = Command(&m.app, "version", "Print version information and quit");
  // Zero is allowed so that a bare "version" parses; processCLI turns it into "version show".
  version->require_subcommand(0, 1);
  Command(version, "show", "Show version information", true);
  Command(version, "list", "List all available versions", true);
  auto* revert = Command(version, "revert", "Revert to a specific version", true);
  Positional(m, revert, "version revert", "version", "Version to revert to", true);
}

void RunCommand(Model& m) { Command(&m.app, "run", "Run application in foreground", true); }

// With full false, the tree holds just the common options, the listener options, "version" and
// "run". Commands that need a database are then unknown to the parser, and processCLI answers them
// with the initialisation message.
void BuildModel(Model& m, bool full, const std::string& data_dir) {
  m.datadir = data_dir;
  m.app.set_help_flag("-h,--help", "Show context-sensitive help.");
  // Declared so that the parser accepts the option and shows it in help. The value is not copied
  // into ParsedCommand; the directory in use comes from ResolveDataDir.
  m.app.add_option("-D,--datadir", m.datadir, "Path to data directory")->envname("ORVALIS_DATA_DIR");
  m.app.add_option("-c,--conf", m.conf, "Path to configuration file (reserved for future use)")->group("");
  m.app.set_version_flag("-v,--version", std::string(buildinfo::Version), "Print version information and quit");
  // Zero subcommands is valid and means "run".
  m.app.require_subcommand(0, 1);
  // Lets options of the main command follow a subcommand, as in "run -D /srv/a". Subcommands
  // inherit this setting when they are created, so it has to come before the first one is added.
  m.app.fallthrough();

  if (!full) {
    ListenerOptions(m);
    VersionCommands(m);
    RunCommand(m);
    return;
  }
  // The check makes another level name a parse error, so an accepted value is one of these four.
  m.app.add_option("--logging.level", m.logging_level, "debug, info, warn, error")
      ->check(CLI::IsMember({"debug", "info", "warn", "error"}))
      ->group("logging");

  auto* settings = Command(&m.app, "settings", "Settings", false, "App Settings");
  settings->require_subcommand(1);
  auto* list = Command(settings, "list", "List settings");
  list->require_subcommand(1);
  Command(list, "defaults", "List default settings");
  Command(list, "saved", "List saved settings");
  Command(list, "running", "List running settings");
  Command(list, "active", "List active settings");
  // An alias is a full command with its own path, so it needs its own entry in the action table as
  // well.
  for (auto [name, help] : {std::pair{"save", "Save settings"}, std::pair{"set", "Alias for save"}}) {
    auto* cmd = Command(settings, name, help);
    std::string path = std::string("settings ") + name;
    Positional(m, cmd, path, "setting", "Setting to set", true);
    Positional(m, cmd, path, "value", "Value to set", true);
  }
  for (auto [name, help] : {std::pair{"remove", "Remove settings"}, std::pair{"unset", "Alias for remove"}}) {
    auto* cmd = Command(settings, name, help);
    Positional(m, cmd, std::string("settings ") + name, "setting", "Setting to remove", true);
  }

  Command(&m.app, "buildinfo", "Show the build information", true);
  VersionCommands(m);
  auto* agents = Command(&m.app, "agents", "Manage agents");
  agents->require_subcommand(1);
  Command(agents, "list", "List connected agents");
  auto* update_agent = Command(agents, "update", "Update an agent");
  Positional(m, update_agent, "agents update", "uuid", "Agent UUID or 'all'", true);
  Positional(m, update_agent, "agents update", "version", "Target version (defaults to latest)", false);
  Command(agents, "versions", "List available agent versions", true);
  auto* agent_revert = Command(agents, "revert", "Revert an agent to a specific version", true);
  Positional(m, agent_revert, "agents revert", "uuid", "Agent UUID", true);
  Positional(m, agent_revert, "agents revert", "version", "Version to revert to", true);
  Command(&m.app, "systemdata", "Show the system data");
  Command(&m.app, "adminCode", "Get an admin login code");
  Command(&m.app, "suspendServer", "Suspend the server", true);
  Command(&m.app, "unsuspendServer", "Unsuspend the server", true);
  Command(&m.app, "restart", "Restart the server");
  Command(&m.app, "stop", "Stop the server");
  Command(&m.app, "status", "Check server status");
  ListenerOptions(m);
  auto* service = Command(&m.app, "service", "Manage the native system service");
  service->require_subcommand(1);
  Command(service, "install", "Install as a native system service (macOS/Linux require sudo)", false, "Service");
  Command(service, "uninstall", "Uninstall the native service (macOS/Linux require sudo)", false, "Service");
  Command(service, "start", "Start the service (macOS/Linux require sudo)", false, "Service");
  Command(service, "stop", "Stop the service (macOS/Linux require sudo)", false, "Service");
  Command(service, "status", "Check the service status", false, "Service");
  Command(&m.app, "listAgents", "List connected agents", true);
  auto* hidden_update = Command(&m.app, "updateAgent", "Update an agent", true);
  Positional(m, hidden_update, "updateAgent", "uuid", "", true);
  Positional(m, hidden_update, "updateAgent", "version", "", false);
  Command(&m.app, "checkForUpdates", "Check for updates", true);
  auto* update = Command(&m.app, "update", "Manage application updates");
  update->require_subcommand(1);
  Command(update, "check", "Check for updates", false, "Update");
  Command(update, "apply", "Apply available update", false, "Update");
  RunCommand(m);
  auto* completion = Command(&m.app, "completionscript", "Install shell completions (bash|zsh|fish).", true);
  Positional(m, completion, "completionscript", "shell", "bash, zsh or fish", false);
}

// The deepest selected command, and the path of names leading to it.
std::pair<CLI::App*, std::string> Selected(CLI::App& app) {
  CLI::App* at = &app;
  std::string path;
  for (;;) {
    // Without a filter CLI11 returns the subcommands that the parse selected, at most one per
    // level here. For "settings list saved" the loop steps through the three names and builds that
    // path. After a failed parse it gives the part that was recognised.
    auto subs = at->get_subcommands();
    if (subs.empty()) break;
    at = subs.front();
    path += (path.empty() ? "" : " ") + at->get_name();
  }
  return {at, path};
}

// Builds the one-line usage shown above a parse error. Required positionals stand bare and
// optional ones in brackets: "agents update" gives "Usage: orvalis agents update [OPTIONS] uuid
// [version]". A command with visible subcommands ends in "<command>".
std::string ShortUsage(CLI::App* cmd, const std::string& path) {
  std::string usage = "Usage: orvalis";
  if (!path.empty()) usage += " " + path;
  usage += " [OPTIONS]";
  for (const CLI::Option* opt : cmd->get_options([](const CLI::Option* o) { return o->get_positional(); })) {
    usage += opt->get_required() ? " " + opt->get_name() : " [" + opt->get_name() + "]";
  }
  if (!cmd->get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); }).empty()) {
    usage += " <command>";
  }
  return usage;
}

std::string IndentContinuation(const std::string& message) {
  const std::string prefix = "orvalis: error: ";
  std::string out;
  for (char c : message) {
    out += c;
    // Pads later lines by the 16 characters of the prefix so they line up under the first.
    // processCLI prints that prefix itself, so the two texts must stay the same length.
    if (c == '\n') out += std::string(prefix.size(), ' ');
  }
  return out;
}

}  // namespace

// Returns either a command with status 0, or no command and the exit status after writing the
// help, version or error text. Nothing here ends the process.
CLIOutcome processCLI(bool dbExists, const std::vector<std::string>& args, const std::string& data_dir,
                      std::FILE* out, std::FILE* err) {
  Model m;
  BuildModel(m, dbExists, data_dir);
  // CLI11 takes its argument vector from the back, so the order is reversed first: "run -D /srv/a"
  // is passed as "/srv/a", "-D", "run".
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  // CLI::Success derives from CLI::ParseError, so its handler must stand first; otherwise --help
  // and --version would be reported as errors.
  try {
    m.app.parse(reversed);
  } catch (const CLI::Success& done) {
    // Help or version: CLI11 writes them; the process then ends with 0.
    std::ostringstream text, error_text;
    m.app.exit(done, text, error_text);
    std::fputs(text.str().c_str(), out);
    std::fputs(error_text.str().c_str(), out);
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    // Without a database the rejected word may well be a valid command of the full tree, so the
    // user is told about initialisation instead of being shown a usage error.
    if (!dbExists) {
      std::fprintf(out, "%s\n", kNeedsInitMessage);
      return {std::nullopt, 1};
    }
    auto [cmd, path] = Selected(m.app);
    std::fprintf(out, "%s\n\n", ShortUsage(cmd, path).c_str());
    std::fprintf(err, "orvalis: error: %s\n", IndentContinuation(e.what()).c_str());
    return {std::nullopt, kExitUsage};
  }

  auto [cmd, path] = Selected(m.app);
  ParsedCommand parsed;
  // Starting the program with no command runs the server.
  parsed.path = path.empty() ? "run" : path;
  if (parsed.path == "version") parsed.path = "version show";
  // The lookup creates an empty list for a command that has no positionals.
  parsed.args = m.positionals[parsed.path];
  // The count tells an explicit "info" from the default "info". Just an explicit level may replace
  // the stored one.
  if (dbExists && m.app.count("--logging.level") > 0) parsed.logging_level = m.logging_level;
  parsed.http = m.http;
  return {parsed, 0};
}

// Picks the directory from the last option given, then from ORVALIS_DATA_DIR, then from the
// fallback, which is returned unchanged. It accepts the spellings "-D x", "-Dx", "--datadir x" and
// "--datadir=x".
std::string ResolveDataDir(const std::vector<std::string>& args, const std::string& fallback) {
  std::optional<std::string> chosen;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-D" || a == "--datadir") {
      if (i + 1 >= args.size()) return fallback;  // a missing value: the parse fails, the fixed folder stays
      // Steps over the value so that it is not examined as an option itself.
      chosen = args[++i];
    } else if (a.rfind("--datadir=", 0) == 0) {
      // Ten is the length of "--datadir=", so "--datadir=/srv/b" leaves "/srv/b".
      chosen = a.substr(10);
    } else if (a.size() > 2 && a.rfind("-D", 0) == 0) {
      chosen = a.substr(2);
    }
  }
  std::string dir;
  // An empty option value counts as not given and lets the environment decide.
  if (chosen && !chosen->empty()) {
    dir = *chosen;
  } else if (const char* env = std::getenv("ORVALIS_DATA_DIR"); env != nullptr && *env != '\0') {
    dir = env;
  } else {
    return fallback;
  }
  std::error_code ec;
  // Relative paths are resolved against the current directory, so this must run before Setup
  // changes it: "./data" started from /srv becomes "/srv/data". If that fails, the path is
  // returned as given.
  auto absolute = std::filesystem::absolute(dir, ec);
  return ec ? dir : absolute.lexically_normal().string();
}

namespace {

// Splits a command line the way a shell would for simple words.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  // Tells an empty quoted word, which counts, from a mere gap between words, which does not.
  bool in_word = false;
  char quote = 0;
  for (char c : line) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  // A trailing blank means the cursor is at the start of a new word, so an empty one is added:
  // "orvalis settings " gives "orvalis", "settings" and "".
  if (in_word || (!line.empty() && (line.back() == ' ' || line.back() == '\t'))) words.push_back(word);
  return words;
}

}  // namespace

// Returns false when no completion was asked for. True means the request was handled, even with
// nothing to offer, and the caller must then end without further output.
bool CompleteIfRequested(bool dbExists, std::FILE* out) {
  const char* comp_line = std::getenv("COMP_LINE");
  if (comp_line == nullptr) return false;
  std::string line = comp_line;
  if (const char* point = std::getenv("COMP_POINT"); point != nullptr) {
    std::size_t p = static_cast<std::size_t>(std::strtoul(point, nullptr, 10));
    // Text to the right of the cursor plays no part in the completion.
    if (p < line.size()) line = line.substr(0, p);
  }
  auto words = Words(line);
  if (words.empty()) return true;
  words.erase(words.begin());  // the program name
  // The last word is the one being typed and acts as a prefix; the words before it are settled and
  // choose the command.
  std::string current = words.empty() ? "" : words.back();
  if (!words.empty()) words.pop_back();

  Model m;
  BuildModel(m, dbExists, "");
  CLI::App* at = &m.app;
  std::string previous;
  for (const auto& w : words) {
    if (w.empty() || w[0] == '-') {
      previous = w;
      continue;
    }
    // The word after an option that takes a value is that value, so "-D settings" does not enter
    // the settings command. Clearing previous lets the next word be read as a command again.
    if (previous == "-D" || previous == "--datadir" || previous == "-c" || previous == "--conf" ||
        previous.rfind("--force-", 0) == 0 || previous == "--logging.level") {
      previous.clear();
      continue;
    }
    // The accept-all filter is needed because nothing has been parsed: without a filter the list
    // would hold just parsed subcommands. A word that matches none, such as a positional value,
    // leaves the position unchanged.
    for (CLI::App* sub : at->get_subcommands([](CLI::App*) { return true; })) {
      if (sub->get_name() == w) {
        at = sub;
        break;
      }
    }
    previous = w;
  }
  std::vector<std::string> candidates;
  // Here previous is the word just before the cursor: "--logging.level w" offers "warn".
  if (previous == "--logging.level" && dbExists) {
    candidates = {"debug", "info", "warn", "error"};
  } else if (previous == "-D" || previous == "--datadir" || previous == "-c" || previous == "--conf") {
    return true;  // a path: leave it to the shell
  } else if (!current.empty() && current[0] == '-') {
    // The main command's options are offered too, since they may follow a subcommand. For "--d"
    // that gives --datadir, --disable-http and --disable-https.
    for (CLI::App* scope : {&m.app, at}) {
      for (const CLI::Option* opt : scope->get_options([](const CLI::Option* o) {
             return !o->get_positional() && !o->get_group().empty();
           })) {
        for (const auto& l : opt->get_lnames()) candidates.push_back("--" + l);
      }
      // When no subcommand was entered, both scopes are the main command; stopping here avoids
      // listing its options twice.
      if (scope == at) break;
    }
  } else {
    // Hidden commands are left out: "up" offers "update" but not "updateAgent".
    for (const CLI::App* sub : at->get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); })) {
      candidates.push_back(sub->get_name());
    }
  }
  for (const auto& c : candidates) {
    if (c.rfind(current, 0) == 0) std::fprintf(out, "%s\n", c.c_str());
  }
  return true;
}

// Returns an empty string on success, otherwise the message to show. For bash and zsh the hook
// names the executable as the completer.
std::string InstallCompletion(const std::string& shell, const std::string& exe_path) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "cannot install completions: HOME is not set";
  std::string hook = "complete -C '" + exe_path + "' orvalis";
  auto append_once = [](const std::string& file, const std::string& lines) -> std::string {
    std::ifstream in(file);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    // Running the command again leaves the file alone if the same text is there. A different
    // executable path makes a different line, which is added after the old one. A missing file
    // reads as empty.
    if (content.find(lines) != std::string::npos) return "";
    std::ofstream outfile(file, std::ios::app);
    // The leading newline keeps the hook off a last line that has no line end of its own.
    outfile << "\n" << lines << "\n";
    return outfile ? "" : "cannot write " + file;
  };
  if (shell == "bash") return append_once(std::string(home) + "/.bashrc", hook);
  if (shell == "zsh") {
    // "complete" is a bash builtin, so zsh must load bashcompinit before the hook.
    return append_once(std::string(home) + "/.zshrc", "autoload -U +X bashcompinit && bashcompinit\n" + hook);
  }
  if (shell == "fish") {
    std::string dir = std::string(home) + "/.config/fish/completions";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return "cannot create " + dir + ": " + ec.message();
    // This file belongs to the completion alone, so it is rewritten instead of appended to.
    std::ofstream file(dir + "/orvalis.fish", std::ios::trunc);
    // fish does not set COMP_LINE, so the command passes it explicitly. "commandline -cp" already
    // stops at the cursor, which makes COMP_POINT unnecessary.
    file << "complete -f -c orvalis -a \"(env COMP_LINE=(commandline -cp) '" << exe_path << "')\"\n";
    return file ? "" : "cannot write " + dir + "/orvalis.fish";
  }
  return "unknown shell " + shell + ": use bash, zsh or fish";
}

}  // namespace orvalis::app
