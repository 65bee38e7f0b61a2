#pragma once
// Opening the store at server start. DbInit runs once on the main thread
// before any worker exists; DB is written there and only read afterwards.
// Processes that only run a command-line sub-command never open DB.

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/db/sqlite.h"

namespace orvalis::db {

// The process-wide store handle; null until DbInit has run.
extern std::shared_ptr<Pool> DB;

// Opens the pool on `path` and pings it with a statement that reads the
// database header, so a file that is not a store fails here.
base::Result<std::shared_ptr<Pool>> OpenStore(const std::string& path);

// Opens the store at `path`, installs the query set and sets DB. On failure
// it logs the reason and ends the process with status 1.
void DbInit(const std::string& path);

}  // namespace orvalis::db
