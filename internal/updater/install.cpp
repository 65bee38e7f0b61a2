/*
 * Downloads release executables, verifies their SHA-256 and Ed25519 signature, and puts them in
 * place by rename. ApplyUpdate swaps the server's own executable and can restart it, while
 * EnsureAgentBinaryCached fills a cache of agent executables; both use the same path of lock file,
 * temporary file, the two checks, fsync and rename. Installer's options are guarded by a mutex and
 * copied at the start of each operation. CleanupOldExecutable later removes the ".old" backups
 * that ApplyUpdate leaves behind.
 */
#include "internal/updater/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/text.h"
#include "internal/log/log.h"
#include "internal/svc/manager.h"
#include "internal/svc/service.h"
#include "internal/updater/releases.h"
#include "internal/updater/restart.h"
#include "internal/webtaskrun/request.h"
#include "internal/webtaskrun/web_task_runner.h"

namespace orvalis::updater {

namespace {

// Handed to the HTTP runner for each download: 300 seconds, or five minutes.
constexpr std::chrono::seconds kDownloadTimeout{300};
constexpr const char* kAgentFilePrefix = "orvalis-agent-";

namespace fs = std::filesystem;

// A descriptor closed with the value.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  // The source is left with -1, which its destructor skips, so the descriptor is closed exactly
  // once. Declaring this constructor also rules out copies.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// An exclusive flock on `path` (created 0600 when missing), held until the
// value goes away. The lock file stays: removing it would let a second
// process lock a new file while a third still holds the old one.
base::Result<Fd> LockFile(const std::string& path) {
  // O_CLOEXEC matters for the lock itself: flock belongs to the open file description, so a child
  // that inherited the descriptor would hold the lock after we closed ours. O_NOFOLLOW refuses a
  // symbolic link in place of the lock file.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::SysError("open", path, errno));
  Fd lock(fd);
  // Waits without a time limit for the current holder; a signal only restarts the wait.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return base::Fail(base::SysError("lock", path, errno));
  }
  return lock;
}

// Removes `path` when the value goes away, unless kept.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // An empty path tells the destructor that there is nothing to remove.
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

// A rename is sure to survive a power loss only once the directory holding the name has been
// synced; syncing the file alone covers its contents.
base::Status SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::SysError("open", dir, errno));
  Fd closer(fd);
  if (::fsync(fd) != 0) return base::Fail(base::SysError("sync", dir, errno));
  return base::Ok();
}

// Replaces an existing `to` in one step, but only within one file system, which is why callers
// create temporary files beside their targets.
base::Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(base::SysError("rename", from + " " + to, errno));
  return base::Ok();
}

// lstat does not follow links, so a dangling symbolic link counts as existing. Any error, not just
// a missing file, reads as false.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether the systemd unit of the service names an executable: it then
// starts by that path, whatever a versioned install would call the file.
bool ServiceUnitExists() { return Exists(std::string(svc::kDefaultUnitDir) + "/orvalis.service"); }

}  // namespace

// The link follows renames, so after ApplyUpdate has moved the running file aside this names the
// backup rather than the original path.
base::Result<std::string> RunningExecutablePath() {
  std::error_code ec;
  auto link = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail("readlink /proc/self/exe: " + ec.message());
  std::string path = link.string();
  // A running file that was renamed and removed reads "<path> (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

// Replaces the first occurrence of the current version in the file name, never in the directory:
// "/opt/orvalis-0.0.38" going from 0.0.38 to 0.0.39 gives "/opt/orvalis-0.0.39". A name without
// the version comes back unchanged, which means an install in place.
base::Result<std::string> getTargetExePath(std::string_view current_path, std::string_view current_version,
                                           std::string_view new_version) {
  // The version becomes part of a file name, so it is checked before any path is built from it.
  if (auto plain = CheckVersionName(new_version); !plain) return base::Fail(plain.error());
  fs::path current{std::string(current_path)};
  std::string name = current.filename().string();
  // The empty case needs its own test: find would match an empty string at position 0, and the new
  // version would be put in front of the name.
  if (current_version.empty() || current_version == "dev") return std::string(current_path);
  auto at = name.find(current_version);
  if (at == std::string::npos) return std::string(current_path);
  name.replace(at, current_version.size(), new_version);
  return (current.parent_path() / name).string();
}

// Returns an open descriptor that the caller owns and must close. On success the file stays at
// dest_path with mode 0600 and the caller has to remove or rename it; on failure after its
// creation it is unlinked here.
base::Result<int> downloadFile(const webtaskrun::LocalRunner& http, const std::string& url,
                               const std::string& dest_path, std::int64_t max_bytes) {
  if (auto https = RequireHTTPS(url, "download URL"); !https) return base::Fail(https.error());
  // A leftover of an earlier attempt (or anything planted there) goes first;
  // the new file is ours alone and readable by nobody else until verified.
  if (::unlink(dest_path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::SysError("remove", dest_path, errno));
  }
  // O_EXCL makes the open fail if something appears at the path after the unlink, instead of
  // writing into it.
  int raw = ::open(dest_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return base::Fail(base::SysError("open", dest_path, errno));
  Fd fd(raw);
  // Declared only after the open succeeded, so a failed open never removes a file that is not
  // ours.
  RemoveOnExit cleanup(dest_path);

  std::int64_t written = 0;
  webtaskrun::BodySink sink = [&](int status, std::string_view chunk) -> base::Status {
    // The body of an error answer is dropped without failing the stream, so that the status check
    // below can report the real cause.
    if (status != 200) return base::Ok();
    written += static_cast<std::int64_t>(chunk.size());
    // The limit is tested before writing, so the file never grows past it: with a limit of 100,
    // two chunks of 60 fail at 120 with 60 bytes on disk.
    if (written > max_bytes) return base::Fail(base::Errorf("download larger than {} bytes", max_bytes));
    while (!chunk.empty()) {
      ssize_t n = ::write(fd.get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::SysError("write", dest_path, errno));
      // write may take only part of a chunk. If 600 of 1000 bytes were accepted, the loop goes on
      // with the remaining 400.
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return base::Ok();
  };
  auto answer = http.Stream(base::Context::Background(), url, kDownloadTimeout, sink);
  if (!answer) return base::Fail(answer.error());
  if (answer->StatusCode != 200) return base::Fail("bad status: " + webtaskrun::StatusText(answer->StatusCode));
  // The first descriptor is write-only, while the checks have to read, so the file is opened a
  // second time.
  int reopened = ::open(dest_path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (reopened < 0) return base::Fail(base::SysError("open", dest_path, errno));
  // The descriptor we wrote through must still be the file at the path.
  struct stat a {}, b {};
  // Inode numbers are unique only within one file system, hence the comparison of the device as
  // well.
  if (::fstat(fd.get(), &a) != 0 || ::fstat(reopened, &b) != 0 || a.st_ino != b.st_ino || a.st_dev != b.st_dev) {
    ::close(reopened);
    return base::Fail(dest_path + " was replaced during the download");
  }
  cleanup.Keep();
  return reopened;
}

// Reads with pread from offset 0, so it neither depends on nor moves the file position and another
// check can use the same descriptor. The digests are compared as text, so `expected` must use the
// letter case that HexEncode produces.
base::Status verifySHA256(int fd, std::string_view expected) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return base::Fail("sha256: init failed");
  // One buffer of 1 MiB is reused, which keeps memory use flat for large files.
  std::vector<char> chunk(1 << 20);
  off_t offset = 0;
  while (true) {
    ssize_t n = ::pread(fd, chunk.data(), chunk.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::SysError("read", "downloaded file", errno));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<std::size_t>(n));
    offset += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  std::string got = base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
  if (got != expected) {
    return base::Fail("hash mismatch: expected " + std::string(expected) + ", got " + got);
  }
  return base::Ok();
}

// Takes the key and the signature as hex: 32 bytes, or 64 digits, and 64 bytes, or 128 digits.
// Wrong lengths are rejected before the file is read. The whole file is held in memory, which for
// downloads is bounded by max_download_bytes.
base::Status verifySignature(int fd, std::string_view signature_hex, std::string_view public_key_hex) {
  auto key = base::HexDecode(public_key_hex);
  if (!key) return base::Fail(base::Wrap(key.error(), "invalid public key"));
  if (key->size() != 32) return base::Fail("invalid public key size");
  auto signature = base::HexDecode(signature_hex);
  if (!signature) return base::Fail(base::Wrap(signature.error(), "invalid signature"));
  if (signature->size() != 64) return base::Fail("invalid signature size");

  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::SysError("stat", "downloaded file", errno));
  std::string content(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < content.size()) {
    ssize_t n = ::pread(fd, content.data() + got, content.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::SysError("read", "downloaded file", errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // If the file became shorter after fstat, reading ended early; the unused zero bytes must not
  // count as part of the message.
  content.resize(got);

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()), 32),
      EVP_PKEY_free);
  if (!pkey) return base::Fail("invalid public key: not an Ed25519 key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Pure Ed25519: no digest, the whole message in one call.
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                             reinterpret_cast<const unsigned char*>(content.data()), content.size()) == 1;
  // Failed setup and a signature that does not match end in the same error, so nothing passes
  // unless every step returned 1.
  if (!ok) return base::Fail("signature verification failed");
  return base::Ok();
}

Installer::Installer(Options options) : options_(std::move(options)) {
  // Only fills the gap: a caller's own function stays. The default keeps the path when running as
  // a service or when a unit file exists.
  if (!options_.keeps_running_path) {
    options_.keeps_running_path = [] { return svc::ServiceRunning() || ServiceUnitExists(); };
  }
}

// Working on a copy means the mutex is not held during a download. A setter called meanwhile
// affects the next operation, not the current one.
Installer::Options Installer::snapshot() const {
  std::lock_guard lock(options_lock_);
  return options_;
}

void Installer::SetDataDir(std::string dir) {
  std::lock_guard lock(options_lock_);
  options_.data_dir = std::move(dir);
}

void Installer::SetPublicKey(std::string hex) {
  std::lock_guard lock(options_lock_);
  options_.public_key = std::move(hex);
}

void Installer::SetRecordActivityHook(RecordActivityFunc hook) {
  std::lock_guard lock(options_lock_);
  options_.record_activity = std::move(hook);
}

void Installer::SetRestart(std::function<base::Status(const std::string& exe_path)> restart) {
  std::lock_guard lock(options_lock_);
  options_.restart = std::move(restart);
}

// Installs the manifest's server executable for this platform and, if asked, restarts into it.
// Everything up to the first rename leaves the installed file untouched, so an error there changes
// nothing that runs. An error from the restart step is different: the new file is already in place
// by then.
base::Status Installer::ApplyUpdate(const VersionManifest& manifest, bool should_restart,
                                    std::string_view current_version) {
  const Options o = snapshot();
  const std::string& version = manifest.server.version;
  // Points into the manifest, which therefore has to outlive its use here; null stands for no
  // entry for the platform.
  const BinaryInfo* binary = nullptr;
  if (manifest.server.binaries) {
    auto it = manifest.server.binaries->find(o.platform);
    if (it != manifest.server.binaries->end()) binary = &it->second;
  }
  if (binary == nullptr) return base::Fail("no binary available for platform " + o.platform);
  if (auto plain = CheckVersionName(version); !plain) return base::Fail(plain.error());
  log::Info("Applying update", {{"version", version}, {"url", webtaskrun::LogURL(binary->url)}});

  auto running = o.executable_path();
  if (!running) return base::Fail(base::Wrap(running.error(), "get executable path"));
  std::string target = *running;
  // With a fixed start path, the new executable must take over the old name, or the next start
  // would not find it.
  if (!o.keeps_running_path()) {
    auto versioned = getTargetExePath(*running, current_version, version);
    if (!versioned) return base::Fail(versioned.error());
    target = *versioned;
  }
  const std::string dir = fs::path(*running).parent_path().string();
  // Both names must lie in one directory, since the renames and the single directory sync below
  // rely on it.
  if (fs::path(target).parent_path().string() != dir) return base::Fail("invalid version " + base::Quote(version));
  const std::string temporary = target + ".new";

  {
    // The lock is named after the running file, so processes started from the same path exclude
    // each other. The enclosing block releases it before the restart.
    auto lock = LockFile(*running + ".lock");
    if (!lock) return base::Fail(base::Wrap(lock.error(), "lock installation"));
    // Another process may have installed while we waited: the file we run
    // from is then its backup, which must stay.
    if (struct stat st {}; ::stat(running->c_str(), &st) != 0) {
      return base::Fail(base::Wrap(base::SysError("stat", *running, errno), "get executable path"));
    }
    auto downloaded = downloadFile(*o.http, binary->url, temporary, o.max_download_bytes);
    if (!downloaded) return base::Fail(base::Wrap(downloaded.error(), "download binary"));
    Fd fd(*downloaded);
    // Declared after the lock and so destroyed before it: the temporary file is removed while
    // other installers are still kept out.
    RemoveOnExit cleanup(temporary);
    // Both checks read through the descriptor, and fchmod and fsync use it too, so they all act on
    // the one file that was opened.
    if (auto ok = verifySHA256(fd.get(), binary->sha256); !ok) return base::Fail(base::Wrap(ok.error(), "verify SHA256"));
    if (auto ok = verifySignature(fd.get(), binary->signature, o.public_key); !ok) {
      return base::Fail(base::Wrap(ok.error(), "verify signature"));
    }
    // Executable only once both checks passed, and on disk before the swap.
    if (::fchmod(fd.get(), 0755) != 0) {
      return base::Fail(base::Wrap(base::SysError("chmod", temporary, errno), "chmod new binary"));
    }
    if (::fsync(fd.get()) != 0) {
      return base::Fail(base::Wrap(base::SysError("sync", temporary, errno), "install new binary"));
    }
    const std::string backup = *running + ".old";
    (void)::unlink(backup.c_str());
    // The process goes on running from the renamed file. For an update from 0.0.38 to 0.0.39,
    // "orvalis-0.0.38" becomes "orvalis-0.0.38.old", then "orvalis-0.0.39.new" becomes
    // "orvalis-0.0.39". If the second rename fails, the first is reversed so that the old path can
    // be started again.
    if (auto ok = Rename(*running, backup); !ok) return base::Fail(base::Wrap(ok.error(), "backup current binary"));
    if (auto ok = Rename(temporary, target); !ok) {
      (void)Rename(backup, *running);
      return base::Fail(base::Wrap(ok.error(), "install new binary"));
    }
    cleanup.Keep();
    // The swap has already happened, so a failed sync is a warning and not a failed update.
    if (auto synced = SyncDirectory(dir); !synced) log::Warn("sync executable directory", {{"error", synced.error()}});
  }
  log::Info("Update applied successfully.");
  // Without a restart the old code keeps running, and no activity is recorded.
  if (!should_restart) return base::Ok();
  // Recorded before the restart, because this process may not continue after it.
  if (o.record_activity) o.record_activity("Server Update Applied", "Updated to version " + version);
  if (!o.restart) return base::Fail("restart: not available");
  if (auto restarted = o.restart(target); !restarted) {
    log::Error("Failed to restart after update", {{"error", restarted.error()}});
    return base::Fail(base::Wrap(restarted.error(), "restart"));
  }
  return base::Ok();
}

// Returns the path of a verified agent executable, downloading it only when no cached file matches
// the manifest's hash. The result is a file such as
// "updates/agent/0.0.12/orvalis-agent-<platform>" under the data directory.
base::Result<std::string> Installer::EnsureAgentBinaryCached(const VersionManifest& manifest,
                                                              std::string_view platform) {
  const Options o = snapshot();
  const std::string version = manifest.agent.version;
  const BinaryInfo* binary = nullptr;
  if (manifest.agent.binaries) {
    auto it = manifest.agent.binaries->find(std::string(platform));
    if (it != manifest.agent.binaries->end()) binary = &it->second;
  }
  if (binary == nullptr) return base::Fail("no agent binary available for platform " + std::string(platform));
  if (auto plain = CheckVersionName(version); !plain) return base::Fail(plain.error());
  // The platform comes from the caller and goes into a file name, so it has to be a plain name
  // just as the version does.
  if (!IsPlainName(platform)) return base::Fail("invalid platform " + base::Quote(platform));

  const std::string dir = (fs::path(o.data_dir) / "updates" / "agent" / version).string();
  const std::string path = dir + "/" + kAgentFilePrefix + std::string(platform);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Fail(base::Wrap(base::Error(ec.message()), "create cache directory"));
  fs::permissions(dir, fs::perms(0755), ec);

  // The check runs under the lock, so a second filler finds the finished file.
  auto lock = LockFile(path + ".lock");
  if (!lock) return base::Fail(base::Wrap(lock.error(), "lock agent cache"));
  if (int cached = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); cached >= 0) {
    Fd fd(cached);
    // The hash alone decides here, since a file gets this name only after its signature was
    // verified too. A manifest with another hash for the same version leads to a new download.
    if (verifySHA256(fd.get(), binary->sha256)) return path;
    log::Warn("cached agent binary hash mismatch, re-downloading", {{"path", path}});
  } else if (errno != ENOENT) {
    // Reached for example when the path is a symbolic link, which O_NOFOLLOW refuses. The final
    // rename then replaces the link itself, not its target.
    log::Warn("cached agent binary hash mismatch, re-downloading", {{"path", path}});
  }
  log::Info("Caching agent binary",
            {{"version", version}, {"platform", std::string(platform)}, {"url", webtaskrun::LogURL(binary->url)}});
  // The temporary name is the same for every filler, so the lock is what keeps two of them from
  // removing each other's file.
  const std::string temporary = path + ".tmp";
  auto downloaded = downloadFile(*o.http, binary->url, temporary, o.max_download_bytes);
  if (!downloaded) return base::Fail(base::Wrap(downloaded.error(), "download agent binary"));
  Fd fd(*downloaded);
  RemoveOnExit cleanup(temporary);
  if (auto ok = verifySHA256(fd.get(), binary->sha256); !ok) {
    return base::Fail(base::Wrap(ok.error(), "verify agent binary SHA256"));
  }
  if (auto ok = verifySignature(fd.get(), binary->signature, o.public_key); !ok) {
    return base::Fail(base::Wrap(ok.error(), "verify agent binary signature"));
  }
  // Agents download it from us: readable, and on disk before it has its name.
  if (::fchmod(fd.get(), 0644) != 0 || ::fsync(fd.get()) != 0) {
    return base::Fail(base::Wrap(base::SysError("sync", temporary, errno), "save cached agent binary"));
  }
  // Readers of the path see either the old file or the complete new one, never a partial download.
  if (auto ok = Rename(temporary, path); !ok) return base::Fail(base::Wrap(ok.error(), "save cached agent binary"));
  cleanup.Keep();
  (void)SyncDirectory(dir);
  return path;
}

Installer& DefaultInstaller() {
  // Built on first use and never destroyed, so the background thread can use it until the process
  // ends. It shares the HTTP runner of the default Releases.
  static auto* installer = [] {
    Installer::Options options;
    options.http = DefaultReleases().http();
    options.restart = Restart;
    return new Installer(std::move(options));
  }();
  return *installer;
}

void SetPublicKeyForTesting(std::string hex) {
  if (TestHooksEnabled()) DefaultInstaller().SetPublicKey(std::move(hex));
}

namespace {

// The name prefix of the executable's family of versioned backups.
std::string FamilyPrefix(const std::string& name) {
  // Tested first because the dash rule below would shorten an agent's name to "orvalis-", which
  // also covers the server's versioned names. That rule turns "orvalis-0.0.38" into "orvalis-",
  // and a name without a dash is used whole.
  if (name.starts_with(kAgentFilePrefix)) return kAgentFilePrefix;
  auto dash = name.find('-');
  if (dash != std::string::npos && dash != 0) return name.substr(0, dash + 1);
  return name;
}

}  // namespace

// Removes the direct backup of `exe_path`, then backups of other versions in the same directory.
// Failures are only logged, so a leftover file does not hinder the caller.
void CleanupOldExecutable(const std::string& exe_path) {
  const std::string backup = exe_path + ".old";
  struct stat st {};
  if (::lstat(backup.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    log::Info("Removing old executable backup", {{"path", backup}});
    if (::unlink(backup.c_str()) != 0) {
      log::Warn("Failed to remove old executable backup",
                {{"path", backup}, {"error", base::SysError("remove", backup, errno)}});
    }
  }
  const fs::path exe{exe_path};
  const std::string dir = exe.parent_path().string();
  struct stat running {};
  bool have_running = ::stat(exe_path.c_str(), &running) == 0;
  const std::string prefix = FamilyPrefix(exe.filename().string());
  // A path without a directory part has an empty parent, which stands for the current directory.
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return;
  // The names are collected first, so no file is removed while the directory is still being read.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  for (const auto& name : names) {
    // ApplyUpdate names a backup after the old path, so a process running as "orvalis-0.0.39"
    // finds "orvalis-0.0.38.old" only through this search by prefix.
    if (!name.ends_with(".old") || !name.starts_with(prefix)) continue;
    const std::string path = (exe.parent_path() / name).string();
    // Only regular files, never the file this process runs from.
    if (path == backup || path == exe_path) continue;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Compares the files themselves, since the running executable may also be reachable under a
    // second name.
    if (have_running && st.st_dev == running.st_dev && st.st_ino == running.st_ino) continue;
    log::Info("Removing old versioned executable backup", {{"path", path}});
    if (::unlink(path.c_str()) != 0) {
      log::Warn("Failed to remove old versioned executable backup",
                {{"path", path}, {"error", base::SysError("remove", path, errno)}});
    }
  }
}

void CleanupOldExecutable() {
  auto exe = RunningExecutablePath();
  if (!exe) return;
  CleanupOldExecutable(*exe);
}

}  // namespace orvalis::updater
