#pragma once
// The alert thresholds: thirteen process-wide limits with a getter and a
// setter each. The settings registration parses and checks their texts;
// the setters store what they are given. Two are acted upon (the job miss
// grace by the scheduler loop, the consecutive-failures threshold by the
// failure streaks); the rest are stored and listed only.
//
// Each access reads or writes one value atomically from any thread; a reader
// may see one threshold from before and another from after a concurrent
// change of several.

#include <cstdint>

#include "internal/base/clock.h"

namespace orvalis::notify {

base::Duration GetJobMissGrace();
std::int64_t GetJobConsecutiveFailuresError();
base::Duration GetJobRuntimeWarning();
base::Duration GetConnectionFlapWindow();
std::int64_t GetConnectionFlapChangeCount();
base::Duration GetAgentHeartbeatGrace();
std::int64_t GetDiskFreeWarnPercent();
std::int64_t GetDiskFreeErrorPercent();
base::Duration GetCertWarn();
base::Duration GetCertError();
std::int64_t GetLoginFailedAttemptsWarn();
std::int64_t GetLoginFailedAttemptsError();
std::int64_t GetRateLimitPerSourcePerMin();

void SetJobMissGrace(base::Duration v);
void SetJobConsecutiveFailuresError(std::int64_t v);
void SetJobRuntimeWarning(base::Duration v);
void SetConnectionFlapWindow(base::Duration v);
void SetConnectionFlapChangeCount(std::int64_t v);
void SetAgentHeartbeatGrace(base::Duration v);
void SetDiskFreeWarnPercent(std::int64_t v);
void SetDiskFreeErrorPercent(std::int64_t v);
void SetCertWarn(base::Duration v);
void SetCertError(base::Duration v);
void SetLoginFailedAttemptsWarn(std::int64_t v);
void SetLoginFailedAttemptsError(std::int64_t v);
void SetRateLimitPerSourcePerMin(std::int64_t v);

}  // namespace orvalis::notify
