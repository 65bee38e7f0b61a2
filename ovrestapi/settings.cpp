/*
 * Serves the settings summary, the list of running settings and the control actions, and holds the
 * helpers that the other settings routes share. settingsRouter fills the missing hooks, stores
 * them in the object behind Env() and registers the routes after that, so handlers find each hook
 * callable. A change runs through BindTexts, which answers a bad body itself, and then SaveChange,
 * which edits the row through a callback and answers for the outcome. Readers start from
 * ReadOvSettings and put defaults in place of unset columns.
 */
#include "ovrestapi/settings.h"

#include <chrono>
#include <thread>

#include "internal/base/text.h"
#include "internal/log/log.h"
#include "internal/notifier/email.h"
#include "internal/ovsettings/ovsettings.h"
#include "internal/serverruntime/server_status.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "ovrestapi/settings_internal.h"
#include "ovrestapi/settingsnetworkapi/settingsnetworkapi.h"
#include "restframe/restresponse/restresponse.h"
#include "restframe/router/bind.h"
#include "settingsreg/registry.h"
#include "ssebroker/addressing.h"

namespace orvalis::ovrestapi {

namespace settings_internal {

using restresponse::Code;
using restresponse::RestErrorRespond;

// Created on first use and never deleted, so a detached control thread can still reach the hooks
// while static objects are being destroyed at exit.
SettingsEnv& Env() {
  static auto* env = new SettingsEnv();
  return *env;
}

bool BindTexts(router::RequestContext& c, std::initializer_list<std::pair<std::string_view, std::string*>> fields,
               std::initializer_list<std::pair<std::string_view, bool*>> flags) {
  auto body = router::ParseJsonBody(c.request());
  if (body) {
    router::JsonBinder b(*body);
    for (auto [name, out] : fields) b.Field(name, *out);
    for (auto [name, out] : flags) b.Field(name, *out);
    // The binder is asked once, after all fields, and its error takes the place of the parsed
    // body. A malformed body and a wrongly typed member therefore share the 400 below. Some
    // outputs may be filled by then, so callers return at once on false.
    if (!b.status()) body = base::Fail(b.status().error());
  }
  if (!body) RestErrorRespond(c, Code::BadRequest, "Invalid JSON");
  return static_cast<bool>(body);
}

// Both outcomes complete the response, so a caller must not answer again; the result only decides
// on follow-up work such as the updater sync.
bool SaveChange(router::RequestContext& c, const std::function<void(db::models::OvSetting&)>& change) {
  auto saved = settingsnetworkapi::ChangeOvSettings(
      [&](db::models::OvSetting& s) {
        change(s);
        return true;
      },
      *Env().q);
  if (!saved) {
    RestErrorRespond(c, Code::Internal, "Error saving settings", saved.error());
    return false;
  }
  c.response().status = 204;
  return true;
}

std::string Trimmed(std::string_view text) { return std::string(base::TrimSpace(text)); }

// The marker makes a round trip: a form that sends it back unchanged reaches SetSecret, which then
// leaves the stored value alone.
base::Json SecretJson(const std::optional<std::string>& secret) {
  return secret && !secret->empty() ? base::Json(kRedacted) : base::Json(nullptr);
}

// The text is compared and stored untrimmed, because spaces can belong to a password. Since an
// empty text is ignored, a secret can be replaced this way but not cleared.
void SetSecret(std::optional<std::string>& stored, const std::string& sent) {
  if (!sent.empty() && sent != kRedacted) stored = sent;
}

}  // namespace settings_internal

namespace {

using namespace settings_internal;

log::Logger Log() { return log::Logger().With({{"component", "server"}}); }

// Unset, 0 and negative values all give the fallback: a stored agent port of -4 is reported as
// 5172.
std::int64_t PortOr(const std::optional<std::int64_t>& port, std::int64_t fallback) {
  return port && *port >= 1 ? *port : fallback;
}

void getSettingsSummary(router::RequestContext& c) {
  auto s = ovsettings::ReadOvSettings();
  // While the server is uninitialized, all three listeners are reported as enabled, even where the
  // row says false.
  bool all_on = Env().serverStatus() == "uninitialized";
  base::Json cert_info = nullptr;
  if (s.HTTPSCertPem && !s.HTTPSCertPem->empty()) {
    // A certificate that cannot be summarized leaves certInfo null, while hasUploadedCert still
    // says true because it only tests for a non-empty text.
    if (auto sum = settingsnetworkapi::SummarizeCert(*s.HTTPSCertPem)) {
      cert_info = {{"subject", sum->Subject}, {"issuer", sum->Issuer}, {"notBefore", sum->NotBefore},
                   {"notAfter", sum->NotAfter}};
    }
  }
  std::string mode = s.HTTPSMode.value_or("");
  base::Json sms = {{"configured", false}};
  if (!s.SmsProvider.value_or("").empty()) {
    sms = {{"provider", *s.SmsProvider}, {"fromNumber", s.SmsFromNumber.value_or("")}, {"configured", true}};
  }
  // Unset flags differ: HTTP counts as off, HTTPS and the agent as on. The SMTP port replaces only
  // an unset value, so a stored 0 is shown as 0, unlike the listener ports.
  restresponse::RestSuccess(
      c, base::Json{
             {"serverUrl", s.ServerURL.value_or("")},
             {"http", {{"enabled", all_on || s.HTTPEnabled.value_or(false)}, {"port", PortOr(s.HTTPPort, 5170)}}},
             {"https",
              {{"enabled", all_on || s.HTTPSEnabled.value_or(true)},
               {"port", PortOr(s.HTTPSPort, 5171)},
               {"mode", mode.empty() ? "selfsigned" : mode},
               {"hasUploadedCert", !s.HTTPSCertPem.value_or("").empty()},
               {"hasUploadedKey", !s.HTTPSKeyPem.value_or("").empty()},
               {"certInfo", cert_info}}},
             {"agent", {{"enabled", all_on || s.AgentEnabled.value_or(true)}, {"port", PortOr(s.AgentPort, 5172)}}},
             {"email",
              {{"smtpHost", s.SMTPHost.value_or("")},
               {"smtpPort", s.SMTPPort.value_or(587)},
               {"secure", s.SMTPSecure.value_or("")},
               {"fromName", s.SMTPFromName.value_or("")},
               {"fromEmail", s.SMTPFromEmail.value_or("")},
               {"configured", !s.SMTPHost.value_or("").empty() && !s.SMTPFromEmail.value_or("").empty()}}},
             {"sms", sms}});
}

// The name is lower-cased first, so API_TOKEN_limit matches "token". "_key" counts only at the
// end, which masks signing_key but leaves monkey readable.
bool Masked(std::string_view name) {
  std::string n = base::ToLower(name);
  return n.find("password") != std::string::npos || n.find("secret") != std::string::npos ||
         n.find("token") != std::string::npos || n.ends_with("_key") || n.find("privatekey") != std::string::npos;
}

void getActiveSettings(router::RequestContext& c) {
  auto list = Env().runningSettings();
  if (!list) {
    RestErrorRespond(c, Code::Internal, "Error listing active settings", list.error());
    return;
  }
  base::OrderedJson items = base::OrderedJson::array();
  for (const auto& s : *list) {
    base::OrderedJson item;
    item["setting"] = s.key;
    // An empty value stays empty even under a masked name, which shows that no secret is set. The
    // mask has a fixed length and so gives away nothing about the secret's own.
    item["value"] = Masked(s.key) && !s.value.empty() ? "••••••" : s.value;
    item["description"] = s.description;
    items.push_back(std::move(item));
  }
  base::OrderedJson out;
  out["settings"] = std::move(items);
  restresponse::RestSuccess(c, out);
}

void postRestartNetworkServers(router::RequestContext& c) {
  restresponse::RestSuccess(c, base::Json{{"status", "restarting-network"}});
  std::thread([] {
    Log().Info("admin network restart requested");
    auto start = std::chrono::steady_clock::now();
    // Event streams are ended before the listeners restart. From here on a failure can only be
    // logged, since the client already has its answer.
    int count = Env().closeStreams();
    Log().Info("terminated SSE sessions for network restart",
               {{"count", count},
                {"took", std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start)}});
    if (auto restarted = Env().restartNetwork(); !restarted) {
      Log().Error("restart network listeners", {{"error", restarted.error()}});
    }
  }).detach();
}

void postRestartServer(router::RequestContext& c) {
  restresponse::RestSuccess(c, base::Json{{"status", "restarting"}});
  std::thread([] {
    Log().Info("admin restart requested");
    if (auto restarted = Env().restart(); !restarted) {
      Log().Error("failed to restart server", {{"error", restarted.error()}});
    }
  }).detach();
}

// The answer leaves first; then the server's own stop runs the whole
// shutdown sequence (session keys, control socket, listeners).
void postShutdownServer(router::RequestContext& c) {
  restresponse::RestSuccess(c, base::Json{{"status", "shutting down"}});
  std::thread([] {
    Log().Info("admin shutdown requested");
    // Gives the answer time to reach the client before stop begins to take the server down.
    std::this_thread::sleep_for(Env().shutdownDelay);
    Env().stop();
  }).detach();
}

// Only empty hooks are filled, so a caller can replace one and keep the rest. Without a restart
// hook the action ends in a logged error instead of the exception that calling an empty
// std::function throws.
void FillDefaults(SettingsEnv& env) {
  if (!env.sendEmail) {
    env.sendEmail = [](const notifier::EmailConfig& cfg, const std::vector<std::string>& to, const std::string& subject,
                       const std::string& plain) {
      static const notifier::EmailSender sender;
      return sender.SendEmail(cfg, to, subject, plain, "");
    };
  }
  if (!env.sendSMS) {
    env.sendSMS = [](const notifier::SMSConfig& cfg, const std::vector<std::string>& to, const std::string& message) {
      static const notifier::SMSSender sender(notifier::NewSenderClient());
      return sender.SendSMS(cfg, to, message);
    };
  }
  if (!env.serverStatus) env.serverStatus = [] { return serverruntime::CurrentServerStatus(); };
  if (!env.runningSettings) {
    env.runningSettings = []() -> base::Result<std::vector<settingsreg::AppSetting>> {
      return settingsreg::GetRunningSettings();
    };
  }
  if (!env.syncUpdater) {
    env.syncUpdater = [] {
      // This takes the row's lock itself, so the hook must run after SaveChange has released the
      // write lock; the same thread would otherwise block on itself.
      std::shared_lock lock(ovsettings::OvSettingsLock());
      ovsettings::SyncUpdaterSettings();
    };
  }
  if (!env.closeStreams) env.closeStreams = [] { return ssebroker::ShutdownAllSSESessions(); };
  if (!env.restartNetwork) env.restartNetwork = [] { return base::Status(base::Fail("no listeners to restart")); };
  if (!env.restart) env.restart = [] { return base::Status(base::Fail("restart is not available")); };
  if (!env.stop) env.stop = [] {};
}

}  // namespace

// Digits alone decide the shape: "(555) 123-4567" has ten and becomes "+15551234567".
// "2-555-123-4567" has eleven but starts with 2, so it is returned with its dashes.
std::string NormalizeTestNumber(std::string_view number) {
  std::string trimmed(base::TrimSpace(number));
  std::string digits;
  for (char ch : trimmed) {
    if (ch >= '0' && ch <= '9') digits += ch;
  }
  if (digits.size() == 10) return "+1" + digits;
  if (digits.size() == 11 && digits[0] == '1') return "+" + digits;
  return trimmed;
}

void settingsRouter(router::Router& r, SettingsEnv env) {
  // Must come before the move and the registrations: the Config built below reads serverStatus and
  // q out of Env() at once.
  FillDefaults(env);
  Env() = std::move(env);
  auto admin = [](router::HandlerFunc f) { return apiutil::adminFunc(std::move(f)); };
  RegisterGeneral(r, admin);
  RegisterEmail(r, admin);
  settingsnetworkapi::Register(r, admin, settingsnetworkapi::Config{5170, 5171, 5172, Env().serverStatus, Env().q});
  RegisterMessaging(r, admin);
  RegisterBrandingAndUpdater(r, admin);
  r.GET("/settings/settings/summary", {admin(getSettingsSummary)});
  r.GET("/settings/settings/active", {admin(getActiveSettings)});
  r.POST("/settings/restart-network", {admin(postRestartNetworkServers)});
  r.POST("/settings/restart", {admin(postRestartServer)});
  r.POST("/settings/shutdown", {admin(postShutdownServer)});
}

}  // namespace orvalis::ovrestapi
