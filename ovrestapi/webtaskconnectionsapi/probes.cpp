// Probes of web-task connections: one GET of the base address with the
// connection's authentication, from the server or through its agent, for a
// stored connection (the outcome recorded on its row) or unsaved settings.

#include <fmt/format.h>

#include <chrono>

#include "internal/base/text.h"
#include "internal/execution/connection_secrets.h"
#include "internal/sqlrunner/redact.h"
#include "internal/webtaskrun/agent_runner.h"
#include "internal/webtaskrun/request.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "ovrestapi/webtaskconnectionsapi/internal.h"
#include "restframe/restresponse/restresponse.h"
#include "restframe/router/bind.h"

namespace orvalis::webtaskconnectionsapi {

namespace {

using restresponse::Code;
using restresponse::RestErrorRespond;
using restresponse::RestSuccess;

constexpr std::chrono::seconds kProbeLimit{10};
constexpr std::chrono::seconds kRequestLimit{5};

struct probeOutcome {
  bool ok = false;
  std::string message;
};

// The texts that must not appear in a message: the credential's secret
// values and the base address's password.
std::vector<std::string> secretsOf(const std::string& base, const std::optional<webtaskrun::Credentials>& creds) {
  std::vector<std::string> out = sqlrunner::SecretsInDSN(base);
  if (creds) {
    for (const auto* s : {&creds->password, &creds->token, &creds->header_value}) {
      if (!s->empty()) out.push_back(*s);
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

probeOutcome runTestWebtaskConnection(const base::Context& ctx, const deps& d, const std::string& base,
                                      const std::string& agent, std::string_view auth_type,
                                      const std::optional<webtaskrun::Credentials>& creds) {
  if (base.empty()) return {true, "Connection metadata is valid. No base URL to probe."};
  webtaskrun::HeaderMap headers;
  std::string credential_header = webtaskrun::ApplyAuthentication(headers, auth_type, creds);
  std::unique_ptr<webtaskrun::WebTaskRunner> agent_runner;
  webtaskrun::LocalRunner local(d.client);
  const webtaskrun::WebTaskRunner* runner = &local;
  if (!agent.empty()) {
    agent_runner = d.agentRunner(agent);
    runner = agent_runner.get();
  }
  auto result = runner->Execute(ctx, "GET", base, headers, std::nullopt, kRequestLimit, credential_header);
  if (!result) return {false, sqlrunner::RedactText(result.error().message(), secretsOf(base, creds))};
  // A service that refuses the credentials has not been reached with them.
  const int status = result->StatusCode;
  return {status != 401 && status != 403, fmt::format("HTTP {}", status)};
}

void answer(router::RequestContext& c, const probeOutcome& outcome) {
  RestSuccess(c, base::Json{{"ok", outcome.ok}, {"status", outcome.ok ? "ok" : "error"}, {"message", outcome.message}});
}

std::string textMember(const base::Json& config, const char* key) {
  auto it = config.find(key);
  return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void testWebtaskConnection(router::RequestContext& c, const deps& d) {
  const db::Query& q = *d.q;
  const std::int64_t id = apiutil::Atoi64(c.Param("id"));
  auto row = q.WebtaskConnection.Where(q.WebtaskConnection.ID.Eq(id)).First();
  if (!row) return RestErrorRespond(c, Code::NotFound, "connection not found");
  std::string base = row->BaseURL.value_or("");
  std::string agent = row->AgentUUID.value_or("");
  if (auto p = decodeWebtaskConnPayload(c.request())) {
    if (p->base_url) base = keepBasePassword(*p->base_url, row->BaseURL);
    if (p->agent_uuid) agent = *p->agent_uuid;
  }
  // The stored credential goes only to the stored origin through the stored
  // agent, and only such a probe speaks for the connection.
  const bool stored_target = agent == row->AgentUUID.value_or("") && sameOrigin(base, row->BaseURL.value_or(""));
  std::optional<webtaskrun::Credentials> creds;
  probeOutcome outcome;
  bool readable = true;
  if (stored_target) {
    auto stored = execution::WebtaskCredentials(*row);
    if (stored) {
      creds = *stored;
    } else {
      readable = false;
      outcome = {false, "cannot decrypt the stored credentials: " + stored.error().message()};
    }
  }
  if (readable) {
    auto [ctx, cancel] = base::WithTimeout(c.context(), kProbeLimit);
    outcome = runTestWebtaskConnection(ctx, d, base, agent, row->AuthType, creds);
  }
  if (stored_target) {
    (void)q.WebtaskConnection.Where(q.WebtaskConnection.ID.Eq(id))
        .Updates(apiutil::OutcomeColumns(outcome.ok, outcome.message, d.Now()));
  }
  answer(c, outcome);
}

void testWebtaskConnectionFromDraft(router::RequestContext& c, const deps& d) {
  auto p = decodeWebtaskConnPayload(c.request());
  if (!p) return RestErrorRespond(c, Code::BadRequest, "invalid payload", p.error());
  // Secrets go exactly as sent: text a caller sends is never decrypted.
  std::optional<webtaskrun::Credentials> creds;
  if (p->auth_config && p->auth_config->is_object()) {
    const base::Json& config = *p->auth_config;
    creds = webtaskrun::Credentials{textMember(config, "username"), textMember(config, "password"),
                                    textMember(config, "token"), textMember(config, "header_name"),
                                    textMember(config, "header_value")};
  }
  auto [ctx, cancel] = base::WithTimeout(c.context(), kProbeLimit);
  answer(c, runTestWebtaskConnection(ctx, d, p->base_url.value_or(""), p->agent_uuid.value_or(""),
                                     p->auth_type.value_or(""), creds));
}

}  // namespace orvalis::webtaskconnectionsapi
