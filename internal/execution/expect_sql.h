#pragma once
// Judging a SQL step that ran without a database error by its expectation
// object: the kinds none, noError, rowExists, noRowsReturned, fieldEquals,
// fieldEqualsFirst, fieldEqualsLast and rowsAffected, and the older keys
// assert, rows_min, rows_max and affected_min. Pure function; callable from
// any thread.

#include <cstdint>
#include <span>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/execution/expectation.h"

namespace orvalis::execution {

// `rows_count` counts the rows kept (at most the row cap; 0 for statements
// that are not queries), `rows_affected` is -1 when the driver cannot tell,
// `result_lines` are the rows kept in result order. An error only when an
// `assert` expression cannot be parsed or evaluated; the outcome then does
// not apply.
base::Result<ExpectationOutcome> evaluateExpectation(const base::Json& expectation, std::int64_t rows_count,
                                                     std::int64_t rows_affected, std::span<const Row> result_lines,
                                                     const Vars* vars);

}  // namespace orvalis::execution
