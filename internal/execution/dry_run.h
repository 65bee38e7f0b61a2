#pragma once
// Dry runs: a list of unsaved steps run for real against a stored
// connection, with the step rules of a job run (variable substitution, time
// limits, expectations, captures, on-failure rule), keeping nothing: no run,
// step or output rows, no progress or live events, no notifications, no
// connection status. SQL statements are sent once, never retried. A step
// ends "success" or "error".
//
// The action test endpoints call these on the request's own thread; calls
// share nothing but the agent registry and the engine settings, so any
// number may run at once. Result records are plain values.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/db/models/models.h"
#include "internal/execution/values.h"

namespace orvalis::execution {

// The results of the steps that ran, in order. `error` is set only when the
// dry run was cut short (the request's context ended, or the connection
// could not be used at all); `results` then holds the steps finished before.
template <typename StepResult>
struct DryRunResult {
  std::vector<StepResult> results;
  std::optional<base::Error> error;
};

struct DatabaseStepTestResult {
  std::int64_t Order = 0;  // position in the request, from 1
  std::string Name;
  std::string Status;        // "success" or "error"
  std::string ExecutedCode;  // with the driver's placeholders; empty when binding failed
  std::vector<Value> ExecutedArgs;
  std::int64_t RowsCount = 0;
  std::int64_t RowsAffected = 0;  // -1 when the driver cannot tell
  std::vector<Row> ResultLines;
  bool ExpectationOK = false;
  std::string ExpectationMsg;
  std::string ExecutionError;
  Vars CapturedVars;
};

struct ShellStepTestResult {
  std::int64_t Order = 0;
  std::string Name;
  std::string Status;
  std::string ExecutedCode;  // the script when the step has one, else the command
  int ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
  bool StdoutTruncated = false;
  bool StderrTruncated = false;
  bool ExpectationOK = false;
  std::string ExpectationMsg;
  std::string ExecutionError;
  Vars CapturedVars;
};

struct WebTaskStepTestResult {
  std::int64_t Order = 0;
  std::string Name;
  std::string Status;
  std::string RequestMethod;
  std::string RequestURL;
  // Absent when the request failed; the connection's credential header
  // reads "<redacted>".
  std::optional<std::map<std::string, std::string>> RequestHeaders;
  std::string RequestBody;
  int ResponseStatus = 0;
  // Absent when the request failed; the first value of each header.
  std::optional<std::map<std::string, std::string>> ResponseHeaders;
  std::string ResponseBody;
  std::int64_t LatencyMs = 0;
  bool ExpectationOK = false;
  std::string ExpectationMsg;
  std::string ExecutionError;
  Vars CapturedVars;
};

// All steps run in one database session (session state carries from step
// to step); a session that cannot be opened, or a stored address that
// cannot be decrypted, is the call's error with no results.
DryRunResult<DatabaseStepTestResult> TestDatabaseAction(const base::Context& ctx,
                                                        const std::vector<db::models::ActionStep>& steps,
                                                        const db::models::DbConnection& conn, Vars vars);

// On the server, over SSH or through the connection's agent. A connection
// secret that cannot be decrypted is the call's error with no results.
DryRunResult<ShellStepTestResult> TestShellAction(const base::Context& ctx,
                                                  const std::vector<db::models::ShellActionStep>& steps,
                                                  const db::models::ShellConnection& conn, Vars vars);

// From the server or through the connection's agent, with the connection's
// base address and authentication. A credential that cannot be decrypted is
// the call's error with no results.
DryRunResult<WebTaskStepTestResult> TestWebTaskAction(const base::Context& ctx,
                                                      const std::vector<db::models::WebtaskActionStep>& steps,
                                                      const db::models::WebtaskConnection& conn, Vars vars);

// The request's `variables` object as run variables; absent, null or not an
// object gives an empty map.
Vars DryRunVars(const base::Json* variables);

// The JSON forms the endpoints send, keys in the records' order; empty
// lists, texts and maps marked "omitted when empty" are left out, bytes are
// Base64 text.
base::OrderedJson ToJson(const DatabaseStepTestResult& result);
base::OrderedJson ToJson(const ShellStepTestResult& result);
base::OrderedJson ToJson(const WebTaskStepTestResult& result);

template <typename StepResult>
base::OrderedJson ToJson(const std::vector<StepResult>& results) {
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& r : results) list.push_back(ToJson(r));
  return list;
}

}  // namespace orvalis::execution
