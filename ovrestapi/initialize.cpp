/*
 * Handles the two first-run requests and works out the address where the operator finds the web
 * application. initialize decodes the body into a user and a server address, then saves the
 * account and the settings row in one transaction while holding the settings lock.
 * finalizeInitialization comes afterwards: it may turn one listener off and schedule a restart,
 * then ends the caller's session. Both work on the shared row behind ovsettings::OvSettings(), so
 * a change made there is seen by the whole process, not just by the request. GetServerUIURL
 * changes nothing and reads only its arguments.
 */
#include "ovrestapi/initialize.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "internal/base/text.h"
#include "internal/log/log.h"
#include "internal/ovsettings/ovsettings.h"
#include "internal/ovuser/ovuser.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "restframe/restresponse/restresponse.h"
#include "restframe/router/bind.h"

namespace orvalis::ovrestapi {

namespace {

using restresponse::Code;
using restresponse::RestErrorRespond;

// Fills only an unset field, so a stored false survives as a choice already made.
void Default(std::optional<bool>& field, bool value) {
  if (!field) field = value;
}
// A port below 1 counts as unset: 0 becomes the default, while 9443 stays.
void Default(std::optional<std::int64_t>& field, std::int64_t value) {
  if (!field || *field < 1) field = value;
}
// An empty string that is set counts as a value and is kept.
void Default(std::optional<std::string>& field, const char* value) {
  if (!field) field = value;
}

// The caller must hold the settings lock, since initialize passes the shared row itself. The
// address is overwritten on each call, unlike the other fields, which keep earlier values.
void ApplyFirstRunDefaults(db::models::OvSetting& row, const std::string& serverUrl) {
  row.ServerURL = serverUrl;
  Default(row.HTTPEnabled, true);
  Default(row.HTTPSEnabled, true);
  Default(row.AgentEnabled, true);
  Default(row.HTTPPort, 5170);
  Default(row.HTTPSPort, 5171);
  Default(row.AgentPort, 5172);
  Default(row.UpdaterEnabled, true);
  Default(row.UpdaterAgentEnabled, true);
  Default(row.UpdaterMode, "notify");
  Default(row.UpdaterAgentMode, "notify");
  Default(row.UpdaterWindowStart, "00:00");
  Default(row.UpdaterAgentWindowStart, "00:00");
}

std::string Recommendation(const std::string& serverUrl) {
  std::string url = base::ToLower(serverUrl);
  if (url.starts_with("https://")) return "http";
  if (url.starts_with("http://")) return "https";
  return "";
}

}  // namespace

// The "admin" key is bound like any other, so a caller that must fix its value has to set it after
// decoding, as initialize does.
base::Status DecodeUserBody(const base::Json& body, db::models::OvUser& user) {
  router::JsonBinder b(body);
  b.Field("id", user.ID)
      .Field("email", user.Email)
      .Field("name", user.Name)
      .Field("phone", user.Phone)
      .Field("Password", user.Password)
      .Field("forcePasswordChange", user.ForcePasswordChange)
      .Field("enabled", user.Enabled)
      .Field("admin", user.Admin)
      .Field("timeZone", user.TimeZone)
      .Field("timeFormat", user.TimeFormat);
  return b.status();
}

Initializer::Initializer(InitializeDeps deps) : deps_(std::move(deps)) {}

void Initializer::initialize(router::RequestContext& c) {
  auto body = router::ParseJsonBody(c.request());
  db::models::OvUser user;
  std::string serverUrl;
  if (body) {
    base::Status decoded = DecodeUserBody(*body, user);
    if (decoded) decoded = router::BindField(*body, "serverUrl", serverUrl);
    // Folding a decoding failure into body lets the single check below answer for bad JSON and for
    // badly typed fields.
    if (!decoded) body = base::Fail(decoded.error());
  }
  if (!body) {
    RestErrorRespond(c, Code::BadRequest, "Invalid JSON");
    return;
  }
  // Set after decoding, so a body with "admin": false still creates an administrator.
  user.Admin = true;
  user.Sv = 0;

  {
    // Held from the snapshot through the updater sync, so no other holder of the lock meets a
    // half-filled row. It is released before updateServerStatus is called.
    std::unique_lock lock(ovsettings::OvSettingsLock());
    // A rollback restores the database but not the row in memory, so that needs its own copy to go
    // back to.
    const db::models::OvSetting before = ovsettings::OvSettings();
    const db::models::OvUser as_sent = user;
    base::Status user_saved;
    base::Status settings_saved;
    // One transaction: an account without its settings row (or the reverse)
    // would leave a retry with "user already exists" and the server
    // uninitialised.
    base::Status done = deps_.q->Transaction([&](db::Query& tx) -> base::Status {
      user_saved = ovuser::Save(user, tx);
      if (!user_saved) return user_saved;
      // SetOvSettings takes no row, so the shared one must be filled before the call.
      ApplyFirstRunDefaults(ovsettings::OvSettings(), serverUrl);
      settings_saved = ovsettings::SetOvSettings(tx);
      return settings_saved;
    });
    if (!done) {
      ovsettings::OvSettings() = before;
      user = as_sent;
      if (!user_saved) {
        RestErrorRespond(c, Code::Internal, "Error saving user", user_saved.error());
      } else {
        // If both steps succeeded but the transaction still failed, as on a refused commit, only
        // done carries the error.
        RestErrorRespond(c, Code::Internal, "Error saving serverUrl settings",
                         settings_saved ? done.error() : settings_saved.error());
      }
      return;
    }
    ovsettings::SyncUpdaterSettings();
  }
  if (deps_.updateServerStatus) deps_.updateServerStatus();
  apiutil::RecordActivity(c, "System initialized", "");
  restresponse::RestSuccess(c, base::Json{{"recommendation", Recommendation(serverUrl)}});
}

void Initializer::finalizeInitialization(router::RequestContext& c) {
  auto body = router::ParseJsonBody(c.request());
  std::string disable;
  if (body) {
    if (auto bound = router::BindField(*body, "disable", disable); !bound) body = base::Fail(bound.error());
  }
  if (!body) {
    RestErrorRespond(c, Code::BadRequest, "Invalid JSON");
    return;
  }
  // Other values, such as "none" or "HTTP", change no setting and go straight on to ending the
  // session.
  if (disable == "http" || disable == "https") {
    std::unique_lock lock(ovsettings::OvSettingsLock());
    auto& row = ovsettings::OvSettings();
    (disable == "http" ? row.HTTPEnabled : row.HTTPSEnabled) = false;
    if (auto saved = ovsettings::SetOvSettings(*deps_.q); !saved) {
      RestErrorRespond(c, Code::Internal, "Error saving settings", saved.error());
      return;
    }
    if (deps_.restartListeners) {
      // Later, so this answer reaches the browser before its listener goes.
      std::thread([restart = deps_.restartListeners, delay = deps_.restartDelay] {
        // The lambda owns copies of the function and the delay, so the detached thread does not
        // read this Initializer.
        std::this_thread::sleep_for(delay);
        restart();
      }).detach();
    }
  }
  // A session started with an admin code has an empty key, so there is nothing to end in the
  // registry and only the cookie is cleared.
  std::string key = CurrentAuthKey(c);
  if (!key.empty()) deps_.auth->deps().registry->EndSession(key);
  deps_.auth->ClearAuthCookie(c);
  c.response().status = 204;
}

std::string getPreferredIP(const std::string& probe) {
  const std::string fallback = "127.0.0.1";
  // A colon marks IPv6, as in "::1". Text that is no address at all takes the IPv4 path and fails
  // in inet_pton, which gives the fallback.
  bool v6 = probe.find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fallback;
  sockaddr_storage peer{};
  socklen_t peer_len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&peer);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(80);
    // The comma expression closes the socket first and then yields the fallback as the return
    // value.
    if (inet_pton(AF_INET6, probe.c_str(), &a->sin6_addr) != 1) return close(fd), fallback;
    peer_len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&peer);
    a->sin_family = AF_INET;
    a->sin_port = htons(80);
    if (inet_pton(AF_INET, probe.c_str(), &a->sin_addr) != 1) return close(fd), fallback;
    peer_len = sizeof(sockaddr_in);
  }
  // A UDP connect only picks the route and the source address; nothing is sent.
  if (connect(fd, reinterpret_cast<sockaddr*>(&peer), peer_len) != 0) return close(fd), fallback;
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  char text[INET6_ADDRSTRLEN] = {};
  // The && matters: inet_ntop may read local only once getsockname has filled it.
  bool ok = getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0 &&
            inet_ntop(local.ss_family,
                      local.ss_family == AF_INET6 ? static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr)
                                                  : static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr),
                      text, sizeof text) != nullptr;
  close(fd);
  return ok ? std::string(text) : fallback;
}

// A stored address wins over everything else. Otherwise the URL is built from the preferred IP,
// which is looked up only in that case.
std::string GetServerUIURL(const db::models::OvSetting& row, std::string_view status, const HTTPCommandDef& cli,
                           const std::function<std::string()>& preferredIP) {
  if (row.ServerURL && !row.ServerURL->empty()) return *row.ServerURL;
  std::string ip = preferredIP();
  std::int64_t https = row.HTTPSPort && *row.HTTPSPort >= 1 ? *row.HTTPSPort : 5171;
  std::int64_t http = row.HTTPPort && *row.HTTPPort >= 1 ? *row.HTTPPort : 5170;
  // A forced port beats the row: a stored 8443 with ForceHTTPSPort 444 gives 444, and with 0 stays
  // 8443.
  if (cli.ForceHTTPSPort > 0) https = cli.ForceHTTPSPort;
  if (cli.ForceHTTPPort > 0) http = cli.ForceHTTPPort;
  // Before setup the row's enabled flags are ignored; only the command line can hide a listener
  // here.
  if (status == "uninitialized") {
    if (!cli.DisableHTTP && !cli.DisableHTTPS) return fmt::format("https://{}:{} or http://{}:{}", ip, https, ip, http);
    if (!cli.DisableHTTPS) return fmt::format("https://{}:{}", ip, https);
    if (!cli.DisableHTTP) return fmt::format("http://{}:{}", ip, http);
    return "No UI listeners enabled";
  }
  // An unset flag means on, so an empty row gives the https address.
  bool https_on = row.HTTPSEnabled.value_or(true);
  bool http_on = row.HTTPEnabled.value_or(true);
  if (https_on && !cli.DisableHTTPS) return fmt::format("https://{}:{}", ip, https);
  if (cli.DisableHTTP || !http_on) return "No UI listeners enabled";
  return fmt::format("http://{}:{}", ip, http);
}

}  // namespace orvalis::ovrestapi
