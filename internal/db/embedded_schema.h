#pragma once
// The reference database built into the executable: the bytes of a complete,
// empty SQLite store holding exactly the reference schema. Read-only; every
// use works on a copy (a new store file, or reconciliation's temporary copy).

#include <span>

namespace orvalis::db {

std::span<const unsigned char> EmbeddedSchemaDB();

}  // namespace orvalis::db
