#pragma once
// Schema reconciliation: at every server start the store's schema is brought
// in line with the reference database built into the executable. Missing
// tables and indexes are created, changed ones rebuilt (keeping rows where
// columns match by name) or re-created, and items the reference lacks are
// removed; the settings table app_settings and SQLite's own objects are never
// touched. Runs on the main thread before anything else uses the store; all
// its statements go to one leased connection.

#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/db/sqlite.h"

namespace orvalis::db {

// One reconciliation pass. Before the first destructive statement on a table
// that holds rows, a copy of the store is written beside it
// (orvalis.db.backup-<UTC time>) and its path logged.
base::Status SyncSchema(Pool& liveDB, base::Clock& clock = base::SystemClock());

// The comparison form of a CREATE statement: line feeds and tabs become
// blanks, runs of blanks one blank, lower case, trimmed.
std::string normalizeSQL(std::string_view sql);

// Rebuilds table `name` from `refSQL` in one transaction on `db`: the old
// table is renamed aside, re-created, shared columns copied (new NOT NULL
// columns without default filled by type), the old copy dropped, and the
// key high-water mark carried over so deleted keys are not handed out again.
base::Status syncTable(Conn& db, std::string_view name, std::string_view refSQL,
                       base::Clock& clock = base::SystemClock());

}  // namespace orvalis::db
