#pragma once
// The administrator's routes for the three listeners (plain HTTP, HTTPS and
// the agent TLS listener): enabled flags, ports, the HTTPS mode, and the
// upload and removal of an own certificate and key, which are checked as a
// listener would load them before they are saved. Everything here only
// changes the server-settings row; the listeners read it at their next
// restart.
//
// Register runs once on the start-up path; handlers run on any request
// thread, read the row under its read lock and change it under its write
// lock, held from the port clash checks to the save.

#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/db/gen.h"
#include "restframe/router/router.h"

namespace orvalis::settingsnetworkapi {

struct Config {
  std::int64_t DefaultHTTPPort = 5170;
  std::int64_t DefaultHTTPSPort = 5171;
  std::int64_t DefaultAgentPort = 5172;
  // The server status word; "uninitialized" shows every listener as on.
  std::function<std::string()> serverStatus;
  const db::Query* q = &db::Q;
};

using WrapFunc = std::function<router::HandlerFunc(router::HandlerFunc)>;

// The twelve routes, each passed through `wrap`.
void Register(router::Router& app, const WrapFunc& wrap, Config cfg);

// Runs `change` on the in-memory server-settings row under its write lock
// and, when it returns true, saves the row before the lock is released (a
// failed save puts the row back, so memory never holds what the store does
// not). `change` returning false saves nothing and gives Ok.
base::Status ChangeOvSettings(const std::function<bool(db::models::OvSetting&)>& change, const db::Query& q = db::Q);

struct CertSummary {
  std::string Subject;
  std::string Issuer;
  std::string NotBefore;  // "5 Mar 2026, 09:07 UTC"
  std::string NotAfter;
};

// The first CERTIFICATE block of a PEM text: subject and issuer as RFC 2253
// names (most specific attribute first) and the validity bounds in UTC.
base::Result<CertSummary> SummarizeCert(const std::string& pemText);

// The pair check of an upload: the certificate's public key must be the
// key's (for the kinds that can be compared), then the certificate is
// summarised.
base::Result<CertSummary> validateCertKeyPair(const std::string& certPEM, const std::string& keyPEM);

}  // namespace orvalis::settingsnetworkapi
