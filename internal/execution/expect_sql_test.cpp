/*
 * Runs evaluateExpectation over tables of cases, each giving an expectation as JSON text, the two
 * row counts and the exact outcome wanted. RunCases parses the text, feeds it the fixed rows from
 * Rows and a fixed set of variables, and compares the flag, the message and the whole meta map.
 * Expressions that end in an error have no outcome to compare, so they get a test of their own
 * that does not go through RunCases.
 */
#include "internal/execution/expect_sql.h"

#include <gtest/gtest.h>

namespace orvalis::execution {
namespace {

using base::Json;

// Three rows in which only `n` differs (1, 2, 3), so a test can tell the first row from the last.
// The other columns hold bytes, a null and a float, to pin down how each of these is turned into
// text.
std::vector<Row> Rows() {
  std::vector<Row> rows;
  for (int i = 1; i <= 3; ++i) {
    rows.push_back(Row{{"n", Value(i)}, {"b", Value(Bytes{"hi"})}, {"z", Value()}, {"f", Value(1000000.0)}});
  }
  return rows;
}

// `rows_count` and `rows_affected` are passed on as they stand, and `meta` must list each entry
// expected, since the maps are compared whole and an extra entry fails the case.
struct Case {
  std::string expectation;
  std::int64_t rows_count;
  std::int64_t rows_affected;
  bool ok;
  std::string message;
  Meta meta;
};

void RunCases(std::span<const Case> cases) {
  const auto rows = Rows();
  // `first` and `two` are texts and `limit` is a number, so substitution is exercised with both
  // types.
  const Vars vars{{"first", Value("1")}, {"two", Value("2")}, {"limit", Value(1)}};
  for (const auto& c : cases) {
    // The span is cut to the 3 rows that exist: a count of 100 still passes 3 rows, and a count of
    // 0 passes none. The 3 must follow the size of Rows(), or the span would reach past the
    // vector.
    std::span<const Row> kept(rows.data(), static_cast<std::size_t>(std::min<std::int64_t>(c.rows_count, 3)));
    auto got = evaluateExpectation(Json::parse(c.expectation), c.rows_count, c.rows_affected, kept, &vars);
    // An error stops the remaining cases of the table, because `got` has no outcome to read. The
    // checks below let the loop go on, and the expectation text in their output tells which case
    // failed.
    ASSERT_TRUE(got) << c.expectation << ": " << got.error().message();
    EXPECT_EQ(got->ok, c.ok) << c.expectation;
    EXPECT_EQ(got->message, c.message) << c.expectation;
    EXPECT_EQ(got->meta, c.meta) << c.expectation;
  }
}

TEST(SqlExpectationTest, RowKinds) {
  // The pair of rowExists cases with no rows shows that the affected count plays no part: 2
  // affected rows do not make up for 0 returned ones.
  const Case cases[] = {
      {R"({"kind": "none"})", 0, 0, true, "", {{"expect_kind", "none"}}},
      {R"({"kind": "noError"})", 0, 5, true, "", {{"expect_kind", "noError"}}},
      {R"({"kind": "rowExists"})", 0, 0, false, "At least one row was expected, but no rows were returned.",
       {{"expect_kind", "rowExists"}}},
      {R"({"kind": "rowExists"})", 0, 2, false, "At least one row was expected, but no rows were returned.",
       {{"expect_kind", "rowExists"}}},
      {R"({"kind": "rowExists"})", 1, 0, true, "", {{"expect_kind", "rowExists"}}},
      {R"({"kind": "noRowsReturned"})", 100, 0, false, "Zero rows were expected, but the query returned 100 row(s).",
       {{"expect_kind", "noRowsReturned"}, {"expect_actual", 100}}},
      {R"({"kind": "noRowsReturned"})", 0, 0, true, "", {{"expect_kind", "noRowsReturned"}, {"expect_actual", 0}}},
  };
  RunCases(cases);
}

TEST(SqlExpectationTest, FieldKinds) {
  // `actual` is left out for cases that stop before a cell is read, namely an unknown column or an
  // empty result; the meta then has no `expect_actual`.
  auto meta = [](std::string row, std::string col, std::string expected, std::optional<std::string> actual) {
    Meta m{{"expect_kind", "fieldEquals"}, {"expect_row", row}, {"expect_column", col}, {"expect_expected", expected}};
    if (actual) m["expect_actual"] = *actual;
    return m;
  };
  // Besides choosing the row, the cases fix the text forms: a null cell reads "<nil>", bytes read
  // as their characters and 1000000.0 reads "1e+06". Column names are case-sensitive, so "N" does
  // not find "n". An `expected` given as the number 1 is compared as an empty text.
  const Case cases[] = {
      {R"({"kind": "fieldEqualsLast", "column": "n", "expected": "3"})", 3, 0, true, "", meta("last", "n", "3", "3")},
      {R"({"kind": "fieldEqualsLast", "column": "n", "expected": "3 "})", 3, 0, false,
       "The last result row was expected to have:\n\nn = \"3 \"\n\nWhat was received is:\n\nn = \"3\"",
       meta("last", "n", "3 ", "3")},
      {R"({"kind": "fieldEqualsFirst", "column": "n", "expected": "${first}"})", 3, 0, true, "",
       meta("first", "n", "1", "1")},
      {R"({"kind": "fieldEquals", "column": "n", "expected": "1.0"})", 3, 0, false,
       "The first result row was expected to have:\n\nn = \"1.0\"\n\nWhat was received is:\n\nn = \"1\"",
       meta("first", "n", "1.0", "1")},
      {R"({"kind": "fieldEquals", "column": "N", "expected": "1"})", 3, 0, false,
       "The selected row does not have a column named 'N'.", meta("first", "N", "1", std::nullopt)},
      {R"({"kind": "fieldEquals", "column": "z", "expected": "<nil>"})", 3, 0, true, "",
       meta("first", "z", "<nil>", "<nil>")},
      {R"({"kind": "fieldEquals", "column": "b", "expected": "hi"})", 3, 0, true, "", meta("first", "b", "hi", "hi")},
      {R"({"kind": "fieldEquals", "column": "f", "expected": "1e+06"})", 3, 0, true, "",
       meta("first", "f", "1e+06", "1e+06")},
      {R"({"kind": "fieldEquals", "column": "n", "expected": 1})", 3, 0, false,
       "The first result row was expected to have:\n\nn = \"\"\n\nWhat was received is:\n\nn = \"1\"",
       meta("first", "n", "", "1")},
      {R"({"kind": "fieldEquals", "expected": "1"})", 3, 0, false, "Expectation requires a column name.",
       {{"expect_kind", "fieldEquals"}, {"expect_row", "first"}}},
      {R"({"kind": "fieldEqualsLast", "column": "n", "expected": "1"})", 0, 0, false,
       "No rows were returned; cannot evaluate the field equality.", meta("last", "n", "1", std::nullopt)},
  };
  RunCases(cases);
}

TEST(SqlExpectationTest, RowsAffected) {
  // The arguments run operator, expected, actual; the last two share a type, so swapping them
  // would still compile.
  auto meta = [](std::string op, std::int64_t expected, std::int64_t actual) {
    return Meta{{"expect_kind", "rowsAffected"}, {"expect_op", op}, {"expect_expected", expected},
                {"expect_actual", actual}};
  };
  // The value is read leniently: " 2 rows" gives 2 and "0x1" gives 1, while "many" and a number
  // beyond 64 bits are refused. A refused value leaves just `expect_kind` in the meta, but a
  // refused operator such as ">" leaves the full set, because the values are recorded before the
  // operator is examined.
  const Case cases[] = {
      {R"({"kind": "rowsAffected", "op": ">=", "value": "1"})", 0, 2, true, "", meta(">=", 1, 2)},
      {R"({"kind": "rowsAffected", "op": "==", "value": " 2 rows"})", 0, 2, true, "", meta("==", 2, 2)},
      {R"({"kind": "rowsAffected", "op": "<=", "value": "${two}"})", 0, 2, true, "", meta("<=", 2, 2)},
      {R"({"kind": "rowsAffected", "op": "==", "value": "5"})", 0, 2, false, "Rows affected was 2; expected == 5.",
       meta("==", 5, 2)},
      {R"({"kind": "rowsAffected", "op": "<=", "value": "0x1"})", 0, 2, false, "Rows affected was 2; expected <= 1.",
       meta("<=", 1, 2)},
      {R"({"kind": "rowsAffected", "op": ">=", "value": "3"})", 0, 2, false, "Rows affected was 2; expected >= 3.",
       meta(">=", 3, 2)},
      {R"({"kind": "rowsAffected", "op": ">=", "value": 1})", 0, 2, false, "Invalid rowsAffected expected value.",
       {{"expect_kind", "rowsAffected"}}},
      {R"({"kind": "rowsAffected", "op": ">=", "value": "many"})", 0, 2, false, "Invalid rowsAffected expected value.",
       {{"expect_kind", "rowsAffected"}}},
      {R"({"kind": "rowsAffected", "op": ">=", "value": "99999999999999999999"})", 0, 2, false,
       "Invalid rowsAffected expected value.", {{"expect_kind", "rowsAffected"}}},
      {R"({"kind": "rowsAffected", "op": ">", "value": "1"})", 0, 2, false, "Invalid rowsAffected operator.",
       meta(">", 1, 2)},
      {R"({"kind": "rowsAffected", "value": "1"})", 0, 2, false, "Invalid rowsAffected operator.", meta("", 1, 2)},
      {R"({"kind": "rowsAffected", "op": ">=", "value": "1"})", 0, -1, false,
       "The database driver did not report the number of rows affected for this statement. Try using a 'Success (No "
       "Error)' expectation instead.",
       meta(">=", 1, -1)},
      {R"({"kind": "rowsAffected", "op": "==", "value": "0"})", 3, 0, true, "", meta("==", 0, 0)},
  };
  RunCases(cases);
}

TEST(SqlExpectationTest, OlderKeysAndPrecedence) {
  // The first cases settle who wins: an unlisted kind such as "ROWEXISTS" gives way to `rows_min`,
  // a known kind hides it, and so does a text `assert`, even though 1 row is below the limit of
  // 10. The later ones settle how bounds are read: 2.9 is cut to 2, so 3 rows break it, while
  // "abc" and null count as 0. Limits that hold produce an empty meta, unlike a kind that holds.
  const Case cases[] = {
      {R"({"kind": "ROWEXISTS", "rows_min": 2})", 1, 0, false, "rows_count < 2",
       {{"expect_kind", "rows_min"}, {"expect_expected", 2}, {"expect_actual", 1}}},
      {R"({"kind": "rowExists", "rows_min": 5})", 1, 0, true, "", {{"expect_kind", "rowExists"}}},
      {R"({"assert": "rows_count == 1", "rows_min": 10})", 1, 0, true, "", {{"expect_kind", "assert"}}},
      {R"({"assert": "rows_count > 5"})", 1, 0, false, "assert failed: rows_count > 5", {{"expect_kind", "assert"}}},
      {R"({"assert": "${limit} < rows_count"})", 1, 0, false, "assert failed: 1 < rows_count",
       {{"expect_kind", "assert"}}},
      {R"({"assert": "rows_affected >= ${limit}"})", 0, 4, true, "", {{"expect_kind", "assert"}}},
      {R"({"assert": "rows_count + 1"})", 1, 0, false, "assert expression did not return bool",
       {{"expect_kind", "assert"}}},
      {R"({"assert": 5, "rows_min": 2})", 1, 0, false, "rows_count < 2",
       {{"expect_kind", "rows_min"}, {"expect_expected", 2}, {"expect_actual", 1}}},
      {R"({"rows_min": "${two}"})", 1, 0, false, "rows_count < 2",
       {{"expect_kind", "rows_min"}, {"expect_expected", 2}, {"expect_actual", 1}}},
      {R"({"rows_min": "abc"})", 0, 0, true, "", {}},
      {R"({"rows_min": 1, "rows_max": "1"})", 3, 0, false, "rows_count > 1",
       {{"expect_kind", "rows_max"}, {"expect_expected", 1}, {"expect_actual", 3}}},
      {R"({"rows_max": 2.9})", 3, 0, false, "rows_count > 2",
       {{"expect_kind", "rows_max"}, {"expect_expected", 2}, {"expect_actual", 3}}},
      {R"({"affected_min": 1})", 0, -1, false,
       "The database driver did not report the number of rows affected for this statement.",
       {{"expect_kind", "affected_min"}}},
      {R"({"affected_min": "3"})", 0, 2, false, "rows_affected < 3",
       {{"expect_kind", "affected_min"}, {"expect_expected", 3}, {"expect_actual", 2}}},
      {R"({"affected_min": null})", 0, 0, true, "", {}},
      {R"({"kind": 5})", 0, 0, true, "", {}},
      {R"({})", 0, 0, true, "", {}},
      {R"([1, 2])", 0, 0, true, "", {}},
  };
  RunCases(cases);
}

TEST(SqlExpectationTest, AssertThatCannotBeEvaluatedIsAnError) {
  const auto rows = Rows();
  const Vars vars;
  // An incomplete expression fails in parsing and a division by zero in evaluation. The empty text
  // shows that an empty `assert` is still evaluated, since the `rows_min` beside it would have
  // passed.
  for (std::string_view text : {R"({"assert": "rows >"})", R"({"assert": "rows_count / 0 > 1"})",
                                R"({"assert": "", "rows_min": 0})"}) {
    auto got = evaluateExpectation(Json::parse(text), 1, 0, rows, &vars);
    EXPECT_FALSE(got) << text;
  }
  // A misspelt name is refused instead of being read as 0, and the message names it.
  auto got = evaluateExpectation(Json::parse(R"({"assert": "rows_cnt > 0"})"), 1, 0, rows, &vars);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), R"(unknown name "rows_cnt")");
}

}  // namespace
}  // namespace orvalis::execution
