#pragma once
// The command line: the full command model (a store exists) and the
// restricted one (before the first start), parsed with CLI11. processCLI
// answers the selected command's path ("run", "version show",
// "settings save") with its arguments, or the exit status when the parse
// already ended the process's work (help, version, a usage error).
// Runs on the main thread only.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "ovrestapi/server.h"

namespace orvalis::app {

// Listener overrides from the command line, handed to the HTTP layer.
using ovrestapi::HTTPCommandDef;

struct ParsedCommand {
  std::string path;               // names of the selected commands joined by blanks
  std::vector<std::string> args;  // the selected command's positional arguments, in order
  // --logging.level, only when it was given on the command line.
  std::optional<std::string> logging_level;
  HTTPCommandDef http;
};

struct CLIOutcome {
  std::optional<ParsedCommand> command;  // empty: end the process with exit_status
  int exit_status = 0;
};

inline constexpr int kExitUsage = 80;
inline constexpr const char* kNeedsInitMessage =
    "Error: Application needs to be initialized first. Run application in foreground first to initialize it.";

// Parses `args` (without the program name). Help, version and usage errors
// are written to `out` and `err`.
CLIOutcome processCLI(bool dbExists, const std::vector<std::string>& args, const std::string& data_dir,
                      std::FILE* out = stdout, std::FILE* err = stderr);

// The data directory from the command line before anything else is read:
// the last -D/--datadir (also in the joined forms --datadir=X and -DX),
// else ORVALIS_DATA_DIR, else `fallback`; a relative path is made absolute
// against the current working directory. -D as the last argument, without
// a value, leaves `fallback` whatever the environment says.
std::string ResolveDataDir(const std::vector<std::string>& args, const std::string& fallback);

// Shell completion: when the shell's completion machinery started the
// process (COMP_LINE is set), prints the candidates for the word being
// completed and returns true.
bool CompleteIfRequested(bool dbExists, std::FILE* out = stdout);

// Appends the completion hook for `shell` (bash, zsh or fish) to the
// user's shell start-up files, once. Returns an error text, or empty.
std::string InstallCompletion(const std::string& shell, const std::string& exe_path);

}  // namespace orvalis::app
