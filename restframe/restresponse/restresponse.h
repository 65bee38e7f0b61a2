#pragma once
// The response writers every REST handler answers through: RestErrorRespond
// for failures (the error envelope {"code", "details", "message"} with the
// status of the code) and RestSuccess for a bare JSON value with 200. A
// handler answers exactly once and returns right after. Thread-safe: the
// code tables are constant.

#include <concepts>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "restframe/router/request_context.h"

namespace orvalis::restresponse {

enum class Code : unsigned {
  OK = 0,
  OKNoContent = 1,
  Canceled = 2,
  Unknown = 3,
  InvalidArgument = 4,
  DeadlineExceeded = 5,
  NotFound = 6,
  AlreadyExists = 7,
  PermissionDenied = 8,
  ResourceExhausted = 9,
  FailedPrecondition = 10,
  Aborted = 11,
  OutOfRange = 12,
  Unimplemented = 13,
  Internal = 14,
  Unavailable = 15,
  DataLoss = 16,
  Unauthenticated = 17,
  BadRequest = 18,
  UnsupportedMediaType = 19,
  NotAcceptable = 20,
  PayloadTooLarge = 21,
  TooManyRequests = 22,
  UnprocessableContent = 23,
};

// The code's name ("Unauthenticated"); "Code(24)" past the table.
std::string CodeString(Code code);
// The HTTP status of the code; 500 for a value past the table.
int HttpStatus(Code code);

// The envelope's body text for a code, message and details (each detail a
// JSON value; handlers pass the error text).
std::string ErrorEnvelope(Code code, std::string_view message, const std::vector<base::Json>& details = {});

namespace detail {
void WriteSuccess(router::RequestContext& c, std::string body);
}  // namespace detail

void RestErrorRespond(router::RequestContext& c, Code code, std::string_view message,
                      std::vector<base::Json> details = {});
// With the text of an error as the one detail.
void RestErrorRespond(router::RequestContext& c, Code code, std::string_view message, const base::Error& detail);

void RestSuccess(router::RequestContext& c, const base::Json& value);
// For a value already written by router::MarshalJson (a long list written
// entry by entry, so that no tree of the whole answer is held).
void RestSuccessText(router::RequestContext& c, std::string json_text);
// For answers whose key order is the row's; a braced list still means Json.
template <typename J>
  requires std::same_as<J, base::OrderedJson>
void RestSuccess(router::RequestContext& c, const J& value) {
  detail::WriteSuccess(c, router::MarshalJson(value));
}

}  // namespace orvalis::restresponse
