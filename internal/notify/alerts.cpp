/*
 * Stores the alert limits as 64-bit integers in one atomic record and generates the accessor pairs
 * from two macros. A duration goes in as its raw tick count and is rebuilt from it on the way out,
 * while counts and percentages pass through unchanged. The defaults stand in the record itself, so
 * a getter gives a usable value before any setter has run. No operation here combines two fields,
 * which is why atomics suffice without a lock.
 */
#include "internal/notify/alerts.h"

#include <atomic>
#include <chrono>

namespace orvalis::notify {

namespace {

using namespace std::chrono;

// The parameter type does the unit conversion: minutes(2) becomes a base::Duration before count()
// is taken. Calling count() on minutes(2) directly would store 2.
constexpr std::int64_t Nanos(base::Duration d) { return d.count(); }

// One record for the process, in the order the thresholds are listed.
struct alertsCfg {
  std::atomic<std::int64_t> JobMissGrace{Nanos(minutes(2))};
  std::atomic<std::int64_t> JobConsecutiveFailuresError{3};
  std::atomic<std::int64_t> JobRuntimeWarning{Nanos(minutes(5))};
  std::atomic<std::int64_t> ConnectionFlapWindow{Nanos(minutes(5))};
  std::atomic<std::int64_t> ConnectionFlapChangeCount{4};
  std::atomic<std::int64_t> AgentHeartbeatGrace{Nanos(seconds(60))};
  std::atomic<std::int64_t> DiskFreeWarnPercent{15};
  std::atomic<std::int64_t> DiskFreeErrorPercent{5};
  std::atomic<std::int64_t> CertWarn{Nanos(hours(720))};
  std::atomic<std::int64_t> CertError{Nanos(hours(24))};
  std::atomic<std::int64_t> LoginFailedAttemptsWarn{5};
  std::atomic<std::int64_t> LoginFailedAttemptsError{10};
  std::atomic<std::int64_t> RateLimitPerSourcePerMin{30};
};

alertsCfg _alerts;

}  // namespace

// The argument is pasted into the function names, so it must match both a field of the record and
// the declarations in the header.
#define ORVALIS_DURATION_THRESHOLD(Name)                                          \
  base::Duration Get##Name() { return base::Duration(_alerts.Name.load()); }      \
  void Set##Name(base::Duration v) { _alerts.Name.store(v.count()); }
#define ORVALIS_INT_THRESHOLD(Name)                                               \
  std::int64_t Get##Name() { return _alerts.Name.load(); }                        \
  void Set##Name(std::int64_t v) { _alerts.Name.store(v); }

ORVALIS_DURATION_THRESHOLD(JobMissGrace)
ORVALIS_INT_THRESHOLD(JobConsecutiveFailuresError)
ORVALIS_DURATION_THRESHOLD(JobRuntimeWarning)
ORVALIS_DURATION_THRESHOLD(ConnectionFlapWindow)
ORVALIS_INT_THRESHOLD(ConnectionFlapChangeCount)
ORVALIS_DURATION_THRESHOLD(AgentHeartbeatGrace)
ORVALIS_INT_THRESHOLD(DiskFreeWarnPercent)
ORVALIS_INT_THRESHOLD(DiskFreeErrorPercent)
ORVALIS_DURATION_THRESHOLD(CertWarn)
ORVALIS_DURATION_THRESHOLD(CertError)
ORVALIS_INT_THRESHOLD(LoginFailedAttemptsWarn)
ORVALIS_INT_THRESHOLD(LoginFailedAttemptsError)
ORVALIS_INT_THRESHOLD(RateLimitPerSourcePerMin)

#undef ORVALIS_DURATION_THRESHOLD
#undef ORVALIS_INT_THRESHOLD

}  // namespace orvalis::notify
