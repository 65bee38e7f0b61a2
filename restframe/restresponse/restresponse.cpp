/*
 * Fills the response held by the request context with a JSON body, its content type and a status;
 * nothing is sent from here. Failures take their name and status from one table and their body
 * from ErrorEnvelope, while successes all pass through detail::WriteSuccess. No writer stops the
 * chain, and a second call replaces the status and body of the first.
 */
#include "restframe/restresponse/restresponse.h"

#include <array>

namespace orvalis::restresponse {

namespace {

struct CodeEntry {
  std::string_view name;
  int status;
};

// Indexed by the numeric value of Code, so rows must stay in the order of the enum:
// Unauthenticated is 17 and finds 401 in row 17. Raising the size without adding a row would leave
// an empty name and status 0.
constexpr std::array<CodeEntry, 24> kCodes = {{
    {"OK", 200},
    {"OKNoContent", 204},
    {"Canceled", 499},
    {"Unknown", 500},
    {"InvalidArgument", 400},
    {"DeadlineExceeded", 504},
    {"NotFound", 404},
    {"AlreadyExists", 409},
    {"PermissionDenied", 403},
    {"ResourceExhausted", 429},
    {"FailedPrecondition", 400},
    {"Aborted", 409},
    {"OutOfRange", 400},
    {"Unimplemented", 501},
    {"Internal", 500},
    {"Unavailable", 503},
    {"DataLoss", 500},
    {"Unauthenticated", 401},
    {"BadRequest", 400},
    {"UnsupportedMediaType", 415},
    {"NotAcceptable", 406},
    {"PayloadTooLarge", 413},
    {"TooManyRequests", 429},
    {"UnprocessableContent", 422},
}};

constexpr std::string_view kJsonType = "application/json";

}  // namespace

std::string CodeString(Code code) {
  auto i = static_cast<unsigned>(code);
  if (i < kCodes.size()) return std::string(kCodes[i].name);
  return "Code(" + std::to_string(i) + ")";
}

int HttpStatus(Code code) {
  auto i = static_cast<unsigned>(code);
  return i < kCodes.size() ? kCodes[i].status : 500;
}

std::string ErrorEnvelope(Code code, std::string_view message, const std::vector<base::Json>& details) {
  base::Json body = base::Json::object();
  body["code"] = CodeString(code);
  body["message"] = std::string(message);
  // Without details the member is still present, as null and not as an empty list.
  body["details"] = details.empty() ? base::Json(nullptr) : base::Json(details);
  return router::MarshalJson(body);
}

void RestErrorRespond(router::RequestContext& c, Code code, std::string_view message,
                      std::vector<base::Json> details) {
  auto& res = c.response();
  res.headers.Set("Content-Type", kJsonType);
  res.status = HttpStatus(code);
  res.body = ErrorEnvelope(code, message, details);
}

// The error text becomes a list of one string, so clients read "details" the same way as with
// several entries.
void RestErrorRespond(router::RequestContext& c, Code code, std::string_view message, const base::Error& detail) {
  RestErrorRespond(c, code, message, std::vector<base::Json>{base::Json(detail.message())});
}

void detail::WriteSuccess(router::RequestContext& c, std::string body) {
  auto& res = c.response();
  res.headers.Set("Content-Type", kJsonType);
  res.status = 200;
  res.body = std::move(body);
}

void RestSuccess(router::RequestContext& c, const base::Json& value) { detail::WriteSuccess(c, router::MarshalJson(value)); }

// The text becomes the body unparsed, so the caller answers for its being valid JSON.
void RestSuccessText(router::RequestContext& c, std::string json_text) { detail::WriteSuccess(c, std::move(json_text)); }

}  // namespace orvalis::restresponse
