/*
 * Swaps the process-wide sink for one that appends each line to a vector under a mutex, and swaps
 * the old one back on destruction. The readers work on a copy of that vector.
 */
#include "internal/log/log_capture.h"

#include <stdlib.h>

namespace orvalis::log {

using namespace std::chrono;

CaptureLog::CaptureLog(Level level, Attrs defaults)
    : clock_(sys_days(year{2026} / 12 / 21) + hours(6) + minutes(23) + seconds(12) + milliseconds(45)) {
  setenv("TZ", "UTC", 1);
  tzset();
  previous_ = CurrentDefault();
  // The writer holds a bare `this`, so threads that log must have finished before the object is
  // destroyed.
  Sink sink{level, std::move(defaults),
            [this](std::string_view line) {
              std::lock_guard lock(mu_);
              lines_.emplace_back(line);
            },
            &clock_};
  InstallDefault(std::make_shared<const Sink>(std::move(sink)));
}

// Runs before the members go. Nested captures must end in reverse order, or an outer sink comes
// back too late.
CaptureLog::~CaptureLog() { InstallDefault(previous_); }

std::vector<std::string> CaptureLog::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> CaptureLog::messages() const {
  std::vector<std::string> out;
  for (const auto& line : lines()) {
    auto at = line.find(" msg=");
    if (at == std::string::npos) continue;
    std::string rest = line.substr(at + 5);
    if (!rest.empty() && rest[0] == '"') {
      // Quoted: up to the closing quote that is not escaped.
      std::string msg;
      for (std::size_t i = 1; i < rest.size(); ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          msg += rest[++i];
        } else if (rest[i] == '"') {
          break;
        } else {
          msg += rest[i];
        }
      }
      out.push_back(msg);
    } else {
      // With no further blank, find gives npos and substr keeps the whole rest.
      out.push_back(rest.substr(0, rest.find(' ')));
    }
  }
  return out;
}

bool CaptureLog::Contains(std::string_view text) const {
  for (const auto& line : lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace orvalis::log
