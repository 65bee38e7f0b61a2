#pragma once
// Installing what a release manifest names. ApplyUpdate downloads the
// server executable for this build's platform, proves it genuine (SHA-256
// digest and Ed25519 signature over the whole file, checked on the open
// file), and swaps it in beside the running executable, keeping the old one
// as ".old" until the next start (CleanupOldExecutable). The agent cache
// keeps verified agent executables under <data dir>/updates/agent/.
//
// Installations exclude each other across processes (an exclusive file
// lock beside the running executable, held from the download to the swap),
// so the command line and the server never write the same ".new"; fills
// of one agent cache path do the same with a lock beside that path. An
// Installer may be used from any thread.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/updater/manifest.h"
#include "internal/webtaskrun/local_runner.h"

namespace orvalis::updater {

// The platform key of this build's target ("linux-amd64").
extern const std::string_view kPlatform;
// The release verification key compiled into the build (64 hex digits),
// empty unless the build set ORVALIS_UPDATE_PUBLIC_KEY.
extern const std::string_view kBuiltInPublicKey;

inline constexpr std::int64_t kMaxDownloadBytes = std::int64_t{1} << 30;

// The path of the running executable, from the process's own link (a
// trailing " (deleted)" removed).
base::Result<std::string> RunningExecutablePath();

// Where an update to `new_version` goes: the running path itself, unless
// `current_version` is neither empty nor exactly "dev" and the file name
// holds it, in which case its first occurrence in the name is replaced by
// `new_version` (orvalis-0.0.38 becomes orvalis-0.0.39). A new version that
// is not a plain name is refused ("invalid version %q").
base::Result<std::string> getTargetExePath(std::string_view current_path, std::string_view current_version,
                                           std::string_view new_version);

// Downloads `url` (https only, 300 s overall, at most `max_bytes`) into a
// new file at `dest_path` created 0600 with O_EXCL|O_NOFOLLOW after a
// leftover is removed, and returns its open descriptor (the caller closes
// it). Another status than 200 is "bad status: %s"; a refused download
// leaves no file.
base::Result<int> downloadFile(const webtaskrun::LocalRunner& http, const std::string& url,
                               const std::string& dest_path, std::int64_t max_bytes = kMaxDownloadBytes);

// Compares the SHA-256 of the file's whole content, as 64 lower-case hex
// digits, with `expected` as exact text: "hash mismatch: expected %s, got %s".
base::Status verifySHA256(int fd, std::string_view expected);

// Verifies the pure Ed25519 signature (hex in either case) of the file's
// whole content with the public key (hex): "invalid public key: %w",
// "invalid public key size", "invalid signature: %w", "invalid signature
// size", "signature verification failed".
base::Status verifySignature(int fd, std::string_view signature_hex, std::string_view public_key_hex);

// Calls a plain function; the hooks below are set once during start-up.
using RecordActivityFunc = std::function<void(const std::string& action, const std::string& details)>;

class Installer {
 public:
  struct Options {
    std::shared_ptr<const webtaskrun::LocalRunner> http;
    std::string public_key = std::string(kBuiltInPublicKey);
    std::string platform = std::string(kPlatform);
    std::string data_dir;
    std::function<base::Result<std::string>()> executable_path = RunningExecutablePath;
    // True when a service manager starts this executable by its path: the
    // installed file must then keep that path.
    std::function<bool()> keeps_running_path;
    // Runs after a successful installation that asked for a restart.
    std::function<base::Status(const std::string& exe_path)> restart;
    RecordActivityFunc record_activity;
    std::int64_t max_download_bytes = kMaxDownloadBytes;
  };

  explicit Installer(Options options);

  // Installs the manifest's server executable. With `should_restart` the
  // activity hook records the installation and the server restarts on the
  // new file; a restart that fails is logged and returned (the restart put
  // the listeners back), and the new file stays installed.
  base::Status ApplyUpdate(const VersionManifest& manifest, bool should_restart, std::string_view current_version);

  // The path of a verified cached agent executable of the manifest's agent
  // version for `platform`, downloading it when missing or damaged.
  base::Result<std::string> EnsureAgentBinaryCached(const VersionManifest& manifest, std::string_view platform);

  void SetDataDir(std::string dir);
  void SetPublicKey(std::string hex);
  void SetRecordActivityHook(RecordActivityFunc hook);
  void SetRestart(std::function<base::Status(const std::string& exe_path)> restart);

 private:
  Options snapshot() const;

  mutable std::mutex options_lock_;
  Options options_;
};

// The process's installer: the update client of DefaultReleases, the
// built-in key, the running executable and Restart.
Installer& DefaultInstaller();

// The default installer's functions.
inline base::Status ApplyUpdate(const VersionManifest& manifest, bool should_restart,
                                std::string_view current_version) {
  return DefaultInstaller().ApplyUpdate(manifest, should_restart, current_version);
}
inline base::Result<std::string> EnsureAgentBinaryCached(const VersionManifest& manifest, std::string_view platform) {
  return DefaultInstaller().EnsureAgentBinaryCached(manifest, platform);
}
// The data directory of the agent cache (set by the daemon start-up).
inline void SetDataDir(std::string dir) { DefaultInstaller().SetDataDir(std::move(dir)); }
inline void SetRecordActivityHook(RecordActivityFunc hook) { DefaultInstaller().SetRecordActivityHook(std::move(hook)); }
// For tests: the default installer's verification key. Ignored by release
// builds.
void SetPublicKeyForTesting(std::string hex);

// Removes the backups that earlier updates left beside `exe_path`: its own
// ".old", and every regular file of the same family ending in ".old"
// (the family is the name up to and including its first dash not at the
// start, or the whole name; "orvalis-agent-" for agents), never the file
// the process runs from. Never fails; logs what it removes.
void CleanupOldExecutable(const std::string& exe_path);
void CleanupOldExecutable();

}  // namespace orvalis::updater
