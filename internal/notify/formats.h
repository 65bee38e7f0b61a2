#pragma once
// The texts an alert leaves the server with: the subject line shared by
// e-mail and SMS, the plain and HTML e-mail bodies and the SMS text, with
// the renderings of a run output document ({"steps": [...]}) found under the
// data key "output". Pure functions of their arguments; any thread.

#include <chrono>
#include <cstddef>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/db/models/models.h"

namespace orvalis::notify {

std::string formatAlertSubject(const db::models::Notification& n);
std::string formatAlertBody(const db::models::Notification& n);
// `now` and the local zone's offset east of UTC at that time fill the footer.
std::string generateEmailHTML(const db::models::Notification& n, base::Time now, std::chrono::seconds utc_offset);
std::string formatAlertSMS(const db::models::Notification& n);

// Empty when "steps" is missing, no list or empty.
std::string formatOutputForEmail(const base::Json& output);
std::string formatOutputForEmailHTML(const base::Json& output);
std::string formatOutputForSMS(const base::Json& output);

// The first `max` bytes and "\n... (truncated)" when the text is longer.
std::string truncateString(const std::string& s, std::size_t max);

// The local zone's offset east of UTC at `t`, as the C library sees it.
std::chrono::seconds LocalUTCOffset(base::Time t);

}  // namespace orvalis::notify
