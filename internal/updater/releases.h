#pragma once
// The reading side of the self-updater: fetches the latest-release manifest
// and the version list from the update server (https only, certificates
// verified, bodies of at most 1 MiB), and keeps what it last got.
//
// Releases holds the process-wide state of one updater: the manifest of the
// last successful check (AvailableVersion), the start of the last check
// attempt (LastCheckTime), and the version list cached for five minutes.
// All of it is guarded by one lock; a stored manifest is never changed, so
// a reader may keep the pointer it took after a newer check replaced it.
// The HTTP requests run without the lock. Any thread may call any member.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/updater/manifest.h"
#include "internal/webtaskrun/local_runner.h"

namespace orvalis::updater {

inline constexpr const char* kDefaultManifestURL = "https://releases.orvalis.io/latest.json";
inline constexpr const char* kDefaultVersionsURL = "https://releases.orvalis.io/versions.json";
// Manifest and version-list bodies beyond this are refused.
inline constexpr std::size_t kMaxDocumentBytes = 1 << 20;
// A reader that finds no manifest, or one whose check began longer ago than
// this, checks again first.
inline constexpr std::chrono::seconds kFreshFor{300};
inline constexpr std::chrono::seconds kVersionsCacheFor{300};

struct CheckResult {
  std::shared_ptr<const VersionManifest> manifest;
  bool newer = false;  // the manifest's server version is newer than the running one
};

// The one HTTP client of the updater: https only, for redirects too, with
// the given trusted roots (empty: the system's).
std::shared_ptr<const webtaskrun::LocalRunner> NewUpdateRunner(std::string ca_pem = {});

// "<what> must use https" unless `url` is an https address.
base::Status RequireHTTPS(std::string_view url, std::string_view what);

class Releases {
 public:
  struct Options {
    base::Clock* clock = &base::SystemClock();
    std::shared_ptr<const webtaskrun::LocalRunner> http;  // null: NewUpdateRunner()
    std::string manifest_url = kDefaultManifestURL;
    std::string versions_url = kDefaultVersionsURL;
    // The running program's version, which EnsureFresh checks against.
    std::string version;
  };

  explicit Releases(Options options);

  std::string ManifestURL() const;
  void SetManifestURL(std::string url);
  std::string VersionsURL() const;
  void SetVersionsURL(std::string url);

  std::shared_ptr<const VersionManifest> AvailableVersion() const;
  // The zero time before the first check.
  base::Time LastCheckTime() const;

  // Fetches the latest-release manifest (10 s overall), stores it and says
  // whether its server version is newer than `current_version`. Transport
  // and decode errors come back unchanged; another status than 200 is
  // "failed to fetch manifest: 404 Not Found". LastCheckTime moves first,
  // so a failed check moves it too.
  base::Result<CheckResult> CheckForUpdates(std::string_view current_version);

  // The version list, from the cache while it is younger than five minutes.
  // Failures are not cached; another status than 200 is "failed to fetch
  // versions manifest: %s".
  base::Result<std::shared_ptr<const VersionsManifest>> FetchVersions();

  // A manifest whose entries are the first listed entries of exactly these
  // versions (an empty argument leaves its entry empty): "server version %s
  // not found", "agent version %s not found".
  base::Result<VersionManifest> GetVersionManifestForRevert(std::string_view server_version,
                                                            std::string_view agent_version);

  // The freshness rule of every reader: without a manifest, or when the last
  // check began more than five minutes ago, checks first (its failure is
  // ignored). Concurrent callers share one running check: they wait for it
  // instead of starting their own. Returns the manifest held afterwards.
  std::shared_ptr<const VersionManifest> EnsureFresh();

  const std::shared_ptr<const webtaskrun::LocalRunner>& http() const { return options_.http; }
  base::Clock& clock() const { return *options_.clock; }

 private:
  // The body of a 200 answer to GET `url`, or the status text of another.
  struct Fetched {
    int status = 0;
    std::string body;
  };
  base::Result<Fetched> Get(const std::string& url) const;
  bool IsFresh() const;

  Options options_;

  mutable std::mutex state_lock_;
  std::shared_ptr<const VersionManifest> available_;
  base::Time last_check_{};
  std::shared_ptr<const VersionsManifest> cached_versions_;
  base::Time versions_fetched_{};

  std::mutex fresh_lock_;
  std::condition_variable fresh_done_;
  bool checking_ = false;
};

// The process's updater, with the build's version, the manifest address of
// the updater_manifest_url setting and the fixed version-list address.
Releases& DefaultReleases();

// Whether this build honours the test seams: ORVALIS_TEST_UPDATE_CA_FILE
// (extra trusted roots for the update client) and the setters below.
// Release builds ignore all of them.
bool TestHooksEnabled();
// For tests: the default updater's version-list address. Ignored by
// release builds.
void SetVersionsURLForTesting(std::string url);

// The default updater's functions, for the callers that the Parts name.
inline base::Result<CheckResult> CheckForUpdates(std::string_view current_version) {
  return DefaultReleases().CheckForUpdates(current_version);
}
inline std::shared_ptr<const VersionManifest> AvailableVersion() { return DefaultReleases().AvailableVersion(); }
inline base::Time LastCheckTime() { return DefaultReleases().LastCheckTime(); }
inline std::shared_ptr<const VersionManifest> EnsureFresh() { return DefaultReleases().EnsureFresh(); }
inline base::Result<std::shared_ptr<const VersionsManifest>> FetchVersions() {
  return DefaultReleases().FetchVersions();
}
inline base::Result<VersionManifest> GetVersionManifestForRevert(std::string_view server_version,
                                                                 std::string_view agent_version) {
  return DefaultReleases().GetVersionManifestForRevert(server_version, agent_version);
}

}  // namespace orvalis::updater
