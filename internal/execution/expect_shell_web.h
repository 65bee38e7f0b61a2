#pragma once
// Judging a finished shell command by its exit code and output, and a
// completed HTTP exchange by its status code, latency and body, from the
// step's expectation object. Neither returns an error: a malformed
// expectation, a bad pattern, a body that is not JSON or a path that does
// not resolve ends in a pass or a failed check with its message. Pure
// functions; callable from any thread.

#include <string_view>

#include "internal/base/json.h"
#include "internal/execution/captures.h"
#include "internal/execution/expectation.h"

namespace orvalis::execution {

// `stdout_text` and `stderr_text` are the outputs as kept after the cut to
// the capture limit, `*_truncated` whether each was cut, `truncation_mode`
// the mode in effect ("tail" keeps the end). The message is empty on a pass.
ExpectationOutcome evaluateShellExpectation(const base::Json& expectation, int exit_code, std::string_view stdout_text,
                                            std::string_view stderr_text, bool out_truncated, bool err_truncated,
                                            std::string_view truncation_mode, const Vars* vars);

// Called only for an exchange that produced a response. The message is
// "ok" on a pass.
ExpectationOutcome evaluateWebTaskExpectation(const base::Json& expectation, const WebResponseView& response,
                                              const Vars* vars);

}  // namespace orvalis::execution
