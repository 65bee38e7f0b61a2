#pragma once
// The settings registry's own handle on the store file, serving only the
// table `app_settings` (key TEXT PRIMARY KEY, value TEXT NOT NULL), which
// the registry creates itself; it is not part of the reference schema.
// Safe to share between threads (a connection is leased per call).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "settingsreg/db/models/app_setting.h"

namespace orvalis::db {
class Pool;
}

namespace orvalis::settingsreg {

class AppSettingsDB {
 public:
  // Opens `file_name` (an opening failure is returned unchanged), pings it
  // ("unable to ping database: %w") and makes sure the table and both its
  // columns exist.
  static base::Result<std::shared_ptr<AppSettingsDB>> Open(const std::string& file_name);

  // Every stored row, description empty, in the table's own order.
  base::Result<std::vector<AppSetting>> All() const;
  // Inserts the row or replaces the value of the row with that key.
  base::Status Save(std::string_view key, std::string_view value) const;
  // Deletes the row with that key; no row is no failure.
  base::Status Delete(std::string_view key) const;

 private:
  explicit AppSettingsDB(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace orvalis::settingsreg
