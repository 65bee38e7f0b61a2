/*
 * Keeps the live session keys in memory and mirrors them, encrypted, to the database. Lookups
 * touch only memory. Ending sessions changes the set first, then closes the event streams
 * concerned and rewrites the whole table. mu_ is held just for work on the set, not across
 * database or stream calls; save_mu_ spans a whole rewrite and is taken before mu_. A background
 * thread repeats the comparison with the accounts.
 */
#include "ovrestapi/authkeys/authkeys.h"

#include <limits>
#include <map>

#include "internal/log/log.h"
#include "internal/secret/secret.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "ssebroker/addressing.h"

namespace orvalis::authkeys {

namespace {

log::Logger Log() { return log::Logger().With({{"component", "auth"}}); }

// Keeps empty parts, so there is one part more than there are colons: "7:0:1" gives three, "7"
// gives one. The parts point into the caller's text and must not outlive it.
std::vector<std::string_view> SplitColons(std::string_view key) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t colon = key.find(':', start);
    parts.push_back(key.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) return parts;
    start = colon + 1;
  }
}

// The session version part: a decimal that fits 32 bits.
std::optional<std::int32_t> ParseVersion(std::string_view text) {
  auto v = apiutil::ParseDecimal(text);
  if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*v);
}

}  // namespace

Registry::Registry(Options options) : options_(options) {}

bool Registry::Has(std::string_view key) const {
  std::lock_guard lock(mu_);
  return keys_.find(key) != keys_.end();
}

std::vector<std::string> Registry::Keys() const {
  std::lock_guard lock(mu_);
  return {keys_.begin(), keys_.end()};
}

std::string Registry::Issue(std::int64_t userID, std::int32_t sv, std::int64_t unixMillis) {
  std::lock_guard lock(mu_);
  for (;; ++unixMillis) {
    std::string key = std::to_string(userID) + ":" + std::to_string(sv) + ":" + std::to_string(unixMillis);
    // The insert itself tells whether the text was free, so test and claim are one step and two
    // threads cannot get the same key.
    if (keys_.insert(key).second) return key;
  }
}

bool Registry::Erase(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return false;
  keys_.erase(it);
  return true;
}

void Registry::Insert(std::string key) {
  std::lock_guard lock(mu_);
  keys_.insert(std::move(key));
}

void Registry::EndSession(std::string_view key) {
  if (key.empty()) return;
  // The key goes before the streams close, so a client that reconnects at once is already refused.
  Erase(key);
  ssebroker::ShutdownAuthkeySession(key, *options_.broker);
  if (auto saved = SaveAuthKeys(); !saved) Log().Error("Error saving auth keys", {{"error", saved.error()}});
}

void Registry::SetupAuthKeys() {
  if (auto loaded = LoadAuthKeys(); !loaded) Log().Error("Error loading auth keys", {{"error", loaded.error()}});
  sync_thread_ = std::jthread([this](std::stop_token stop) {
    for (;;) {
      {
        std::unique_lock lock(sync_mu_);
        // The predicate is constantly false, and wait_for returns its value after a timeout as
        // well as after a stop. Only stop_requested() tells the two apart.
        if (sync_wake_.wait_for(lock, stop, options_.syncInterval, [] { return false; }) || stop.stop_requested()) {
          return;
        }
      }
      // An exception leaving the thread function would terminate the process. A failed round is
      // logged and the next interval tries again.
      try {
        if (auto synced = SyncAuthKeys(); !synced) {
          Log().Error("Error syncing auth keys", {{"error", synced.error()}});
        }
      } catch (const std::exception& e) {
        Log().Error("Error syncing auth keys", {{"error", e.what()}});
      } catch (...) {
        Log().Error("Error syncing auth keys", {{"error", "unknown exception"}});
      }
    }
  });
}

base::Status Registry::LoadAuthKeys() {
  const db::Query& q = *options_.q;
  auto rows = q.AuthKey.Find();
  if (!rows) return base::Fail(rows.error());
  std::set<std::string, std::less<>> loaded;
  for (const auto& row : *rows) {
    if (!row.AuthKey) continue;
    // A row we cannot read, or one that reads as nothing, is no session.
    auto plain = secret::Decrypt(*row.AuthKey);
    if (!plain || plain->empty()) continue;
    loaded.insert(std::move(*plain));
  }
  std::lock_guard lock(mu_);
  // Replaces the set only after the read has succeeded; a failed query leaves the keys as they
  // were.
  keys_ = std::move(loaded);
  return base::Ok();
}

base::Status Registry::SaveAuthKeys() {
  std::lock_guard save_lock(save_mu_);
  // Taken under the save lock, so a later change is never overwritten by an
  // earlier snapshot that was waiting.
  std::vector<std::string> keys = Keys();
  std::vector<db::models::AuthKey> rows;
  rows.reserve(keys.size());
  for (const auto& key : keys) {
    auto sealed = secret::Encrypt(key);
    // Storing fewer keys than are live would end sessions at the next start.
    if (!sealed) return base::Fail(base::Wrap(sealed.error(), "encrypt auth key"));
    db::models::AuthKey row;
    row.AuthKey = std::move(*sealed);
    rows.push_back(std::move(row));
  }
  // Delete and insert share one transaction, so a failed insert brings the old rows back.
  return options_.q->Transaction([&](db::Query& tx) -> base::Status {
    if (auto n = tx.AuthKey.Where(tx.AuthKey.AuthKey.IsNotNull()).Delete(); !n) return base::Fail(n.error());
    if (rows.empty()) return base::Ok();
    if (auto n = tx.AuthKey.Create(rows); !n) return base::Fail(n.error());
    return base::Ok();
  });
}

base::Status Registry::SyncAuthKeys() {
  const db::Query& q = *options_.q;
  std::vector<db::models::OvUser> users;
  if (auto read = q.OvUser.Select({q.OvUser.ID, q.OvUser.Sv}).Where(q.OvUser.Enabled.Is(true)).Scan(users); !read) {
    return base::Fail(read.error());
  }
  // Holds enabled accounts only, so a disabled account and a deleted one look alike below: neither
  // is found.
  std::map<std::int64_t, std::int32_t> versions;
  for (const auto& u : users) versions[u.ID] = u.Sv;

  std::vector<std::string> dropped;
  {
    std::lock_guard lock(mu_);
    for (auto it = keys_.begin(); it != keys_.end();) {
      auto parts = SplitColons(*it);
      bool drop = false;
      // Only a key that parses can be dropped. With account 7 on version 2, 7:0:5 goes, 7:2:5
      // stays, and 7:y:5 stays because its version is no number.
      if (parts.size() >= 2) {
        auto id = apiutil::ParseDecimal(parts[0]);
        auto sv = ParseVersion(parts[1]);
        if (id && sv) {
          auto user = versions.find(*id);
          drop = user == versions.end() || user->second != *sv;
        }
      }
      if (drop) {
        dropped.push_back(*it);
        it = keys_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& key : dropped) ssebroker::ShutdownAuthkeySession(key, *options_.broker);
  // Runs even when nothing was dropped, which also makes up for an earlier save that failed.
  return SaveAuthKeys();
}

void Registry::RevokeUserAuthKeys(std::int64_t userID) {
  {
    std::lock_guard lock(mu_);
    std::erase_if(keys_, [&](const std::string& key) {
      // Compares numbers, not text: 7:0:1 and 07:0:3 belong to user 7, 70:0:1 does not. Without a
      // colon substr takes the whole key.
      auto id = apiutil::ParseDecimal(std::string_view(key).substr(0, key.find(':')));
      return id && *id == userID;
    });
  }
  ssebroker::ShutdownUserSSESessions(userID, *options_.broker);
  if (auto saved = SaveAuthKeys(); !saved) Log().Error("Error saving auth keys", {{"error", saved.error()}});
}

Registry& Default() {
  // Allocated once and not destroyed, so it stays usable during static destruction and its sync
  // thread is not joined at exit.
  static auto* registry = new Registry();
  return *registry;
}

}  // namespace orvalis::authkeys
