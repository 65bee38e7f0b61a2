/*
 * Assembles one step's request from the step, its connection and the run's variables. The URL is
 * completed first, because the decision whether the credential may be sent depends on the final
 * address, after variables are written in.
 */
#include "internal/execution/web_request.h"

#include "internal/execution/templates.h"
#include "internal/log/log.h"

namespace orvalis::execution {

WebRequest BuildWebRequest(const db::models::WebtaskConnection& conn,
                           const std::optional<webtaskrun::Credentials>& credentials,
                           const db::models::WebtaskActionStep& step, const Vars& vars) {
  WebRequest req;
  req.url = webtaskrun::JoinBaseURL(conn.BaseURL.value_or(""), substituteVars(step.URL, &vars));
  log::Info("Executing Web Task", {{"method", step.Method}, {"url", webtaskrun::LogURL(req.url)}});

  if (step.Headers && step.Headers->is_object()) {
    for (const auto& [name, value] : step.Headers->items()) {
      // Header values that are not strings are skipped; names are used without substitution.
      if (value.is_string()) req.headers[name] = substituteVars(value.get_ref<const std::string&>(), &vars);
    }
  }
  // The connection's credential only goes to its own base address.
  const bool with_credential = webtaskrun::CredentialMayGoTo(conn.BaseURL.value_or(""), req.url);
  if (!with_credential) {
    log::Warn("credential withheld from a URL outside the connection's base address",
              {{"url", webtaskrun::LogURL(req.url)}});
  }
  // Runs after the step's headers are in place. A withheld credential becomes type "none" with no
  // credentials.
  req.credential_header = webtaskrun::ApplyAuthentication(req.headers, with_credential ? conn.AuthType : "none",
                                                          with_credential ? credentials : std::nullopt);
  // An absent or empty body leaves req.body unset.
  if (step.Body && !step.Body->empty()) req.body = substituteVars(*step.Body, &vars);
  return req;
}

}  // namespace orvalis::execution
