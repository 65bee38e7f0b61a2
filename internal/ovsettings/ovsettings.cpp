#include "internal/ovsettings/ovsettings.h"

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "internal/log/log.h"
#include "internal/secret/secret.h"

namespace orvalis::ovsettings {
namespace {

using db::models::OvSetting;

struct SecretField {
  std::string_view column;
  std::optional<std::string> OvSetting::*member;
};

// In the order the load decrypts them.
constexpr std::array<SecretField, 4> kSecretFields{{
    {"smtp_password", &OvSetting::SMTPPassword},
    {"twilio_password", &OvSetting::TwilioPassword},
    {"twilio_api_secret", &OvSetting::TwilioAPISecret},
    {"https_key_pem", &OvSetting::HTTPSKeyPem},
}};

struct State {
  std::shared_mutex mu;
  OvSetting record;
  // What the store holds, in plain text: put back when a save fails.
  OvSetting committed;
  // Stored texts of secrets that did not decrypt, by column: written back
  // so that a save under the wrong master key never erases them.
  std::map<std::string_view, std::string> undecryptable;
};

State& Settings() {
  static State state;
  return state;
}

struct UpdaterState {
  std::mutex mu;
  UpdaterValues values;
};

UpdaterState& Updater() {
  static UpdaterState state;
  return state;
}

// The record as it is to be stored, or the encryption error.
base::Result<OvSetting> StoredCopy(const State& s) {
  OvSetting copy = s.record;
  for (const auto& f : kSecretFields) {
    auto& value = copy.*f.member;
    if (value && !value->empty()) {
      // Memory always holds plain text, so every value is encrypted afresh;
      // a password that happens to begin with "enc:" is still encrypted.
      auto encrypted = secret::Encrypt(*value);
      if (!encrypted) return base::Fail(base::Wrap(encrypted.error(), "encrypt " + std::string(f.column)));
      value = std::move(*encrypted);
    } else if (auto it = s.undecryptable.find(f.column); it != s.undecryptable.end()) {
      value = it->second;
    }
  }
  return copy;
}

}  // namespace

std::shared_mutex& OvSettingsLock() { return Settings().mu; }

db::models::OvSetting& OvSettings() { return Settings().record; }

db::models::OvSetting ReadOvSettings() {
  std::shared_lock lock(Settings().mu);
  return Settings().record;
}

base::Status LoadOvSettings(const db::Query& q) {
  State& s = Settings();
  std::unique_lock lock(s.mu);
  auto row = q.OvSetting.Where(q.OvSetting.ID.Eq(std::int64_t{0})).First();
  if (!row) {
    if (db::IsRecordNotFound(row.error())) return base::Ok();
    return base::Fail(base::Wrap(row.error(), "load server settings"));
  }
  s.undecryptable.clear();
  for (const auto& f : kSecretFields) {
    auto& value = *row.*f.member;
    auto plain = secret::DecryptPtr(value);
    if (!plain) {
      log::Warn("Cannot decrypt server setting; keeping the stored value",
                {{"field", f.column}, {"error", plain.error()}});
      s.undecryptable.emplace(f.column, *value);
      value.reset();
      continue;
    }
    value = std::move(*plain);
  }
  s.record = std::move(*row);
  s.committed = s.record;
  SyncUpdaterSettings();
  return base::Ok();
}

base::Status SetOvSettings(const db::Query& q) {
  State& s = Settings();
  s.record.ID = 0;
  auto copy = StoredCopy(s);
  if (!copy) {
    s.record = s.committed;
    return base::Fail(copy.error());
  }
  if (auto saved = q.OvSetting.Save(*copy); !saved) {
    s.record = s.committed;
    return base::Fail(saved.error());
  }
  for (const auto& f : kSecretFields) {
    const auto& value = s.record.*f.member;
    if (value && !value->empty()) s.undecryptable.erase(f.column);
  }
  s.committed = s.record;
  return base::Ok();
}

void SyncUpdaterSettings() {
  const OvSetting& r = Settings().record;
  UpdaterState& u = Updater();
  std::lock_guard lock(u.mu);
  if (r.UpdaterEnabled) u.values.Enabled = *r.UpdaterEnabled;
  if (r.UpdaterMode && !r.UpdaterMode->empty()) u.values.Mode = *r.UpdaterMode;
  u.values.WindowStart = r.UpdaterWindowStart.value_or("");
  if (r.UpdaterAgentEnabled) u.values.AgentEnabled = *r.UpdaterAgentEnabled;
  if (r.UpdaterAgentMode && !r.UpdaterAgentMode->empty()) u.values.AgentMode = *r.UpdaterAgentMode;
  u.values.AgentWindowStart = r.UpdaterAgentWindowStart.value_or("");
}

UpdaterValues CurrentUpdaterValues() {
  UpdaterState& u = Updater();
  std::lock_guard lock(u.mu);
  return u.values;
}

void ResetForTesting() {
  State& s = Settings();
  {
    std::unique_lock lock(s.mu);
    s.record = {};
    s.committed = {};
    s.undecryptable.clear();
  }
  UpdaterState& u = Updater();
  std::lock_guard lock(u.mu);
  u.values = {};
}

}  // namespace orvalis::ovsettings
