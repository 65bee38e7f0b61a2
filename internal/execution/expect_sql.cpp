/*
 * Judges one SQL step by its expectation object and reports pass or fail with a message and the
 * compared values. evaluateExpectation tries the `kind` key first and hands the longer rules to
 * FieldEquals and RowsAffected; when no kind matches, it goes on to `assert` and then to the
 * numeric limits. The helpers share no state: each builds its own Meta and moves it into the
 * outcome. A rule that does not hold is still a successful result with ok set to false, while the
 * error side of the result comes from Assert alone.
 */
#include "internal/execution/expect_sql.h"

#include <array>

#include <fmt/core.h>

#include "internal/execution/assert_eval.h"
#include "internal/execution/templates.h"

namespace orvalis::execution {

namespace {

using base::Json;

// A missing key and a value that is not a string both read as empty, so `"expected": 1` compares
// like `"expected": ""`. The view points into `e`, which must outlive it.
std::string_view TextKey(const Json& e, const char* key) {
  auto it = e.find(key);
  if (it == e.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

ExpectationOutcome Pass(Meta meta) { return {true, "", std::move(meta)}; }
ExpectationOutcome Failed(std::string message, Meta meta) { return {false, std::move(message), std::move(meta)}; }

ExpectationOutcome FieldEquals(const Json& e, std::string_view kind, std::int64_t rows_count,
                               std::span<const Row> rows, const Vars* vars) {
  // `fieldEquals` and `fieldEqualsFirst` both take the first row, and all three spellings report
  // "fieldEquals" in the meta, so `expect_row` is what tells them apart.
  std::string_view row_word = kind == "fieldEqualsLast" ? "last" : "first";
  Meta meta{{"expect_kind", "fieldEquals"}, {"expect_row", row_word}};
  std::string column(TextKey(e, "column"));
  std::string expected = substituteVars(TextKey(e, "expected"), vars);
  if (column.empty()) return Failed("Expectation requires a column name.", std::move(meta));
  meta["expect_column"] = column;
  meta["expect_expected"] = expected;
  // Both are tested because the count and the span come in separately, and front() or back() on an
  // empty span is undefined.
  if (rows_count == 0 || rows.empty()) {
    return Failed("No rows were returned; cannot evaluate the field equality.", std::move(meta));
  }
  const Row& row = row_word == "last" ? rows.back() : rows.front();
  auto cell = row.find(column);
  if (cell == row.end()) {
    return Failed(fmt::format("The selected row does not have a column named '{}'.", column), std::move(meta));
  }
  // The cell is compared as text, exactly: an integer 1 does not equal "1.0", and a trailing space
  // counts as a difference.
  std::string actual = CellText(cell->second);
  meta["expect_actual"] = actual;
  if (actual == expected) return Pass(std::move(meta));
  return Failed(fmt::format("The {} result row was expected to have:\n\n{} = \"{}\"\n\nWhat was received is:\n\n{} = \"{}\"",
                            row_word, column, expected, column, actual),
                std::move(meta));
}

ExpectationOutcome RowsAffected(const Json& e, std::int64_t rows_affected, const Vars* vars) {
  Meta meta{{"expect_kind", "rowsAffected"}};
  std::string op(TextKey(e, "op"));
  // The value has to be a string: a JSON number reads as empty through TextKey and is refused.
  // This check comes before the operator and the count are recorded, so its failure carries
  // `expect_kind` alone.
  auto expected = ScanInt(substituteVars(TextKey(e, "value"), vars));
  if (!expected) return Failed("Invalid rowsAffected expected value.", std::move(meta));
  meta["expect_op"] = op;
  meta["expect_expected"] = *expected;
  meta["expect_actual"] = rows_affected;
  // Tested before comparing, because a count of -1 would otherwise satisfy "<=" against a bound
  // such as 0.
  if (rows_affected < 0) {
    return Failed(
        "The database driver did not report the number of rows affected for this statement. Try using a 'Success "
        "(No Error)' expectation instead.",
        std::move(meta));
  }
  bool holds = false;
  if (op == "<=") {
    holds = rows_affected <= *expected;
  } else if (op == "==") {
    holds = rows_affected == *expected;
  } else if (op == ">=") {
    holds = rows_affected >= *expected;
  } else {
    return Failed("Invalid rowsAffected operator.", std::move(meta));
  }
  if (holds) return Pass(std::move(meta));
  return Failed(fmt::format("Rows affected was {}; expected {} {}.", rows_affected, op, *expected), std::move(meta));
}

base::Result<ExpectationOutcome> Assert(const std::string& text, std::int64_t rows_count, std::int64_t rows_affected,
                                        const Vars* vars) {
  // The order of the names must match the order of `values` below, since the two arrays are paired
  // by position.
  static constexpr std::array<std::string_view, 2> kParams = {"rows_count", "rows_affected"};
  // Variables are replaced in the text before parsing, so with limit = 1 the text "${limit} <
  // rows_count" is parsed as "1 < rows_count". The failure message quotes this replaced form.
  std::string expr = substituteVars(text, vars);
  auto parsed = AssertExpr::Parse(expr, kParams);
  if (!parsed) return base::Fail(parsed.error());
  std::array<double, 2> values = {static_cast<double>(rows_count), static_cast<double>(rows_affected)};
  auto result = parsed->Evaluate(values);
  if (!result) return base::Fail(result.error());
  Meta meta{{"expect_kind", "assert"}};
  const bool* b = std::get_if<bool>(&*result);
  // An expression that yields a number, such as "rows_count + 1", is a failed expectation and not
  // an error.
  if (b == nullptr) return Failed("assert expression did not return bool", std::move(meta));
  if (!*b) return Failed(fmt::format("assert failed: {}", expr), std::move(meta));
  return Pass(std::move(meta));
}

// A bound of the older keys: a text is substituted first; unreadable is 0.
std::int64_t Bound(const Json& v, const Vars* vars) {
  if (v.is_string()) return intFromAny(Value(substituteVars(v.get_ref<const std::string&>(), vars)));
  return intFromAny(v);
}

}  // namespace

base::Result<ExpectationOutcome> evaluateExpectation(const Json& expectation, std::int64_t rows_count,
                                                     std::int64_t rows_affected, std::span<const Row> result_lines,
                                                     const Vars* vars) {
  // Anything but an object carries no rule, so it passes with an empty meta.
  if (!expectation.is_object()) return Pass({});
  const Json& e = expectation;
  // A recognised kind returns from this block, so the older keys beside it are ignored. A kind
  // that is not a string or is not listed here falls through to them.
  if (auto it = e.find("kind"); it != e.end() && it->is_string()) {
    const std::string& kind = it->get_ref<const std::string&>();
    if (kind == "none" || kind == "noError") return Pass({{"expect_kind", kind}});
    if (kind == "rowExists") {
      if (rows_count >= 1) return Pass({{"expect_kind", kind}});
      return Failed("At least one row was expected, but no rows were returned.", {{"expect_kind", kind}});
    }
    if (kind == "noRowsReturned") {
      Meta meta{{"expect_kind", kind}, {"expect_actual", rows_count}};
      if (rows_count == 0) return Pass(std::move(meta));
      return Failed(fmt::format("Zero rows were expected, but the query returned {} row(s).", rows_count),
                    std::move(meta));
    }
    if (kind == "fieldEquals" || kind == "fieldEqualsFirst" || kind == "fieldEqualsLast") {
      return FieldEquals(e, kind, rows_count, result_lines, vars);
    }
    if (kind == "rowsAffected") return RowsAffected(e, rows_affected, vars);
  }
  // An assert text decides alone: `rows_min` and the other limits are not read after it. An assert
  // that is not a string is skipped.
  if (auto it = e.find("assert"); it != e.end() && it->is_string()) {
    return Assert(it->get_ref<const std::string&>(), rows_count, rows_affected, vars);
  }
  // The three limits are checked in turn and the first one broken gives the outcome, so with 3
  // rows, `rows_min` 1 and `rows_max` 1 the failure reported is rows_max.
  if (auto it = e.find("rows_min"); it != e.end()) {
    std::int64_t bound = Bound(*it, vars);
    if (rows_count < bound) {
      return Failed(fmt::format("rows_count < {}", bound),
                    {{"expect_kind", "rows_min"}, {"expect_expected", bound}, {"expect_actual", rows_count}});
    }
  }
  if (auto it = e.find("rows_max"); it != e.end()) {
    std::int64_t bound = Bound(*it, vars);
    if (rows_count > bound) {
      return Failed(fmt::format("rows_count > {}", bound),
                    {{"expect_kind", "rows_max"}, {"expect_expected", bound}, {"expect_actual", rows_count}});
    }
  }
  if (auto it = e.find("affected_min"); it != e.end()) {
    std::int64_t bound = Bound(*it, vars);
    // An unreported count fails whatever the bound is, even a bound of 0 or less.
    if (rows_affected < 0) {
      return Failed("The database driver did not report the number of rows affected for this statement.",
                    {{"expect_kind", "affected_min"}});
    }
    if (rows_affected < bound) {
      return Failed(fmt::format("rows_affected < {}", bound),
                    {{"expect_kind", "affected_min"}, {"expect_expected", bound}, {"expect_actual", rows_affected}});
    }
  }
  return Pass({});
}

}  // namespace orvalis::execution
