/*
 * Reads and edits the stored settings of the HTTP, HTTPS and agent listeners on behalf of REST
 * handlers. Register keeps a Config that the handlers share through defaults(), so it has to run
 * before a request arrives. GET handlers read the row and fill unset values from that Config. The
 * three PUT handlers differ only in the lambdas they hand to PutListener, which parses outside the
 * lock and then checks and applies inside it. Uploads test the PEM text first, and every write,
 * removals included, ends in ChangeOvSettings.
 */
#include "ovrestapi/settingsnetworkapi/settingsnetworkapi.h"

#include <mutex>
#include <optional>
#include <string>

#include "internal/base/text.h"
#include "internal/ovsettings/ovsettings.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "restframe/restresponse/restresponse.h"
#include "restframe/router/bind.h"
#include "restframe/router/multipart.h"
#include "restframe/tls_files.h"

namespace orvalis::settingsnetworkapi {

namespace {

using db::models::OvSetting;
using restresponse::Code;
using restresponse::RestErrorRespond;

// 100 KiB for each PEM text. The limit is inclusive: 102400 bytes pass, 102401 are refused.
constexpr std::size_t kMaxPemBytes = 102400;

// Allocated once and never freed, so a handler still running at process exit does not meet a
// destroyed Config. Nothing locks it: Register writes it, handlers only read it.
Config& defaults() {
  static auto* cfg = new Config();
  return *cfg;
}

// serverStatus may be left empty, and calling an empty std::function throws, hence the test before
// the call. Without a callback the server counts as initialized.
bool Uninitialized() { return defaults().serverStatus && defaults().serverStatus() == "uninitialized"; }

// Null, zero and negative stored ports all mean "use the default": with a fallback of 5170, a
// stored 0 gives 5170 and a stored 8080 stays 8080. The clash checks compare these effective
// ports, so a listener left on its default still takes part.
std::int64_t Effective(const std::optional<std::int64_t>& port, std::int64_t fallback) {
  return port && *port >= 1 ? *port : fallback;
}
std::int64_t HTTPPort(const OvSetting& s) { return Effective(s.HTTPPort, defaults().DefaultHTTPPort); }
std::int64_t HTTPSPort(const OvSetting& s) { return Effective(s.HTTPSPort, defaults().DefaultHTTPSPort); }
std::int64_t AgentPort(const OvSetting& s) { return Effective(s.AgentPort, defaults().DefaultAgentPort); }

// The GETs show an unset flag as on, and every listener as on before the
// first-run setup (it forces them on).
bool ShownEnabled(const std::optional<bool>& flag) { return Uninitialized() || flag.value_or(true); }

// A port text of a PUT: blank means the default.
std::optional<std::int64_t> ParsePort(std::string_view text, std::int64_t fallback) {
  // Trimmed before the blank test, so "  " gives the fallback and " 8443 " gives 8443, while "0"
  // and "70000" give nullopt. The fallback itself is not range-checked.
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return fallback;
  auto n = apiutil::ParseDecimal(t);
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  return n;
}

// Cuts at the last slash of either kind, because an upload's filename may carry a Windows or a
// Unix path: "C:\certs\site.pem" becomes "site.pem". A name without a slash is returned whole.
std::string BaseName(const std::string& name) {
  auto slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Ends a write that has nothing to send back: 204 without a body on success, otherwise an internal
// error with the store's message attached.
void Saved(router::RequestContext& c, const base::Status& saved, std::string_view failure) {
  if (!saved) {
    RestErrorRespond(c, Code::Internal, failure, saved.error());
    return;
  }
  c.response().status = 204;
}

// Gives JSON null both when no certificate is stored and when the stored text cannot be
// summarised, so an unreadable certificate does not make the whole settings GET fail.
base::Json CertInfo(const std::optional<std::string>& pem) {
  if (!pem || pem->empty()) return nullptr;
  auto s = SummarizeCert(*pem);
  if (!s) return nullptr;
  return base::Json{{"subject", s->Subject}, {"issuer", s->Issuer}, {"validity", s->NotBefore + " - " + s->NotAfter}};
}

// enabled is optional so that a flag left out can be told from an explicit false; the HTTPS PUT
// treats the two differently. port stays text because blank has a meaning of its own. mode is
// bound for HTTPS only.
struct ListenerBody {
  std::optional<bool> enabled;
  std::string port;
  std::string mode;
};

// Binds a listener body; answers "Invalid JSON" and returns nullopt when it
// is none (a port sent as a number included).
std::optional<ListenerBody> BindListener(router::RequestContext& c, bool https) {
  auto body = router::ParseJsonBody(c.request());
  ListenerBody out;
  std::string ignored;
  if (body) {
    router::JsonBinder b(*body);
    b.Field("enabled", out.enabled).Field("port", out.port);
    // The GET answer carries these two file names, so a client may send them back. They are bound
    // to a throwaway string: their values go nowhere.
    if (https) b.Field("mode", out.mode).Field("certFileName", ignored).Field("keyFileName", ignored);
    // Folds a binding failure into the parse result, so malformed JSON and a wrongly typed field
    // share the one answer below.
    if (!b.status()) body = base::Fail(b.status().error());
  }
  if (!body) {
    RestErrorRespond(c, Code::BadRequest, "Invalid JSON");
    return std::nullopt;
  }
  return out;
}

// A refusal inside the lock: the message is answered, nothing is saved.
struct Clash {
  std::string message;
};

// Shared course of the three PUTs. The port is validated even when the listener is being switched
// off, so a bad port is refused in either case. `check` sees the row as const and decides; `apply`
// runs only if it found no clash. Both run under the write lock, so no other change made through
// ChangeOvSettings can slip in between the comparison and the save.
void PutListener(router::RequestContext& c, bool https, std::string_view invalid_port,
                 const std::function<std::int64_t()>& fallback,
                 const std::function<std::optional<Clash>(const OvSetting&, const ListenerBody&, std::int64_t)>& check,
                 const std::function<void(OvSetting&, const ListenerBody&, std::int64_t)>& apply) {
  auto body = BindListener(c, https);
  if (!body) return;
  auto port = ParsePort(body->port, fallback());
  if (!port) {
    RestErrorRespond(c, Code::BadRequest, invalid_port);
    return;
  }
  // Lives outside the lambda because ChangeOvSettings returns only a Status and cannot carry the
  // refusal message.
  std::optional<Clash> clash;
  auto saved = ChangeOvSettings(
      [&](OvSetting& s) {
        clash = check(s, *body, *port);
        if (clash) return false;
        apply(s, *body, *port);
        return true;
      },
      *defaults().q);
  // Has to come before Saved: a declined change returns Ok, and would otherwise be answered with
  // 204 as if it had been stored.
  if (clash) {
    RestErrorRespond(c, Code::BadRequest, clash->message);
    return;
  }
  Saved(c, saved, "Error saving settings");
}

void getHTTPSettings(router::RequestContext& c) {
  auto s = ovsettings::ReadOvSettings();
  restresponse::RestSuccess(c, base::Json{{"enabled", ShownEnabled(s.HTTPEnabled)}, {"port", std::to_string(HTTPPort(s))}});
}

void putHTTPSettings(router::RequestContext& c) {
  PutListener(
      c, false, "Invalid HTTP port", [] { return defaults().DefaultHTTPPort; },
      [](const OvSetting& s, const ListenerBody& b, std::int64_t port) -> std::optional<Clash> {
        // A listener that ends up off cannot clash, so any valid port may be stored for it. The
        // comparison happens when a later PUT enables it. A missing flag counts as off here, and
        // `apply` stores it as off.
        if (!b.enabled.value_or(false)) return std::nullopt;
        // With nothing stored for HTTPS and the default ports, enabling HTTP on "5171" is refused:
        // the unset flag counts as on and HTTPSPort gives 5171.
        if (s.HTTPSEnabled.value_or(true) && port == HTTPSPort(s)) {
          return Clash{"HTTP and HTTPS ports cannot be the same when both are enabled"};
        }
        if (s.AgentEnabled.value_or(true) && port == AgentPort(s)) {
          return Clash{"HTTP and Agent ports cannot be the same when both are enabled"};
        }
        return std::nullopt;
      },
      [](OvSetting& s, const ListenerBody& b, std::int64_t port) {
        s.HTTPEnabled = b.enabled.value_or(false);
        s.HTTPPort = port;
      });
}

void getHTTPSSettings(router::RequestContext& c) {
  auto s = ovsettings::ReadOvSettings();
  std::string mode(base::TrimSpace(s.HTTPSMode.value_or("")));
  // An empty string counts as no upload, just like null. The uploaded file's name is not kept in
  // the row, so the answer says "uploaded" in its place; the PEM texts themselves are not sent.
  bool cert = s.HTTPSCertPem && !s.HTTPSCertPem->empty();
  bool key = s.HTTPSKeyPem && !s.HTTPSKeyPem->empty();
  restresponse::RestSuccess(c, base::Json{{"mode", mode.empty() ? "selfsigned" : mode},
                                          {"port", std::to_string(HTTPSPort(s))},
                                          {"enabled", ShownEnabled(s.HTTPSEnabled)},
                                          {"certFileName", cert ? "uploaded" : ""},
                                          {"keyFileName", key ? "uploaded" : ""},
                                          {"certInfo", CertInfo(s.HTTPSCertPem)}});
}

void putHTTPSSettings(router::RequestContext& c) {
  PutListener(
      c, true, "Invalid HTTPS port", [] { return defaults().DefaultHTTPSPort; },
      [](const OvSetting& s, const ListenerBody& b, std::int64_t port) -> std::optional<Clash> {
        // Unlike the other two PUTs, a missing flag keeps the stored state, and an unset stored
        // one counts as on. The clash checks therefore run against the state that will hold after
        // the save.
        if (!b.enabled.value_or(s.HTTPSEnabled.value_or(true))) return std::nullopt;
        if (s.HTTPEnabled.value_or(false) && port == HTTPPort(s)) {
          return Clash{"HTTP and HTTPS ports cannot be the same when both are enabled"};
        }
        if (s.AgentEnabled.value_or(true) && port == AgentPort(s)) {
          return Clash{"HTTPS and Agent ports cannot be the same when both are enabled"};
        }
        return std::nullopt;
      },
      [](OvSetting& s, const ListenerBody& b, std::int64_t port) {
        std::string mode(base::TrimSpace(b.mode));
        s.HTTPSMode = mode.empty() ? "selfsigned" : mode;
        s.HTTPSPort = port;
        // Written only when sent, to match the check above: a body that changes just the port or
        // mode leaves the flag alone.
        if (b.enabled) s.HTTPSEnabled = *b.enabled;
      });
}

void getAgentSettings(router::RequestContext& c) {
  auto s = ovsettings::ReadOvSettings();
  restresponse::RestSuccess(c,
                            base::Json{{"enabled", ShownEnabled(s.AgentEnabled)}, {"port", std::to_string(AgentPort(s))}});
}

void putAgentSettings(router::RequestContext& c) {
  PutListener(
      c, false, "Invalid Agent port", [] { return defaults().DefaultAgentPort; },
      [](const OvSetting& s, const ListenerBody& b, std::int64_t port) -> std::optional<Clash> {
        // As in the HTTP PUT, a missing flag means off and skips the clash checks.
        if (!b.enabled.value_or(false)) return std::nullopt;
        if (s.HTTPEnabled.value_or(false) && port == HTTPPort(s)) {
          return Clash{"Agent and HTTP ports cannot be the same when both are enabled"};
        }
        if (s.HTTPSEnabled.value_or(true) && port == HTTPSPort(s)) {
          return Clash{"Agent and HTTPS ports cannot be the same when both are enabled"};
        }
        return std::nullopt;
      },
      [](OvSetting& s, const ListenerBody& b, std::int64_t port) {
        s.AgentEnabled = b.enabled.value_or(false);
        s.AgentPort = port;
      });
}

// Merges an unparsable form and a missing field into one null, which callers answer alike. The
// caller must keep `form` alive while it uses the part.
const router::FormPart* FormFile(const base::Result<router::MultipartForm>& form, std::string_view field) {
  return form ? form->File(field) : nullptr;
}

// One half of a pair (route 7 or 8): the marker is looked for before the size.
void UploadOne(router::RequestContext& c, std::string_view marker, std::string_view not_pem,
               std::string_view too_large, std::string_view save_failure, std::string_view answer_key,
               std::optional<std::string> OvSetting::*field) {
  auto form = router::ParseMultipart(c.request());
  const router::FormPart* file = FormFile(form, "file");
  if (file == nullptr) {
    RestErrorRespond(c, Code::BadRequest, "Expected multipart form file 'file'");
    return;
  }
  // Content that cannot be read becomes empty text, which then fails the marker test and is
  // answered with `not_pem`.
  std::string text = file->Bytes().value_or("");
  if (text.find(marker) == std::string::npos) {
    RestErrorRespond(c, Code::BadRequest, not_pem);
    return;
  }
  if (text.size() > kMaxPemBytes) {
    RestErrorRespond(c, Code::BadRequest, too_large);
    return;
  }
  auto saved = ChangeOvSettings(
      [&](OvSetting& s) {
        // The member pointer picks the column, so certificate and key share this code. Moving is
        // fine because ChangeOvSettings calls the lambda at most once and `text` is not used
        // afterwards.
        s.*field = std::move(text);
        return true;
      },
      *defaults().q);
  if (!saved) {
    RestErrorRespond(c, Code::Internal, save_failure, saved.error());
    return;
  }
  restresponse::RestSuccess(c, base::Json{{std::string(answer_key), BaseName(file->filename)}});
}

void uploadHTTPSCert(router::RequestContext& c) {
  UploadOne(c, "BEGIN CERTIFICATE", "Uploaded file does not appear to be a PEM certificate",
            "Certificate file too large", "Error saving certificate", "certFileName", &OvSetting::HTTPSCertPem);
}

void uploadHTTPSKey(router::RequestContext& c) {
  // The short marker fits the several PEM headers for keys, such as "BEGIN PRIVATE KEY", "BEGIN
  // RSA PRIVATE KEY" and "BEGIN EC PRIVATE KEY".
  UploadOne(c, "PRIVATE KEY", "Uploaded file does not appear to be a PEM private key", "Key file too large",
            "Error saving key", "keyFileName", &OvSetting::HTTPSKeyPem);
}

// The pair (route 9): both sizes first, then both markers, then the pair is
// loaded as the listener would load it before anything is saved.
void uploadHTTPSCertAndKey(router::RequestContext& c) {
  auto form = router::ParseMultipart(c.request());
  const router::FormPart* cert_file = FormFile(form, "cert");
  const router::FormPart* key_file = FormFile(form, "key");
  if (cert_file == nullptr || key_file == nullptr) {
    RestErrorRespond(c, Code::BadRequest, "Expected multipart form fields 'cert' and 'key'");
    return;
  }
  std::string cert = cert_file->Bytes().value_or(""), key = key_file->Bytes().value_or("");
  if (cert.size() > kMaxPemBytes) return RestErrorRespond(c, Code::BadRequest, "Certificate file too large");
  if (key.size() > kMaxPemBytes) return RestErrorRespond(c, Code::BadRequest, "Key file too large");
  if (cert.find("BEGIN CERTIFICATE") == std::string::npos) {
    return RestErrorRespond(c, Code::BadRequest, "Uploaded cert does not appear to be a PEM certificate");
  }
  if (key.find("PRIVATE KEY") == std::string::npos) {
    return RestErrorRespond(c, Code::BadRequest, "Uploaded key does not appear to be a PEM private key");
  }
  // The load check runs only if the summary succeeded; otherwise the summary's error is the one
  // reported. Both run before the lock is taken, so parsing does not hold up other requests.
  auto summary = validateCertKeyPair(cert, key);
  base::Status loads = summary ? restframe::CheckPemPair(cert, key) : base::Fail(summary.error());
  if (!loads) {
    RestErrorRespond(c, Code::BadRequest, "Certificate/key validation failed", loads.error());
    return;
  }
  // Both halves change in a single call, so a reader holding the lock cannot see the new
  // certificate beside the old key, and one save covers the two.
  auto saved = ChangeOvSettings(
      [&](OvSetting& s) {
        s.HTTPSCertPem = cert;
        s.HTTPSKeyPem = key;
        return true;
      },
      *defaults().q);
  if (!saved) {
    RestErrorRespond(c, Code::Internal, "Error saving certificate/key", saved.error());
    return;
  }
  // Dereferencing `summary` relies on the `loads` test above, which fails whenever the summary
  // holds an error.
  restresponse::RestSuccess(
      c, base::Json{{"certFileName", BaseName(cert_file->filename)},
                    {"keyFileName", BaseName(key_file->filename)},
                    {"certInfo", {{"subject", summary->Subject},
                                  {"issuer", summary->Issuer},
                                  {"validity", summary->NotBefore + " - " + summary->NotAfter}}}});
}

// Clears the chosen halves and leaves mode, port and flag as they are. Removing something that was
// not there still saves and answers 204.
void Remove(router::RequestContext& c, bool cert, bool key, std::string_view failure) {
  auto saved = ChangeOvSettings(
      [&](OvSetting& s) {
        if (cert) s.HTTPSCertPem.reset();
        if (key) s.HTTPSKeyPem.reset();
        return true;
      },
      *defaults().q);
  Saved(c, saved, failure);
}

}  // namespace

// The lock lasts until return, so it also covers the save. `change` must decide before it edits:
// returning false skips the save but does not undo edits already made to the row. The reference it
// receives must not be kept beyond the call.
base::Status ChangeOvSettings(const std::function<bool(db::models::OvSetting&)>& change, const db::Query& q) {
  std::unique_lock lock(ovsettings::OvSettingsLock());
  if (!change(ovsettings::OvSettings())) return base::Ok();
  return ovsettings::SetOvSettings(q);
}

void Register(router::Router& app, const WrapFunc& wrap, Config cfg) {
  // Stored before the first route is added, since the handlers take their ports, status callback
  // and query object from it. `q` is a plain pointer, so its target must outlive the routes.
  defaults() = std::move(cfg);
  app.GET("/settings/settings/http", {wrap(getHTTPSettings)});
  app.PUT("/settings/settings/http", {wrap(putHTTPSettings)});
  app.GET("/settings/settings/https", {wrap(getHTTPSSettings)});
  app.PUT("/settings/settings/https", {wrap(putHTTPSSettings)});
  app.GET("/settings/settings/agent", {wrap(getAgentSettings)});
  app.PUT("/settings/settings/agent", {wrap(putAgentSettings)});
  app.POST("/settings/settings/https/cert", {wrap(uploadHTTPSCert)});
  app.POST("/settings/settings/https/key", {wrap(uploadHTTPSKey)});
  app.POST("/settings/settings/https/upload", {wrap(uploadHTTPSCertAndKey)});
  app.DELETE("/settings/settings/https",
             {wrap([](router::RequestContext& c) { Remove(c, true, true, "Error removing certificate/key"); })});
  app.DELETE("/settings/settings/https/cert",
             {wrap([](router::RequestContext& c) { Remove(c, true, false, "Error removing certificate"); })});
  app.DELETE("/settings/settings/https/key",
             {wrap([](router::RequestContext& c) { Remove(c, false, true, "Error removing key"); })});
}

}  // namespace orvalis::settingsnetworkapi
