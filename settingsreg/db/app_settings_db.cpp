/*
 * Keeps setting values in one SQLite table through a connection pool. Open hands out an object
 * only after a connection, a ping and the table check have succeeded, so the other methods can
 * count on the table being there. They pass database errors on unchanged.
 */
#include "settingsreg/db/app_settings_db.h"

#include "internal/db/sqlite.h"

namespace orvalis::settingsreg {

namespace {

// Creates the table, or completes one that lacks a column. SQLite cannot add
// a NOT NULL column without a default, so a missing `value` gets ''.
base::Status EnsureTable(db::Pool& pool) {
  // IF NOT EXISTS leaves an existing table as it is, whatever its columns, so the columns are
  // checked separately afterwards.
  auto created = pool.Exec("CREATE TABLE IF NOT EXISTS app_settings (key TEXT, value TEXT NOT NULL, PRIMARY KEY (key))");
  if (!created) return base::Fail(created.error());
  auto columns = pool.Query("SELECT name FROM pragma_table_info('app_settings')");
  if (!columns) return base::Fail(columns.error());
  bool has_key = false;
  bool has_value = false;
  for (const auto& row : columns->rows) {
    auto name = row[0].AsText().value_or("");
    has_key = has_key || name == "key";
    has_value = has_value || name == "value";
  }
  if (!has_key) {
    if (auto added = pool.Exec("ALTER TABLE app_settings ADD COLUMN key TEXT"); !added) return base::Fail(added.error());
  }
  if (!has_value) {
    auto added = pool.Exec("ALTER TABLE app_settings ADD COLUMN value TEXT NOT NULL DEFAULT ''");
    if (!added) return base::Fail(added.error());
  }
  return base::Ok();
}

}  // namespace

base::Result<std::shared_ptr<AppSettingsDB>> AppSettingsDB::Open(const std::string& file_name) {
  auto pool = db::Pool::Open(file_name);
  // The first lease opens a connection: that is where opening fails.
  if (auto lease = pool->Acquire(); !lease) return base::Fail(lease.error());
  if (auto ping = pool->Ping(); !ping) return base::Fail(base::Wrap(ping.error(), "unable to ping database"));
  if (auto table = EnsureTable(*pool); !table) return base::Fail(table.error());
  // The constructor is private, which rules out std::make_shared here.
  return std::shared_ptr<AppSettingsDB>(new AppSettingsDB(std::move(pool)));
}

base::Result<std::vector<AppSetting>> AppSettingsDB::All() const {
  auto rows = pool_->Query("SELECT key, value FROM app_settings");
  if (!rows) return base::Fail(rows.error());
  std::vector<AppSetting> out;
  out.reserve(rows->size());
  for (const auto& row : rows->rows) {
    // A NULL reads as an empty string. The description stays empty for the caller to fill in.
    out.push_back(AppSetting{row[0].AsText().value_or(""), row[1].AsText().value_or(""), ""});
  }
  return out;
}

// One statement covers both insert and update: saving 90s and then 2m under the same key leaves a
// single row holding 2m.
base::Status AppSettingsDB::Save(std::string_view key, std::string_view value) const {
  auto saved = pool_->Exec(
      "INSERT INTO app_settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      {key, value});
  if (!saved) return base::Fail(saved.error());
  return base::Ok();
}

base::Status AppSettingsDB::Delete(std::string_view key) const {
  // The number of deleted rows is not looked at, and RemoveCommand relies on a missing row
  // counting as success.
  if (auto deleted = pool_->Exec("DELETE FROM app_settings WHERE key = ?", {key}); !deleted) {
    return base::Fail(deleted.error());
  }
  return base::Ok();
}

}  // namespace orvalis::settingsreg
