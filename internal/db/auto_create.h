#pragma once
// Creating the store file from the reference database. Runs before any other
// thread of the process touches the store.

#include <string>

#include "internal/base/error.h"

namespace orvalis::db {

// Writes the reference database to `dbPath` when nothing exists there (an
// existing file or directory is never examined or replaced). Returns true
// only when it wrote the file. The copy goes to `dbPath`.tmp, is flushed
// with its directory, and is renamed into place.
base::Result<bool> EnsureSQLiteFile(const std::string& dbPath);

}  // namespace orvalis::db
