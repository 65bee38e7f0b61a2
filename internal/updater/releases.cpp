/*
 * Fetches the release documents over https, decodes them and keeps the last good results for all
 * threads. CheckForUpdates and FetchVersions follow one path: copy the address under state_lock_,
 * check its scheme, download through Get without the lock, parse, and store only a complete
 * result, so a failure leaves the previous one in place. EnsureFresh sits on top and uses
 * fresh_lock_ and checking_ to let its callers share one check. The remaining options are set at
 * construction and read without a lock.
 */
#include "internal/updater/releases.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "internal/base/context.h"
#include "internal/base/text.h"
#include "internal/log/log.h"
#include "internal/webtaskrun/request.h"
#include "pkg/buildinfo/buildinfo.h"

namespace orvalis::updater {

namespace {

constexpr std::chrono::seconds kDocumentTimeout{10};

std::string TestCAFromEnvironment() {
  // Tested first, so that a build without the hooks does not look at the environment. An empty
  // result, also from a file that cannot be opened, selects the system's roots.
  if (!TestHooksEnabled()) return {};
  const char* file = std::getenv("ORVALIS_TEST_UPDATE_CA_FILE");
  if (file == nullptr || *file == '\0') return {};
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

std::shared_ptr<const webtaskrun::LocalRunner> NewUpdateRunner(std::string ca_pem) {
  webtaskrun::ClientOptions options;
  options.ca_pem = std::move(ca_pem);
  // RequireHTTPS sees only the first address; this setting covers the redirects that follow.
  options.https_only = true;
  return std::make_shared<const webtaskrun::LocalRunner>(std::make_shared<webtaskrun::Client>(std::move(options)));
}

base::Status RequireHTTPS(std::string_view url, std::string_view what) {
  if (base::ToLower(url.substr(0, 8)) != "https://") return base::Fail(std::string(what) + " must use https");
  return base::Ok();
}

Releases::Releases(Options options) : options_(std::move(options)) {
  // Get uses the pointer without a test, so it must be set from here on.
  if (!options_.http) options_.http = NewUpdateRunner();
}

std::string Releases::ManifestURL() const {
  // The copy is made under the lock because SetManifestURL may replace the string at the same
  // time.
  std::lock_guard lock(state_lock_);
  return options_.manifest_url;
}

void Releases::SetManifestURL(std::string url) {
  std::lock_guard lock(state_lock_);
  options_.manifest_url = std::move(url);
}

std::string Releases::VersionsURL() const {
  std::lock_guard lock(state_lock_);
  return options_.versions_url;
}

void Releases::SetVersionsURL(std::string url) {
  std::lock_guard lock(state_lock_);
  options_.versions_url = std::move(url);
}

std::shared_ptr<const VersionManifest> Releases::AvailableVersion() const {
  std::lock_guard lock(state_lock_);
  return available_;
}

base::Time Releases::LastCheckTime() const {
  std::lock_guard lock(state_lock_);
  return last_check_;
}

base::Result<Releases::Fetched> Releases::Get(const std::string& url) const {
  Fetched out;
  std::size_t received = 0;
  webtaskrun::BodySink sink = [&](int status, std::string_view chunk) -> base::Status {
    if (status != 200) return base::Ok();  // only the status text is used
    received += chunk.size();
    // Tested before appending, so the body never grows beyond the limit: 1048576 bytes pass, one
    // more fails.
    if (received > kMaxDocumentBytes) return base::Fail("response body larger than 1 MiB");
    out.body.append(chunk);
    return base::Ok();
  };
  // The background context brings no cancellation from the caller; the timeout is what limits the
  // wait.
  auto answer = options_.http->Stream(base::Context::Background(), url, kDocumentTimeout, sink);
  if (!answer) return base::Fail(answer.error());
  out.status = answer->StatusCode;
  return out;
}

base::Result<CheckResult> Releases::CheckForUpdates(std::string_view current_version) {
  // Copied once, so the log, the scheme check and the request use the same address even if it is
  // changed meanwhile.
  const std::string url = ManifestURL();
  log::Debug("Checking for updates", {{"url", webtaskrun::LogURL(url)}});
  {
    std::lock_guard lock(state_lock_);
    // Set before anything can fail. With an older manifest in hand, a failed check therefore
    // counts as fresh for five minutes; without one, IsFresh stays false and the next reader tries
    // again.
    last_check_ = options_.clock->Now();
  }
  if (auto https = RequireHTTPS(url, "manifest URL"); !https) return base::Fail(https.error());
  auto fetched = Get(url);
  if (!fetched) return base::Fail(fetched.error());
  if (fetched->status != 200) {
    return base::Fail("failed to fetch manifest: " + webtaskrun::StatusText(fetched->status));
  }
  auto manifest = ParseVersionManifest(fetched->body);
  if (!manifest) return base::Fail(manifest.error());
  auto stored = std::make_shared<const VersionManifest>(std::move(*manifest));
  {
    std::lock_guard lock(state_lock_);
    available_ = stored;
  }
  // Answers from its own `stored`, since another thread may have replaced available_ by now.
  return CheckResult{stored, IsNewerVersion(current_version, stored->server.version)};
}

base::Result<std::shared_ptr<const VersionsManifest>> Releases::FetchVersions() {
  const auto now = options_.clock->Now();
  std::string url;
  {
    std::lock_guard lock(state_lock_);
    // A list aged exactly 300 seconds is fetched again. The address plays no part here, so a
    // changed one is first used once the cached list has expired.
    if (cached_versions_ && now - versions_fetched_ < kVersionsCacheFor) return cached_versions_;
    url = options_.versions_url;
  }
  log::Debug("Fetching all available versions", {{"url", webtaskrun::LogURL(url)}});
  if (auto https = RequireHTTPS(url, "versions URL"); !https) return base::Fail(https.error());
  auto fetched = Get(url);
  if (!fetched) return base::Fail(fetched.error());
  if (fetched->status != 200) {
    return base::Fail("failed to fetch versions manifest: " + webtaskrun::StatusText(fetched->status));
  }
  auto list = ParseVersionsManifest(fetched->body);
  if (!list) return base::Fail(list.error());
  auto stored = std::make_shared<const VersionsManifest>(std::move(*list));
  std::lock_guard lock(state_lock_);
  cached_versions_ = stored;
  // Read anew, so that the age counts from the arrival of the list and not from the start of the
  // request.
  versions_fetched_ = options_.clock->Now();
  return stored;
}

base::Result<VersionManifest> Releases::GetVersionManifestForRevert(std::string_view server_version,
                                                                    std::string_view agent_version) {
  // Fetched even when both versions are empty, so that call can fail too. `list` keeps the entries
  // alive while `first` points into them.
  auto list = FetchVersions();
  if (!list) return base::Fail(list.error());
  auto first = [](const std::vector<VersionInfo>& entries, std::string_view version) -> const VersionInfo* {
    for (const auto& entry : entries) {
      // An exact text match, without the version rules: "v1.2" does not find "1.2".
      if (entry.version == version) return &entry;
    }
    return nullptr;
  };
  VersionManifest out;
  if (!server_version.empty()) {
    const VersionInfo* entry = first((*list)->server, server_version);
    if (entry == nullptr) return base::Fail("server version " + std::string(server_version) + " not found");
    out.server = *entry;
  }
  if (!agent_version.empty()) {
    const VersionInfo* entry = first((*list)->agent, agent_version);
    if (entry == nullptr) return base::Fail("agent version " + std::string(agent_version) + " not found");
    out.agent = *entry;
  }
  return out;
}

bool Releases::IsFresh() const {
  std::lock_guard lock(state_lock_);
  // Takes state_lock_ while EnsureFresh holds fresh_lock_; code that needs both must keep that
  // order to avoid a deadlock.
  return available_ && options_.clock->Now() - last_check_ <= kFreshFor;
}

std::shared_ptr<const VersionManifest> Releases::EnsureFresh() {
  std::unique_lock lock(fresh_lock_);
  // Must come before IsFresh: a running check has already moved last_check_, so an old manifest
  // would look fresh and be returned without waiting.
  if (checking_) {
    fresh_done_.wait(lock, [this] { return !checking_; });
    return AvailableVersion();
  }
  if (IsFresh()) return AvailableVersion();
  // Set under the same lock as the tests above, so no second caller can start a check in between.
  checking_ = true;
  // Released during the request, so that other callers can get in and wait.
  lock.unlock();
  // An exception must not escape, or checking_ would stay true and later callers would wait
  // forever.
  try {
    (void)CheckForUpdates(options_.version);
  } catch (...) {
    log::LogUnexpected(log::Logger(), "update check");
  }
  lock.lock();
  checking_ = false;
  lock.unlock();
  fresh_done_.notify_all();
  return AvailableVersion();
}

bool TestHooksEnabled() {
#ifdef ORVALIS_UPDATE_TEST_HOOKS
  return true;
#else
  return false;
#endif
}

Releases& DefaultReleases() {
  // Built once, on first use, so the environment is read only then. It is never deleted, so the
  // reference stays valid while the process shuts down.
  static auto* releases = [] {
    Releases::Options options;
    options.http = NewUpdateRunner(TestCAFromEnvironment());
    options.version = std::string(buildinfo::Version);
    return new Releases(std::move(options));
  }();
  return *releases;
}

void SetVersionsURLForTesting(std::string url) {
  // Without the hooks this does not even create the default updater.
  if (TestHooksEnabled()) DefaultReleases().SetVersionsURL(std::move(url));
}

}  // namespace orvalis::updater
