#pragma once
// The duration text of settings and log lines: "2m0s", "720h0m0s", "1.5s",
// "500ms", "0s". ParseDuration reads decimal numbers with unit suffixes
// (ns, us, µs, ms, s, m, h), optionally signed, summed ("1h30m").

#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace orvalis::base {

std::string FormatDuration(Duration d);

// Refusals read `time: <reason> "<text>"`.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace orvalis::base
