#pragma once
// Text forms of bind values for clients that take parameters as text.
// Pure functions.

#include <string>

#include "pkg/sqlutil/value.h"

namespace orvalis::sqlrunner {

// Text of a time stamp for a database: "2024-05-01 13:45:00.5+00:00".
std::string TimestampText(const sqlutil::Timestamp& t);
// Text of a list or object captured from JSON: its JSON text.
std::string JsonText(const sqlutil::Value& v);

// Reads "YYYY-MM-DD[ HH:MM:SS[.fraction]][+hh[:mm]]" (a database's date and
// time text) as a time stamp; nullopt for anything else (zero dates too).
std::optional<sqlutil::Timestamp> ParseDatabaseTime(std::string_view text);

}  // namespace orvalis::sqlrunner
