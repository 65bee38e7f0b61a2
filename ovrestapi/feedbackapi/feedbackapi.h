#pragma once
// Bug reports and feature requests: Register adds the route group
// "/feedback". Any signed-in user files a report with attachments and opens
// an attachment; administrators list, edit and delete reports and add and
// remove attachments. Attachment files live in the data directory's folder
// "feedback" under generated names that never replace a stored file; a
// request stores its files and rows whole or not at all.
//
// Handlers keep no state and run on the HTTP worker threads; the routes
// belong behind the session check.

#include <functional>
#include <string>

#include "internal/base/clock.h"
#include "internal/db/gen.h"
#include "restframe/router/router.h"

namespace orvalis::feedbackapi {

// The most files one request may attach.
inline constexpr std::size_t kMaxAttachments = 20;

struct Env {
  db::Query* q = nullptr;              // db::Q when null
  const base::Clock* clock = nullptr;  // the system clock when null
  // The data directory, read whenever an attachment is saved, served or removed.
  std::function<std::string()> dataDir;
};

// `adminFunc` is the administrator check, a route middleware that answers
// 401 "Invalid credentials" to everyone else.
void Register(router::Router& r, router::HandlerFunc adminFunc, const Env& env);

// The name a stored file gets: kind, report id, the nanosecond reading and
// the client file name's extension ("." and 1 to 16 ASCII letters or
// digits, after the last "/" or "\"; anything else gives none).
std::string StoredFileName(std::string_view kind, std::int64_t report_id, std::int64_t nanos,
                           std::string_view client_name);

}  // namespace orvalis::feedbackapi
