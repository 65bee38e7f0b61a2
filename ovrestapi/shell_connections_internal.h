#pragma once
// Inside the shell connection resource: the request body, its check, the
// connection object of answers, the unsaved connection of a draft test,
// the rule that keeps stored secrets on their own target, and the handlers.

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/db/models/models.h"
#include "ovrestapi/shell_connections.h"
#include "restframe/router/request_context.h"

namespace orvalis::ovrestapi {

struct shellConnDeps {
  db::Query* q;
  const base::Clock* clock;
  base::Time Now() const { return clock->Now(); }
};

// Every key optional; absent and null alike read as not given.
struct shellConnPayload {
  std::optional<std::int64_t> id;
  std::optional<std::string> name, description, agent_uuid, mode, run_as_user;
  std::optional<bool> sudo;
  std::optional<std::string> host;
  std::optional<std::int64_t> port;
  std::optional<std::string> ssh_username, auth_method;
  std::optional<std::string> ssh_password, ssh_private_key, ssh_key_pass, sudo_password;
  std::optional<bool> auto_check_enabled;
  std::int64_t auto_check_interval_seconds = 0;
  std::optional<std::string> alert_emails, alert_phones;
  std::optional<bool> notify_on_failure, enabled;
};

inline constexpr std::string_view kSecretMarker = "<redacted>";

// A body that is no JSON object, or a key of the wrong type, fails.
base::Result<shellConnPayload> bindShellConnPayload(std::string_view body);

// The first failed check's message, in the fixed order; the body only.
std::optional<std::string> validateShellConnPayload(const shellConnPayload& p, bool isUpdate);

// The connection object of a row: secrets "<redacted>" or null.
base::Json redactShellConn(const db::models::ShellConnection& row);

// An unsaved connection with the body's values as sent; nothing stored.
db::models::ShellConnection draftPayloadToShellConnection(const shellConnPayload& p, base::Time now);

// True when both name the same place to run: the trimmed agent, the mode,
// and for SSH the host (any case), the port (22 when unset) and the user.
// A stored secret goes only to the target it was stored for.
bool sameShellTarget(const db::models::ShellConnection& a, const db::models::ShellConnection& b);

// The text trimmed and lower-cased (mode and auth_method compare so).
std::string normalizedWord(std::string_view text);

// Outcome of a connection test.
struct shellTestOutcome {
  bool ok = false;
  std::string message;
};

enum class shellTestPath { Agent, Local, SSH };
// A trimmed agent id picks the agent; else mode localhost or none the
// server's own host; else SSH.
shellTestPath chooseShellTestPath(const db::models::ShellConnection& conn);

// "echo ok" where the connection runs its steps; `ctx` carries the limit.
shellTestOutcome runShellTest(const base::Context& ctx, const db::models::ShellConnection& conn);
shellTestOutcome testAgentShellConnection(const base::Context& ctx, const db::models::ShellConnection& conn,
                                          const std::string& mode);
shellTestOutcome testLocalShellConnection(const base::Context& ctx, const db::models::ShellConnection& conn);
// Nothing on success, else the failure.
base::Status trySSHCommand(const base::Context& ctx, const db::models::ShellConnection& conn,
                           const std::string& command);

// The message prefix of a failed test on each path.
std::string shellTestFailurePrefix(shellTestPath path);

void listShellConnections(router::RequestContext& c, const shellConnDeps& d);
void getShellConnection(router::RequestContext& c, const shellConnDeps& d);
void createShellConnection(router::RequestContext& c, const shellConnDeps& d);
void updateShellConnection(router::RequestContext& c, const shellConnDeps& d);
void deleteShellConnection(router::RequestContext& c, const shellConnDeps& d);
void duplicateShellConnection(router::RequestContext& c, const shellConnDeps& d);
void clearShellConnectionSecret(router::RequestContext& c, const shellConnDeps& d);
void generateKeyPair(router::RequestContext& c, const shellConnDeps& d);
void testShellConnection(router::RequestContext& c, const shellConnDeps& d);
void testShellConnectionFromDraft(router::RequestContext& c, const shellConnDeps& d);

}  // namespace orvalis::ovrestapi
