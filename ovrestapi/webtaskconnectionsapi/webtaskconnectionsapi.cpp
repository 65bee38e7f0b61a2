// The web-task connection resource: list, read, create, edit, delete and
// duplicate, how secrets are stored and shown, and the route group.

#include "ovrestapi/webtaskconnectionsapi/webtaskconnectionsapi.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "internal/base/text.h"
#include "internal/secret/secret.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "ovrestapi/webtaskconnectionsapi/internal.h"
#include "internal/webtaskrun/agent_runner.h"
#include "internal/webtaskrun/request.h"
#include "pkg/sqlutil/url.h"
#include "restframe/restresponse/restresponse.h"
#include "restframe/router/bind.h"

namespace orvalis::webtaskconnectionsapi {

namespace {

using db::models::WebtaskConnection;
using restresponse::Code;
using restresponse::RestErrorRespond;
using restresponse::RestSuccess;

constexpr std::string_view kRedacted = "<redacted>";
constexpr const char* kSecretKeys[] = {"password", "token", "header_value"};

// The decimal integer at the start of a text, after blanks; none when there
// is no digit or it overflows.
std::optional<std::int64_t> leadingInteger(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
  // Accumulate negatively so that the int64 minimum reads too.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int digit = s[i] - '0';
    if (v < (kMin + digit) / 10) return std::nullopt;
    v = v * 10 - digit;
  }
  if (!negative) {
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

std::optional<std::string> validateWebtaskConnPayload(const webtaskConnPayload& p) {
  if (!p.name || base::TrimSpace(*p.name).empty()) return "name is required";
  if (!p.auth_type || base::TrimSpace(*p.auth_type).empty()) return "authType is required";
  return std::nullopt;
}

// A base address as answers show it: its password as "***".
std::string maskBaseURL(const std::string& base) {
  auto url = sqlutil::ParseURL(base);
  if (!url || !url->has_authority || !url->has_password || url->password.empty()) return base;
  url->password = "***";
  return sqlutil::URLString(*url);
}

bool nonEmptyText(const base::Json* v) { return v != nullptr && v->is_string() && !v->get<std::string>().empty(); }

const base::Json* member(const std::optional<base::Json>& config, const char* key) {
  if (!config || !config->is_object()) return nullptr;
  auto it = config->find(key);
  return it == config->end() ? nullptr : &*it;
}

// The sent configuration as it is stored: each secret encrypted, "<redacted>"
// on an update replaced by the stored value (null when none is stored).
// `kept` names a secret taken over from the stored configuration. A secret
// that is neither text nor null is refused: it would be stored in clear.
base::Result<base::Json> storeSecrets(base::Json sent, const std::optional<base::Json>& stored, bool update,
                                      std::string& kept) {
  for (const char* key : kSecretKeys) {
    auto it = sent.find(key);
    if (it == sent.end() || it->is_null()) continue;
    if (!it->is_string()) return base::Fail(fmt::format("{} must be a text", key));
    std::string value = it->get<std::string>();
    if (value.empty()) continue;
    if (update && value == kRedacted) {
      const base::Json* old = member(stored, key);
      *it = old != nullptr ? *old : base::Json(nullptr);
      if (nonEmptyText(old) && kept.empty()) kept = key;
      continue;
    }
    auto encrypted = secret::Encrypt(value);
    if (!encrypted) return base::Fail(encrypted.error());
    *it = *encrypted;
  }
  return sent;
}

// The first secret the stored configuration holds, or empty text.
std::string storedSecretKey(const std::optional<base::Json>& config) {
  for (const char* key : kSecretKeys) {
    if (nonEmptyText(member(config, key))) return key;
  }
  return "";
}

bool isNotFound(const base::Result<WebtaskConnection>& row) {
  return !row && apiutil::IsNotFound(row.error());
}

base::Result<WebtaskConnection> readRow(const deps& d, std::int64_t id) {
  const db::Query& q = *d.q;
  return q.WebtaskConnection.Where(q.WebtaskConnection.ID.Eq(id)).First();
}

void listWebtaskConnections(router::RequestContext& c, const deps& d) {
  const db::Query& q = *d.q;
  auto rows = q.WebtaskConnection.Order(q.WebtaskConnection.Name.Asc()).Find();
  if (!rows) return RestErrorRespond(c, Code::Internal, "failed to list connections", rows.error());
  std::vector<std::string> ids;
  for (const auto& row : *rows) {
    if (row.AgentUUID) ids.push_back(*row.AgentUUID);
  }
  auto agents = ids.empty() ? std::map<std::string, apiutil::AgentInfo>{} : apiutil::LookupAgents(q, ids);
  base::Json list = base::Json::array();
  for (const auto& row : *rows) {
    base::Json m = MapWebtaskConnection(row);
    if (row.AgentUUID) {
      auto agent = agents.find(std::string(base::TrimSpace(*row.AgentUUID)));
      if (agent != agents.end()) m["agentName"] = agent->second.name;
    }
    list.push_back(std::move(m));
  }
  RestSuccess(c, list);
}

void getWebtaskConnection(router::RequestContext& c, const deps& d) {
  auto row = readRow(d, apiutil::Atoi64(c.Param("id")));
  if (!row) return RestErrorRespond(c, Code::NotFound, "connection not found");
  base::Json m = MapWebtaskConnection(*row);
  if (row->AgentUUID) {
    const db::Query& q = *d.q;
    auto agent = q.Agent.Where(q.Agent.UUID.Eq(std::string(base::TrimSpace(*row->AgentUUID)))).First();
    if (agent) m["agentName"] = agent->Name;
  }
  RestSuccess(c, m);
}

void createWebtaskConnection(router::RequestContext& c, const deps& d) {
  auto p = decodeWebtaskConnPayload(c.request());
  if (!p) return RestErrorRespond(c, Code::BadRequest, "invalid payload", p.error());
  if (auto problem = validateWebtaskConnPayload(*p)) return RestErrorRespond(c, Code::BadRequest, *problem);
  WebtaskConnection row;
  if (p->auth_config) {
    std::string kept;
    auto config = storeSecrets(*p->auth_config, std::nullopt, false, kept);
    if (!config) return RestErrorRespond(c, Code::BadRequest, "invalid payload", config.error());
    row.AuthConfig = *config;
  }
  row.Name = *p->name;
  row.AuthType = *p->auth_type;
  row.Description = p->description;
  row.BaseURL = p->base_url;
  row.AgentUUID = p->agent_uuid;
  row.AlertEmails = p->alert_emails;
  row.AlertPhones = p->alert_phones;
  row.NotifyOnFailure = p->notify_on_failure;
  row.AutoCheckEnabled = AnyToI64(p->auto_check_enabled ? &*p->auto_check_enabled : nullptr, 1);
  row.AutoCheckIntervalSeconds = AnyToI64(p->auto_check_seconds ? &*p->auto_check_seconds : nullptr, 300);
  row.Enabled = true;
  row.CreatedAt = row.UpdatedAt = d.Now();
  if (auto inserted = d.q->WebtaskConnection.Create(row); !inserted) {
    return RestErrorRespond(c, Code::Internal, "failed to create connection", inserted.error());
  }
  apiutil::RecordActivity(c, "Created webtask connection", row.Name);
  RestSuccess(c, MapWebtaskConnection(row));
}

// The columns an update changes. False (and an answer written) when the body
// would take a stored secret to another origin or agent, or is unreadable.
bool applyUpdate(router::RequestContext& c, const webtaskConnPayload& p, WebtaskConnection& row,
                 apiutil::ColumnUpdates& set) {
  std::string kept;
  std::optional<base::Json> config;
  if (p.auth_config) {
    auto stored = storeSecrets(*p.auth_config, row.AuthConfig, true, kept);
    if (!stored) {
      RestErrorRespond(c, Code::BadRequest, "invalid payload", stored.error());
      return false;
    }
    config = *stored;
  } else {
    kept = storedSecretKey(row.AuthConfig);
  }
  std::optional<std::string> base;
  if (p.base_url) base = keepBasePassword(*p.base_url, row.BaseURL);
  const bool new_origin = base && !sameOrigin(*base, row.BaseURL.value_or(""));
  const bool new_agent = p.agent_uuid && *p.agent_uuid != row.AgentUUID.value_or("");
  if (!kept.empty() && (new_origin || new_agent)) {
    RestErrorRespond(c, Code::BadRequest, kept + " must be given again for a new target");
    return false;
  }
  if (config) set.Set("auth_config", std::optional(config), row.AuthConfig);
  set.Set("base_url", base, row.BaseURL);
  // An empty name or auth type is not written: the stored text stays.
  if (p.name && !p.name->empty()) set.Set("name", p.name, row.Name);
  if (p.auth_type && !p.auth_type->empty()) set.Set("auth_type", p.auth_type, row.AuthType);
  set.Set("description", p.description, row.Description);
  set.Set("agent_uuid", p.agent_uuid, row.AgentUUID);
  set.Set("alert_emails", p.alert_emails, row.AlertEmails);
  set.Set("alert_phones", p.alert_phones, row.AlertPhones);
  set.Set("notify_on_failure", p.notify_on_failure, row.NotifyOnFailure);
  set.Set("enabled", p.enabled, row.Enabled);
  if (p.auto_check_enabled) {
    set.Set("auto_check_enabled", std::optional(AnyToI64(&*p.auto_check_enabled, 1)), row.AutoCheckEnabled);
  }
  if (p.auto_check_seconds) {
    set.Set("auto_check_interval_seconds", std::optional(AnyToI64(&*p.auto_check_seconds, 300)),
            row.AutoCheckIntervalSeconds);
  }
  return true;
}

void updateWebtaskConnection(router::RequestContext& c, const deps& d) {
  auto row = readRow(d, apiutil::Atoi64(c.Param("id")));
  if (!row) return RestErrorRespond(c, Code::NotFound, "connection not found");
  auto p = decodeWebtaskConnPayload(c.request());
  if (!p) return RestErrorRespond(c, Code::BadRequest, "invalid payload", p.error());
  apiutil::ColumnUpdates set;
  if (!applyUpdate(c, *p, *row, set)) return;
  row->UpdatedAt = d.Now();
  set.Put("updated_at", row->UpdatedAt);
  const db::Query& q = *d.q;
  auto written = q.WebtaskConnection.Where(q.WebtaskConnection.ID.Eq(*row->ID)).Updates(set.columns());
  if (written && *written == 0) written = base::Fail(db::ErrRecordNotFound());  // deleted meanwhile
  if (!written) return RestErrorRespond(c, Code::Internal, "failed to update connection", written.error());
  apiutil::RecordActivity(c, "Updated webtask connection", row->Name);
  RestSuccess(c, MapWebtaskConnection(*row));
}

void deleteWebtaskConnection(router::RequestContext& c, const deps& d) {
  auto row = readRow(d, apiutil::Atoi64(c.Param("id")));
  if (!row) return RestErrorRespond(c, Code::NotFound, "connection not found");
  const db::Query& q = *d.q;
  if (auto deleted = q.WebtaskConnection.Where(q.WebtaskConnection.ID.Eq(*row->ID)).Delete(); !deleted) {
    return RestErrorRespond(c, Code::Internal, "failed to delete connection", deleted.error());
  }
  apiutil::RecordActivity(c, "Deleted webtask connection", row->Name);
  c.response().status = 204;
}

void duplicateWebtaskConnection(router::RequestContext& c, const deps& d) {
  auto source = readRow(d, apiutil::Atoi64(c.Param("id")));
  if (isNotFound(source)) return RestErrorRespond(c, Code::NotFound, "Webtask connection not found");
  if (!source) return RestErrorRespond(c, Code::Internal, "failed to load webtask connection", source.error());
  WebtaskConnection copy = *source;
  copy.ID.reset();
  copy.Name = "Copy Of " + source->Name;
  copy.CreatedAt = copy.UpdatedAt = d.Now();
  copy.LastStatus.reset();
  copy.LastError.reset();
  copy.LastCheckedAt.reset();
  if (auto inserted = d.q->WebtaskConnection.Create(copy); !inserted) {
    return RestErrorRespond(c, Code::Internal, "failed to duplicate webtask connection", inserted.error());
  }
  apiutil::RecordActivity(c, "Duplicated webtask connection", fmt::format("{} -> {}", source->Name, copy.Name));
  RestSuccess(c, MapWebtaskConnection(copy));
}

deps resolveEnv(const Env& env) {
  deps d{env.q != nullptr ? env.q : &db::Q, env.clock != nullptr ? env.clock : &base::SystemClock(), env.client,
         env.agentRunner};
  if (!d.client) d.client = std::make_shared<webtaskrun::Client>();
  if (!d.agentRunner) {
    d.agentRunner = [](const std::string& agent) -> std::unique_ptr<webtaskrun::WebTaskRunner> {
      return std::make_unique<webtaskrun::AgentRunner>(agent);
    };
  }
  return d;
}

}  // namespace

std::int64_t AnyToI64(const base::Json* v, std::int64_t def) {
  if (v == nullptr || v->is_null()) return def;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? def
                                                                                    : static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) {
    double f = std::trunc(v->get<double>());
    // -2^63 is exact as a double; 2^63 is the first value out of range.
    if (!std::isfinite(f) || f < -9223372036854775808.0 || f >= 9223372036854775808.0) return def;
    return static_cast<std::int64_t>(f);
  }
  if (v->is_string()) return leadingInteger(v->get<std::string>()).value_or(def);
  return def;
}

base::Json MapWebtaskConnection(const WebtaskConnection& row) {
  base::Json config = nullptr;
  if (row.AuthConfig) {
    config = *row.AuthConfig;
    if (config.is_object()) {
      for (const char* key : kSecretKeys) {
        auto it = config.find(key);
        if (it != config.end() && !it->is_null() && !(it->is_string() && it->get<std::string>().empty())) {
          *it = kRedacted;
        }
      }
    }
  }
  base::Json m = base::Json::object();
  m["id"] = apiutil::OptJson(row.ID);
  m["name"] = row.Name;
  m["description"] = apiutil::OptJson(row.Description);
  m["baseUrl"] = row.BaseURL ? base::Json(maskBaseURL(*row.BaseURL)) : base::Json(nullptr);
  m["authType"] = row.AuthType;
  m["authConfig"] = std::move(config);
  m["agentUuid"] = apiutil::OptJson(row.AgentUUID);
  m["autoCheckEnabled"] = row.AutoCheckEnabled.value_or(0) != 0;
  m["autoCheckSeconds"] = apiutil::OptJson(row.AutoCheckIntervalSeconds);
  m["alertEmails"] = apiutil::OptJson(row.AlertEmails);
  m["alertPhones"] = apiutil::OptJson(row.AlertPhones);
  m["notifyOnFailure"] = apiutil::OptJson(row.NotifyOnFailure);
  m["enabled"] = apiutil::OptJson(row.Enabled);
  m["createdAt"] = apiutil::TimeJson(row.CreatedAt);
  m["updatedAt"] = apiutil::TimeJson(row.UpdatedAt);
  m["lastStatus"] = apiutil::OptJson(row.LastStatus);
  m["lastError"] = apiutil::OptJson(row.LastError);
  m["lastCheckedAt"] = apiutil::TimeJson(row.LastCheckedAt);
  return m;
}

base::Result<webtaskConnPayload> decodeWebtaskConnPayload(const router::Request& request) {
  auto obj = router::ParseJsonBody(request);
  if (!obj) return base::Fail(obj.error());
  webtaskConnPayload p;
  router::JsonBinder b(*obj);
  b.Field("name", p.name)
      .Field("description", p.description)
      .Field("baseUrl", p.base_url)
      .Field("authType", p.auth_type)
      .Object("authConfig", p.auth_config)
      .Field("agentUuid", p.agent_uuid)
      .Field("alertEmails", p.alert_emails)
      .Field("alertPhones", p.alert_phones)
      .Field("notifyOnFailure", p.notify_on_failure)
      .Field("enabled", p.enabled);
  if (!b.status()) return base::Fail(b.status().error());
  for (auto [key, out] : {std::pair{"autoCheckEnabled", &p.auto_check_enabled},
                          std::pair{"autoCheckSeconds", &p.auto_check_seconds}}) {
    const base::Json* v = router::FindField(*obj, key);
    if (v != nullptr && !v->is_null()) *out = *v;
  }
  return p;
}

bool sameOrigin(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (a.empty() || b.empty()) return false;
  return webtaskrun::CredentialMayGoTo(b, a);
}

std::string keepBasePassword(const std::string& sent, const std::optional<std::string>& stored) {
  auto url = sqlutil::ParseURL(sent);
  if (!url || !url->has_authority || !url->has_password || url->password != "***") return sent;
  auto old = stored ? sqlutil::ParseURL(*stored) : std::nullopt;
  if (old && old->has_password && !old->password.empty() && sameOrigin(sent, *stored)) {
    url->password = old->password;
  } else {
    url->has_password = false;
    url->password.clear();
  }
  return sqlutil::URLString(*url);
}

void Register(router::Router& r, const Env& env) {
  auto d = std::make_shared<const deps>(resolveEnv(env));
  auto g = r.Group("/connections/webtask");
  g.GET("", apiutil::Bound<listWebtaskConnections>(d));
  g.POST("", apiutil::Bound<createWebtaskConnection>(d));
  g.POST("/test", apiutil::Bound<testWebtaskConnectionFromDraft>(d));
  g.GET("/:id", apiutil::Bound<getWebtaskConnection>(d));
  g.PUT("/:id", apiutil::Bound<updateWebtaskConnection>(d));
  g.DELETE("/:id", apiutil::Bound<deleteWebtaskConnection>(d));
  g.POST("/:id/test", apiutil::Bound<testWebtaskConnection>(d));
  g.POST("/:id/duplicate", apiutil::Bound<duplicateWebtaskConnection>(d));
}

}  // namespace orvalis::webtaskconnectionsapi
