#pragma once
// The server-settings row held in memory: OvSettings() is the process-wide
// copy of the single ov_settings row (key 0), with its four secret fields
// (SMTPPassword, TwilioPassword, TwilioAPISecret, HTTPSKeyPem) in plain text.
// In the store they are always encrypted secret text.
//
// Locking: OvSettingsLock() guards the record. Readers take it shared and
// copy what they need (ReadOvSettings does exactly that) before any slow
// work. Writers take it exclusively, change fields of OvSettings(), call
// SetOvSettings and, for the updater fields, SyncUpdaterSettings, and only
// then release it; neither of those two takes the lock itself.
// LoadOvSettings takes it itself and runs once at start-up, after the master
// key is set and the store is open.
//
// The updater's six working values are published separately: any thread may
// read them with CurrentUpdaterValues at any time.

#include <shared_mutex>
#include <string>

#include "internal/base/error.h"
#include "internal/db/gen.h"
#include "internal/db/models/models.h"

namespace orvalis::ovsettings {

// The lock that guards OvSettings().
std::shared_mutex& OvSettingsLock();

// The process-wide record; touch it only while holding OvSettingsLock().
// It starts empty (every field absent).
db::models::OvSetting& OvSettings();

// A copy of the whole record, taken under the shared lock.
db::models::OvSetting ReadOvSettings();

// Reads the row with key 0 into OvSettings(), decrypting the secret fields,
// then calls SyncUpdaterSettings. No row leaves the record and the updater
// values as they are and is no error. A failing read is an error (start-up
// must stop: a server that merely looks uninitialised would have its settings
// overwritten by the first-run setup). A secret that cannot be decrypted is
// logged as a warning naming its column, left absent in memory, and its
// stored text is written back by later saves until a new value is given.
base::Status LoadOvSettings(const db::Query& q = db::Q);

// Stores OvSettings() as the row with key 0 (insert or replace of every
// column; an absent field writes NULL) with the secret fields encrypted in
// the stored copy only, and sets OvSettings().ID to 0. Returns the store's
// error unchanged. When the save fails, OvSettings() is put back to what was
// last loaded or saved, so readers never see settings the store does not
// have. Call with OvSettingsLock() held exclusively.
base::Status SetOvSettings(const db::Query& q = db::Q);

// The updater's working values. Initially: on, "notify", no window, for the
// server and the agents alike.
struct UpdaterValues {
  bool Enabled = true;
  std::string Mode = "notify";
  std::string WindowStart;  // "HH:MM"; empty means any time
  bool AgentEnabled = true;
  std::string AgentMode = "notify";
  std::string AgentWindowStart;

  bool operator==(const UpdaterValues&) const = default;
};

// Copies the six updater fields of OvSettings() into the updater values:
// the flags only when present, the modes only when present and not empty,
// the window starts always (absent gives the empty text). Call with
// OvSettingsLock() held (LoadOvSettings calls it itself).
void SyncUpdaterSettings();

// The updater values as last set; any thread.
UpdaterValues CurrentUpdaterValues();

// For tests: the empty record, initial updater values, nothing remembered.
void ResetForTesting();

}  // namespace orvalis::ovsettings
