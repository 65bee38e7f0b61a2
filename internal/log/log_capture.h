#pragma once
// For tests: installs a sink that collects every line at the given level and
// puts the previous default back when destroyed. Time is fixed
// (2026-12-21 06:23:12.045 UTC) so whole lines can be compared.

#include <mutex>
#include <string>
#include <vector>

#include "internal/log/log.h"

namespace orvalis::log {

class CaptureLog {
 public:
  explicit CaptureLog(Level level = Level::kDebug, Attrs defaults = {});
  ~CaptureLog();
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;

  std::vector<std::string> lines() const;
  // The msg values of the captured records, in order.
  std::vector<std::string> messages() const;
  // True when some line contains `text`.
  bool Contains(std::string_view text) const;

 private:
  base::FakeClock clock_;
  std::shared_ptr<const Sink> previous_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace orvalis::log
