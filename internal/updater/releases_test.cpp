/*
 * Exercises Releases against a loopback https server on a fake clock, so expiry is tested without
 * waiting. Each test builds its own Fixture, then moves the clock or points a URL at a path that
 * fails, and reads the effect from the results. The server's request counts are the main evidence
 * for caching: a count that stays put shows that a held answer was reused, one that grows shows a
 * new fetch.
 */
#include "internal/updater/releases.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/webtaskrun/testserver.h"

namespace orvalis::updater {
namespace {

using webtaskrun::TestServer;
using namespace std::chrono_literals;

// The server version is one step above the 0.0.38 the fixture runs, so a check from 0.0.38 finds
// something newer.
constexpr const char* kManifest = R"({"server": {"version": "0.0.39", "release_date": "2026-12-01"},
                                      "orvalis-agent": {"version": "0.0.12"}})";
// 0.0.39 is listed twice with different notes, so the notes tell which of the two entries a lookup
// took.
constexpr const char* kVersions = R"({
  "server": [{"version": "0.0.39", "release_notes": "first"}, {"version": "0.0.38"},
             {"version": "0.0.39", "release_notes": "second"}],
  "orvalis-agent": [{"version": "0.0.12"}, {"version": "0.0.11"}]})";

// A Releases against a loopback https update server, on a fake clock.
struct Fixture {
  // Members are initialized in this order, and the lambda for releases uses both the server's URLs
  // and the clock's address, so those two must stay above it. They also outlive it, since
  // destruction runs the other way.
  TestServer server{TestServer::Scheme::kHttps};
  base::FakeClock clock{base::Time(std::chrono::hours(24 * 20000))};
  Releases releases{[&] {
    Releases::Options o;
    o.clock = &clock;
    o.http = NewUpdateRunner(webtaskrun::TestCert().cert_pem);
    o.manifest_url = server.URL("/latest.json");
    o.versions_url = server.URL("/versions.json");
    o.version = "0.0.38";
    return o;
  }()};
  // Runs after releases is built. The request counts expected below rely on that construction
  // fetching neither document.
  Fixture() {
    server.SetDocument("/latest.json", kManifest);
    server.SetDocument("/versions.json", kVersions);
  }
};

TEST(CheckForUpdates, StoresTheManifestAndSaysWhetherItIsNewer) {
  Fixture f;
  auto checked = f.releases.CheckForUpdates("0.0.38");
  ASSERT_TRUE(checked.has_value()) << checked.error().message();
  EXPECT_TRUE(checked->newer);
  EXPECT_EQ(checked->manifest->server.version, "0.0.39");
  EXPECT_EQ(f.releases.AvailableVersion(), checked->manifest);
  EXPECT_EQ(f.releases.LastCheckTime(), f.clock.Now());
  // The manifest still offers 0.0.39: an equal version is not newer, and "dev", which is no
  // version number, is not treated as older either.
  EXPECT_FALSE(f.releases.CheckForUpdates("0.0.39")->newer);
  EXPECT_FALSE(f.releases.CheckForUpdates("dev")->newer);
}

TEST(CheckForUpdates, FailuresMoveTheCheckTimeAndKeepTheManifest) {
  // Lives outside the loop so that its request count covers all the cases together.
  TestServer plain;
  struct Case {
    std::string name;
    // A function, since each case gets its own Fixture and the server's address is known only
    // then.
    std::function<std::string(Fixture&)> url;  // the manifest address to set
    std::string error_prefix;
    bool requested;  // whether the update server saw a request
  };
  // The 2000000 bytes of "too large" exceed 1 MiB, which is 1048576. "plain http" is refused from
  // the address alone, so nothing is requested. The redirect case does reach the https server, and
  // only the step on to http is refused.
  const Case cases[] = {
      {"404", [](Fixture& f) { return f.server.URL("/status/404"); }, "failed to fetch manifest: 404 Not Found", true},
      {"500", [](Fixture& f) { return f.server.URL("/status/500"); },
       "failed to fetch manifest: 500 Internal Server Error", true},
      {"garbage", [](Fixture& f) { return f.server.URL("/binary"); }, "[json.exception.parse_error", true},
      {"too large", [](Fixture& f) { return f.server.URL("/bytes?n=2000000"); }, "response body larger than 1 MiB",
       true},
      {"plain http", [&](Fixture&) { return plain.URL("/json"); }, "manifest URL must use https", false},
      {"redirect to http", [&](Fixture& f) { return f.server.URL("/redirect/302?to=" + plain.URL("/json")); },
       "execute request: redirect to http://127.0.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // A good check comes first, so that there is a manifest to keep and an earlier check time to
    // move.
    auto first = f.releases.CheckForUpdates("0.0.38");
    ASSERT_TRUE(first.has_value());
    f.clock.Advance(1h);
    f.releases.SetManifestURL(c.url(f));
    // Counted after the good check, so only the failing check can raise it.
    std::size_t before = f.server.RequestCount();
    auto failed = f.releases.CheckForUpdates("0.0.38");
    ASSERT_FALSE(failed.has_value());
    // Only the start is compared, because the rest can vary, such as the port in the redirect
    // address.
    EXPECT_EQ(failed.error().message().substr(0, c.error_prefix.size()), c.error_prefix) << failed.error().message();
    EXPECT_EQ(f.releases.LastCheckTime(), f.clock.Now());
    EXPECT_EQ(f.releases.AvailableVersion(), first->manifest);
    EXPECT_EQ(f.server.RequestCount() > before, c.requested);
  }
  // Neither the direct http address nor the redirect may reach the plain server.
  EXPECT_EQ(plain.RequestCount(), 0u);
}

TEST(FetchVersions, CachesTheListForFiveMinutes) {
  Fixture f;
  ASSERT_TRUE(f.releases.FetchVersions().has_value());
  // Four minutes after the fetch the list is still reused; the two minutes added below make six,
  // past the limit, and cause the second request.
  f.clock.Advance(4min);
  ASSERT_TRUE(f.releases.FetchVersions().has_value());
  EXPECT_EQ(f.server.RequestCount("/versions.json"), 1u);
  f.clock.Advance(2min);
  ASSERT_TRUE(f.releases.FetchVersions().has_value());
  EXPECT_EQ(f.server.RequestCount("/versions.json"), 2u);

  // A failure is not cached and the stale list is not used.
  f.clock.Advance(6min);
  f.releases.SetVersionsURL(f.server.URL("/status/503"));
  auto failed = f.releases.FetchVersions();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "failed to fetch versions manifest: 503 Service Unavailable");
  f.releases.SetVersionsURL(f.server.URL("/versions.json"));
  // The clock has not moved since the failure, so this success comes from asking again at once.
  // The 503 is counted under its own path, which leaves this the third request here.
  EXPECT_TRUE(f.releases.FetchVersions().has_value());
  EXPECT_EQ(f.server.RequestCount("/versions.json"), 3u);
}

TEST(GetVersionManifestForRevert, TakesTheFirstListedEntry) {
  Fixture f;
  auto both = f.releases.GetVersionManifestForRevert("0.0.39", "0.0.11");
  ASSERT_TRUE(both.has_value()) << both.error().message();
  EXPECT_EQ(both->server.release_notes, "first");
  EXPECT_EQ(both->agent.version, "0.0.11");
  // An empty version leaves that half out of the result, at its default value.
  auto server_only = f.releases.GetVersionManifestForRevert("0.0.38", "");
  ASSERT_TRUE(server_only.has_value());
  EXPECT_EQ(server_only->agent, VersionInfo{});

  // Versions are matched as exact text: the leading "v" alone makes the listed 0.0.38 not found.
  EXPECT_EQ(f.releases.GetVersionManifestForRevert("v0.0.38", "").error().message(), "server version v0.0.38 not found");
  EXPECT_EQ(f.releases.GetVersionManifestForRevert("", "0.0.13").error().message(), "agent version 0.0.13 not found");
  // All four lookups, the two failing ones included, share one fetched list.
  EXPECT_EQ(f.server.RequestCount("/versions.json"), 1u);
}

TEST(EnsureFresh, ChecksWhenNoneIsHeldOrTheCheckIsOlderThanFiveMinutes) {
  Fixture f;
  EXPECT_EQ(f.releases.EnsureFresh()->server.version, "0.0.39");
  // The limit is inclusive: at exactly 300 s the check still counts as fresh, and at 301 s it is
  // repeated.
  f.clock.Advance(300s);
  f.releases.EnsureFresh();
  EXPECT_EQ(f.server.RequestCount("/latest.json"), 1u);
  f.clock.Advance(1s);
  f.releases.EnsureFresh();
  EXPECT_EQ(f.server.RequestCount("/latest.json"), 2u);

  // A failed check keeps no manifest, so the next reader checks again.
  Fixture failing;
  failing.releases.SetManifestURL(failing.server.URL("/status/500"));
  EXPECT_EQ(failing.releases.EnsureFresh(), nullptr);
  EXPECT_EQ(failing.releases.EnsureFresh(), nullptr);
  EXPECT_EQ(failing.server.RequestCount("/status/500"), 2u);
}

TEST(EnsureFresh, ConcurrentReadersShareOneCheck) {
  Fixture f;
  // The delay keeps the first check under way while the other readers arrive. As it fails, no
  // manifest is left to find, so a single request can only mean that they shared it.
  f.releases.SetManifestURL(f.server.URL("/slow?ms=1000"));  // answers "slow": the check fails
  std::vector<std::future<std::shared_ptr<const VersionManifest>>> readers;
  // launch::async gives each reader its own thread; a deferred call would run only inside get(),
  // one after another.
  for (int i = 0; i < 6; ++i) readers.push_back(std::async(std::launch::async, [&] { return f.releases.EnsureFresh(); }));
  for (auto& r : readers) EXPECT_EQ(r.get(), nullptr);
  EXPECT_EQ(f.server.RequestCount("/slow"), 1u);
}

}  // namespace
}  // namespace orvalis::updater
