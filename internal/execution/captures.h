#pragma once
// Captures: a step's capture document (variable name -> definition object
// with a `source`) turned into new variables from the step's result. Each
// function returns none when there is no capture document and otherwise a
// map, empty when nothing was captured; a definition that yields nothing
// (bad pattern, bad JSON, path that selects nothing, missing column or
// header) leaves its name out. Nothing fails, throws or logs. Pure
// functions; callable from any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/execution/values.h"

namespace orvalis::execution {

// Response headers: canonical name to every value in the order received.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// What captures and expectations read of a completed HTTP exchange.
struct WebResponseView {
  int status_code = 0;
  const HeaderMap* headers = nullptr;  // none counts as no headers
  std::string_view body;
  base::Duration latency{};
};

// SQL: "column" and "jsonpath" sources over the first row (the last when
// `row` is "last"); nothing when `rows_count` is 0 or no row was kept.
std::optional<Vars> captureDatabaseVariables(const base::Json* capture, std::int64_t rows_count,
                                             std::span<const Row> result_lines);

// Shell: "regex" over stdout followed directly by stderr, "jsonpath" over
// stdout alone.
std::optional<Vars> captureShellVariables(const base::Json* capture, std::string_view stdout_text,
                                          std::string_view stderr_text);

// Web task: "header", "jsonpath" and "regex" over the response body.
std::optional<Vars> captureWebTaskVariables(const base::Json* capture, const WebResponseView& response);

}  // namespace orvalis::execution
