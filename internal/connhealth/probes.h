#pragma once
// The health probes of the three connection kinds: "SELECT 1" on a
// database, "echo ok" in a shell, a GET of a web task's base address, each
// within kProbeLimit, from the server or through the connection's agent.
// A probe never fails: its outcome is a status word and a message, and the
// message carries no secret of the connection. Callable from any thread.

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/db/models/models.h"
#include "internal/webtaskrun/local_runner.h"

namespace orvalis::connhealth {

inline constexpr std::chrono::seconds kProbeLimit{5};

struct ProbeResult {
  std::string status;  // "ok" or "error"
  std::string message;
};

// What the probes share between calls: the HTTP client of local web-task
// probes (its connections are reused).
struct Probes {
  std::shared_ptr<webtaskrun::Client> web_client = std::make_shared<webtaskrun::Client>();
};

ProbeResult probeDatabaseOnce(const base::Context& ctx, const db::models::DbConnection& conn);
ProbeResult probeShellOnce(const base::Context& ctx, const db::models::ShellConnection& conn);
ProbeResult probeWebtaskOnce(const base::Context& ctx, const Probes& probes,
                             const db::models::WebtaskConnection& conn);

}  // namespace orvalis::connhealth
