// The server address, branding and update-policy routes.

#include <mutex>
#include <shared_mutex>

#include "internal/ovsettings/ovsettings.h"
#include "ovrestapi/settings_internal.h"
#include "restframe/restresponse/restresponse.h"
#include "restframe/router/bind.h"

namespace orvalis::ovrestapi::settings_internal {

namespace {

using restresponse::Code;
using restresponse::RestErrorRespond;

// POST /serverUrl: every member must be a text; the value is kept as sent.
void setServerURL(router::RequestContext& c) {
  auto body = router::ParseJsonBody(c.request());
  bool texts = static_cast<bool>(body);
  // The members are walked only after a successful parse, as there is no body to look at
  // otherwise; both failures end in the same 400.
  if (texts) {
    for (const auto& [k, v] : body->items()) texts = texts && v.is_string();
  }
  if (!texts) {
    RestErrorRespond(c, Code::BadRequest, "Invalid JSON");
    return;
  }
  // A missing member is an error here, while an empty text is accepted and clears the address.
  auto it = body->find("serverUrl");
  if (it == body->end()) {
    RestErrorRespond(c, Code::BadRequest, "Missing serverUrl");
    return;
  }
  std::string url = it->get<std::string>();
  SaveChange(c, [&](db::models::OvSetting& s) { s.ServerURL = url; });
}

void getServerURL(router::RequestContext& c) {
  restresponse::RestSuccess(c, base::Json{{"serverUrl", ovsettings::ReadOvSettings().ServerURL.value_or("")}});
}

// Differs from the POST route in two ways: the address is trimmed, and a body without serverUrl
// binds as empty and so clears the stored one.
void putServerURL(router::RequestContext& c) {
  std::string url;
  if (!BindTexts(c, {{"serverUrl", &url}})) return;
  SaveChange(c, [&](db::models::OvSetting& s) { s.ServerURL = Trimmed(url); });
}

void getBrandingSettings(router::RequestContext& c) {
  auto s = ovsettings::ReadOvSettings();
  restresponse::RestSuccess(
      c, base::Json{{"brandLogoUrl", s.BrandLogoURL.value_or("")}, {"brandName", s.BrandName.value_or("")}});
}

// Both columns are replaced together, so a body with only brandName also empties the stored logo
// address.
void putBrandingSettings(router::RequestContext& c) {
  std::string logo, name;
  if (!BindTexts(c, {{"brandLogoUrl", &logo}, {"brandName", &name}})) return;
  SaveChange(c, [&](db::models::OvSetting& s) {
    s.BrandLogoURL = Trimmed(logo);
    s.BrandName = Trimmed(name);
  });
}

// One answer carries both policies, although each is saved through a route of its own.
void getUpdaterSettings(router::RequestContext& c) {
  auto s = ovsettings::ReadOvSettings();
  restresponse::RestSuccess(c, base::Json{{"enabled", s.UpdaterEnabled.value_or(false)},
                                          {"mode", s.UpdaterMode.value_or("")},
                                          {"windowStart", s.UpdaterWindowStart.value_or("")},
                                          {"agentEnabled", s.UpdaterAgentEnabled.value_or(false)},
                                          {"agentMode", s.UpdaterAgentMode.value_or("")},
                                          {"agentWindowStart", s.UpdaterAgentWindowStart.value_or("")}});
}

// The agent flag picks the three columns to write, so saving one policy leaves the other alone.
// The policy is replaced as a whole: {"mode":"automatic"} without "enabled" leaves the flag at its
// initial false and empties the window.
void PutUpdater(router::RequestContext& c, bool agent) {
  std::string mode, window;
  bool enabled = false;
  if (!BindTexts(c, {{"mode", &mode}, {"windowStart", &window}}, {{"enabled", &enabled}})) return;
  bool saved = SaveChange(c, [&](db::models::OvSetting& s) {
    (agent ? s.UpdaterAgentEnabled : s.UpdaterEnabled) = enabled;
    (agent ? s.UpdaterAgentMode : s.UpdaterMode) = Trimmed(mode);
    (agent ? s.UpdaterAgentWindowStart : s.UpdaterWindowStart) = Trimmed(window);
  });
  // The running updater hears only of a stored change and keeps its former policy when the save
  // fails. The call stands outside the SaveChange callback because the default hook locks the row
  // itself.
  if (saved) Env().syncUpdater();
}

}  // namespace

// POST /serverUrl lies outside the common path prefix but gets the same administrator check as the
// others.
void RegisterGeneral(router::Router& r, const std::function<router::HandlerFunc(router::HandlerFunc)>& admin) {
  r.POST("/serverUrl", {admin(setServerURL)});
  r.GET("/settings/settings/server-url", {admin(getServerURL)});
  r.PUT("/settings/settings/server-url", {admin(putServerURL)});
}

void RegisterBrandingAndUpdater(router::Router& r,
                                const std::function<router::HandlerFunc(router::HandlerFunc)>& admin) {
  r.GET("/settings/settings/branding", {admin(getBrandingSettings)});
  r.PUT("/settings/settings/branding", {admin(putBrandingSettings)});
  r.GET("/settings/settings/updater", {admin(getUpdaterSettings)});
  // The lambdas fix the agent flag, because a handler takes nothing but the request context.
  r.PUT("/settings/settings/updater/app", {admin([](router::RequestContext& c) { PutUpdater(c, false); })});
  r.PUT("/settings/settings/updater/agent", {admin([](router::RequestContext& c) { PutUpdater(c, true); })});
}

}  // namespace orvalis::ovrestapi::settings_internal
