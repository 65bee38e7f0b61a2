/*
 * Implements the release commands on top of the callbacks and pointers in ReleaseCommands, so the
 * control socket, updater and activity store can each be replaced. Check and apply first settle on
 * a manifest, then compare versions; revert obtains its manifest by version. Apply and revert
 * share one installation path, which installs, records the activity and then asks for a restart,
 * in that order.
 */
#include "cmd/app/cmddefs/update.h"

#include "cmd/app/rpc/rpc.h"
#include "internal/activity/activity.h"
#include "internal/db/db_sqlite.h"
#include "internal/db/gen.h"
#include "pkg/buildinfo/buildinfo.h"

namespace orvalis::app::cmddefs {

namespace {

// Holds the manifest by value, so it outlives the reply or check result it was taken from.
struct Availability {
  updater::VersionManifest manifest;
  bool newer = false;
};

// The running server's manifest, or this process's own check when no
// server answers (or the server's check failed).
base::Result<Availability> CheckAvailability(const ReleaseCommands& c) {
  if (auto reply = c.call("Server.CheckForUpdates", base::Json::object())) {
    // The reply is already JSON, but the manifest parser takes text, hence the dump. A reply that
    // does not parse as a manifest falls through to the check below, as a failed call does.
    if (auto manifest = updater::ParseVersionManifest(base::DumpJson(*reply))) {
      // The comparison uses this process's version, not one reported by the server.
      return Availability{*manifest, updater::IsNewerVersion(c.version, manifest->server.version)};
    }
  }
  auto checked = c.releases->CheckForUpdates(c.version);
  if (!checked) return base::Fail(base::Wrap(checked.error(), "check for updates"));
  return Availability{*checked->manifest, checked->newer};
}

// Installs `manifest`, records `action`, and asks the server to restart on
// the installed version; `done` is the message's first words.
base::Status Install(const ReleaseCommands& c, const updater::VersionManifest& manifest, const std::string& action,
                     const std::string& details, const char* done) {
  // Installation comes first: if it fails, no activity row is written and no restart is requested.
  if (auto applied = c.installer->ApplyUpdate(manifest, false, c.version); !applied) {
    return base::Fail(base::Wrap(applied.error(), "apply update"));
  }
  // The callback may be empty, and its result is dropped because the new version is already
  // installed by now.
  if (c.record_activity) (void)c.record_activity(action, details);
  // A failed restart request, for example with no server running, is not an error: the
  // installation stands, and only the message leaves out the restart.
  auto restarted = c.call("Server.RestartServer", base::Json{{"Version", manifest.server.version}});
  if (restarted) {
    std::fprintf(c.out, "%s Restarting Orvalis daemon...\n", done);
  } else {
    std::fprintf(c.out, "%s\n", done);
  }
  return base::Ok();
}

void PrintVersions(std::FILE* out, const std::vector<updater::VersionInfo>& entries) {
  for (const auto& v : entries) std::fprintf(out, "- %s (%s)\n", v.version.c_str(), v.release_date.c_str());
}

}  // namespace

ReleaseCommands DefaultReleaseCommands(const std::string& data_dir) {
  ReleaseCommands c;
  c.call = [](const std::string& method, const base::Json& argument) { return rpc::Call(method, argument); };
  c.releases = &updater::DefaultReleases();
  c.installer = &updater::DefaultInstaller();
  // The directory is captured by value because the callback outlives this function's argument.
  c.record_activity = [data_dir](const std::string& action, const std::string& details) {
    return RecordCLIActivity(data_dir, action, details);
  };
  c.version = std::string(buildinfo::Version);
  return c;
}

base::Status RecordCLIActivity(const std::string& data_dir, const std::string& action, const std::string& details) {
  // The open error is returned to the caller; Install is the place that ignores it.
  auto pool = db::OpenStore(data_dir + "/orvalis.db");
  if (!pool) return base::Fail(pool.error());
  return activity::RecordUserActivity(db::Use(*pool), 0, action, details, "", "");
}

base::Status UpdateCheckCommand(const ReleaseCommands& c) {
  auto available = CheckAvailability(c);
  if (!available) return base::Fail(available.error());
  std::fprintf(c.out, "Current version: %s\n", c.version.c_str());
  // Being up to date is a success, so a script cannot tell the two outcomes apart by the status,
  // only by the text.
  if (!available->newer) {
    std::fprintf(c.out, "Orvalis is up to date.\n");
    return base::Ok();
  }
  const auto& server = available->manifest.server;
  std::fprintf(c.out, "Update available: %s (Released: %s)\n", server.version.c_str(), server.release_date.c_str());
  std::fprintf(c.out, "\nRelease notes:\n%s\n", server.release_notes.c_str());
  std::fprintf(c.out, "\nRun '%s update apply' to update now.\n", "orvalis");
  return base::Ok();
}

base::Status UpdateApplyCommand(const ReleaseCommands& c) {
  auto available = CheckAvailability(c);
  if (!available) return base::Fail(available.error());
  if (!available->newer) {
    std::fprintf(c.out, "No update available.\n");
    return base::Ok();
  }
  // A reference into `available`, which stays alive until Install has returned.
  const std::string& version = available->manifest.server.version;
  std::fprintf(c.out, "Applying update to version %s...\n", version.c_str());
  return Install(c, available->manifest, "Server Update Applied (CLI)", "Updated to version " + version,
                 "Orvalis update complete.");
}

base::Status VersionListCommand(const ReleaseCommands& c) {
  auto list = c.releases->FetchVersions();
  if (!list) return base::Fail(base::Wrap(list.error(), "fetch versions"));
  std::fprintf(c.out, "Available Server Versions:\n");
  // The list is reached through a result and then a pointer, hence the double dereference.
  PrintVersions(c.out, (*list)->server);
  std::fprintf(c.out, "\nAvailable Agent Versions:\n");
  PrintVersions(c.out, (*list)->agent);
  return base::Ok();
}

base::Status VersionRevertCommand(const ReleaseCommands& c, const std::string& version) {
  auto manifest = c.releases->GetVersionManifestForRevert(version, "");
  if (!manifest) return base::Fail(manifest.error());
  std::fprintf(c.out, "Reverting to version %s...\n", version.c_str());
  // Unlike apply, there is no newer-version test on this path, since the target of a revert is
  // normally older than what is installed.
  return Install(c, *manifest, "Server Revert Applied (CLI)", "Reverted to version " + version,
                 "Orvalis revert complete.");
}

}  // namespace orvalis::app::cmddefs
