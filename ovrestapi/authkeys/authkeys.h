#pragma once
// The session-key registry: the set of live password-session keys
// ("userId:sv:unixMillis"), kept encrypted in the table auth_keys so
// sessions survive a restart, and the active admin login code. A session is
// accepted only while its key is here.
//
// Every change that a request makes (a new key, logout, revocation) is
// written to the table before the request answers, so a restart never
// revives an ended session. A sync task drops the keys of accounts that are
// gone, disabled or on another session version.
//
// One mutex guards the keys together with the admin code; every member may
// be called from any thread. Saves are serialised among themselves and each
// writes the keys as they are once it holds the save lock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/db/gen.h"
#include "ssebroker/broker.h"

namespace orvalis::authkeys {

struct Options {
  const db::Query* q = &db::Q;
  ssebroker::Broker* broker = &ssebroker::DefaultBroker();
  std::chrono::milliseconds syncInterval = std::chrono::seconds(60);
};

// The active admin login code; touch only while holding Registry::mu().
struct AdminCodeState {
  std::string code;  // empty: none active
  base::Time expires{};
};

class Registry {
 public:
  explicit Registry(Options options = {});
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  bool Has(std::string_view key) const;
  std::vector<std::string> Keys() const;

  // Adds the key "id:sv:unixMillis" for a new session and returns it; when
  // that text is taken (two sign-ins in one millisecond) the millisecond
  // moves on until it is free. Memory only: call SaveAuthKeys next.
  std::string Issue(std::int64_t userID, std::int32_t sv, std::int64_t unixMillis);
  // Memory only; true when the key was there.
  bool Erase(std::string_view key);
  void Insert(std::string key);

  // Ends one sign-in: the key goes, its event streams close, and the table
  // is rewritten (a failed write is logged; the key stays gone in memory).
  void EndSession(std::string_view key);

  // Load, then a sync every syncInterval in a thread of its own (the first
  // one interval after the call) that lives as long as the registry.
  void SetupAuthKeys();
  base::Status LoadAuthKeys();
  base::Status SaveAuthKeys();
  base::Status SyncAuthKeys();
  // Drops every key of the account, closes all its streams and rewrites the
  // table (a failed write is logged).
  void RevokeUserAuthKeys(std::int64_t userID);

  std::mutex& mu() { return mu_; }
  AdminCodeState& adminCode() { return admin_code_; }

 private:
  Options options_;
  mutable std::mutex mu_;  // guards keys_ and admin_code_
  std::set<std::string, std::less<>> keys_;
  AdminCodeState admin_code_;
  std::mutex save_mu_;  // one table rewrite at a time
  std::mutex sync_mu_;
  std::condition_variable_any sync_wake_;
  std::jthread sync_thread_;  // last: stops before the members it uses go
};

// The process's registry (on db::Q and the default broker).
Registry& Default();

}  // namespace orvalis::authkeys
