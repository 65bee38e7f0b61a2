/*
 * Runs the three capture functions against fixed rows, shell output and a web response, and
 * compares what they return. The table tests parse a capture document from JSON, pass its address
 * to the function and reduce the result with Texts, so each case needs only a name and an expected
 * text. That reduction hides a value's kind and whether a map was returned at all, so separate
 * assertions look at the values and the optional directly. The tests share no state; the database
 * ones build their rows afresh through ThreeRows.
 */
#include "internal/execution/captures.h"

#include <chrono>

#include <gtest/gtest.h>

namespace orvalis::execution {
namespace {

using base::Json;
using namespace std::chrono;

// The captured variables as name -> text form, for compact expectations.
std::map<std::string, std::string> Texts(const std::optional<Vars>& vars) {
  // None and an empty map both come out empty here, so a test that must tell them apart has to
  // check the optional itself.
  std::map<std::string, std::string> out;
  if (vars) {
    for (const auto& [k, v] : *vars) out[k] = TextForm(v);
  }
  return out;
}

// Only "n" differs between the rows, running from 1 to 3, so the number captured from it shows
// which row was read. The other columns each exercise one kind of input: JSON as text, JSON as
// bytes, null, a timestamp, and JSON followed by stray text.
std::vector<Row> ThreeRows() {
  std::vector<Row> rows;
  for (int i = 1; i <= 3; ++i) {
    rows.push_back(Row{{"n", Value(i)},
                       {"doc", Value(R"~({"a": {"b": [1, 2]}, "id": 123456789, "small": 42})~")},
                       {"raw", Value(Bytes{R"~({"k": "bytes"})~"})},
                       {"none", Value()},
                       {"when", Value(Timestamp{base::Time(sys_days{2024y / 5 / 1}) + 13h + 500ms, 0})},
                       {"bad", Value(R"~({"a": 1} trailing)~")}});
  }
  return rows;
}

// Covers row choice and both sources. Only the exact word "last" selects the final row, giving 3;
// "LAST" and the number 2 fall back to the first, giving 1. A null column is still a captured
// value, shown as "<nil>", while an unknown column such as "N" leaves the name out.
TEST(CaptureDatabaseTest, ColumnAndJsonPath) {
  const auto rows = ThreeRows();
  struct Case {
    std::string capture;
    // Passed separately from the rows, so one case can give a count of 0 with three rows present
    // and expect nothing.
    std::int64_t rows_count;
    std::map<std::string, std::string> want;
  };
  // Numbers reached through a JSON path can change their text form with size: 42 stays "42", but
  // 123456789 reads "1.23456789e+08". The last case mixes two good definitions with a string and
  // an unsupported source, and expects just "a" and "d".
  const Case cases[] = {
      {R"~({"v": {"source": "column", "name": "n", "row": "last"}})~", 3, {{"v", "3"}}},
      {R"~({"v": {"source": "column", "name": "n", "row": "LAST"}})~", 3, {{"v", "1"}}},
      {R"~({"v": {"source": "column", "name": "n"}})~", 3, {{"v", "1"}}},
      {R"~({"v": {"source": "column", "name": "n", "row": 2}})~", 3, {{"v", "1"}}},
      {R"~({"v": {"source": "column", "name": "n"}})~", 0, {}},
      {R"~({"v": {"source": "column", "name": "N"}})~", 3, {}},
      {R"~({"v": {"source": "column", "name": 5}})~", 3, {}},
      {R"~({"v": {"source": "column", "name": "none"}})~", 3, {{"v", "<nil>"}}},
      {R"~({"v": {"source": "jsonpath", "name": "doc", "path": "$.a.b"}})~", 3, {{"v", "[1 2]"}}},
      {R"~({"v": {"source": "jsonpath", "name": "doc", "path": "$.id"}})~", 3, {{"v", "1.23456789e+08"}}},
      {R"~({"v": {"source": "jsonpath", "name": "doc", "path": "$.small"}})~", 3, {{"v", "42"}}},
      {R"~({"v": {"source": "jsonpath", "name": "raw", "path": "$.k"}})~", 3, {{"v", "bytes"}}},
      {R"~({"v": {"source": "jsonpath", "name": "n", "path": "$", "row": "last"}})~", 3, {{"v", "3"}}},
      {R"~({"v": {"source": "jsonpath", "name": "when", "path": "$"}})~", 3, {{"v", "2024-05-01T13:00:00.5Z"}}},
      {R"~({"v": {"source": "jsonpath", "name": "none", "path": "$"}})~", 3, {{"v", "<nil>"}}},
      {R"~({"v": {"source": "jsonpath", "name": "bad", "path": "$.a"}})~", 3, {}},
      {R"~({"v": {"source": "jsonpath", "name": "doc", "path": "$.zzz"}})~", 3, {}},
      {R"~({"v": {"source": "jsonpath", "name": "doc", "path": "nonsense"}})~", 3, {}},
      {R"~({"a": {"source": "column", "name": "n"}, "b": "not an object", "c": {"source": "regex"},
           "d": {"source": "jsonpath", "name": "doc", "path": "$.small"}})~",
       3,
       {{"a", "1"}, {"d", "42"}}},
  };
  for (const auto& c : cases) {
    Json capture = Json::parse(c.capture);
    // All cases report the same source line, so the capture document is added to the message to
    // identify the one that failed.
    EXPECT_EQ(Texts(captureDatabaseVariables(&capture, c.rows_count, rows)), c.want) << c.capture;
  }
}

TEST(CaptureDatabaseTest, KeepsTheValueKindAndHandlesNoDocument) {
  const auto rows = ThreeRows();
  Json capture = Json::parse(R"~({"n": {"source": "column", "name": "n"}, "raw": {"source": "column", "name": "raw"}})~");
  auto got = captureDatabaseVariables(&capture, 3, rows);
  ASSERT_TRUE(got);
  // Values are compared rather than texts, because a number turned into a string on the way would
  // look the same in text form.
  EXPECT_EQ(got->at("n"), Value(1));
  EXPECT_EQ(got->at("raw"), Value(Bytes{R"~({"k": "bytes"})~"}));

  // A null pointer gives none, while a document that is present but not an object, here an array,
  // gives a map with nothing in it.
  EXPECT_FALSE(captureDatabaseVariables(nullptr, 3, rows));
  Json not_object = Json::parse("[1]");
  auto empty = captureDatabaseVariables(&not_object, 3, rows);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Covers group choice and which stream each source reads. For "version 3.12" and two groups, the
// default is group 1, "3"; group 0 is the whole match, "3.12"; a pattern without groups also
// yields the whole match. The text "2" works as a group number, while 3 and -1 are out of range
// and capture nothing.
TEST(CaptureShellTest, RegexAndJsonPath) {
  struct Case {
    std::string capture;
    std::string_view out, err;
    std::map<std::string, std::string> want;
  };
  // In "(a)|(b)" on "b", group 1 exists but took no part in the match, so it is captured as empty
  // text rather than left out. "abc12" and "34def" give "1234" only if the streams are joined with
  // no separator.
  const Case cases[] = {
      {R"~({"v": {"source": "regex", "pattern": "(\\d+)\\.(\\d+)"}})~", "version 3.12", "", {{"v", "3"}}},
      {R"~({"v": {"source": "regex", "pattern": "(\\d+)\\.(\\d+)", "group": 0}})~", "version 3.12", "", {{"v", "3.12"}}},
      {R"~({"v": {"source": "regex", "pattern": "(\\d+)\\.(\\d+)", "group": 2}})~", "version 3.12", "", {{"v", "12"}}},
      {R"~({"v": {"source": "regex", "pattern": "(\\d+)\\.(\\d+)", "group": "2"}})~", "version 3.12", "", {{"v", "12"}}},
      {R"~({"v": {"source": "regex", "pattern": "(\\d+)\\.(\\d+)", "group": null}})~", "version 3.12", "", {{"v", "3"}}},
      {R"~({"v": {"source": "regex", "pattern": "(\\d+)\\.(\\d+)", "group": 3}})~", "version 3.12", "", {}},
      {R"~({"v": {"source": "regex", "pattern": "(\\d+)\\.(\\d+)", "group": -1}})~", "version 3.12", "", {}},
      {R"~({"v": {"source": "regex", "pattern": "\\d+\\.\\d+"}})~", "version 3.12", "", {{"v", "3.12"}}},
      {R"~({"v": {"source": "regex", "pattern": "(a)|(b)", "group": 1}})~", "b", "", {{"v", ""}}},
      {R"~({"v": {"source": "regex", "pattern": "\\d+"}})~", "abc12", "34def", {{"v", "1234"}}},
      {R"~({"v": {"source": "regex", "pattern": "warn: (\\w+)"}})~", "", "warn: disk", {{"v", "disk"}}},
      {R"~({"v": {"source": "regex", "pattern": "a+?"}})~", "aaa", "", {{"v", "a"}}},
      {R"~({"v": {"source": "regex", "pattern": "[abc"}})~", "abc", "", {}},
      {R"~({"v": {"source": "regex", "pattern": "zzz"}})~", "abc", "", {}},
      {R"~({"v": {"source": "regex", "pattern": 7}})~", "abc", "", {{"v", ""}}},
      {R"~({"v": {"source": "jsonpath", "path": "$.a"}})~", "{\"a\": 1}\n", "", {{"v", "1"}}},
      {R"~({"v": {"source": "jsonpath", "path": "$.a"}})~", "{\"a\": 1} more", "", {}},
      {R"~({"v": {"source": "jsonpath", "path": "$.a"}})~", "", "{\"a\": 1}", {}},
      {R"~({"v": {"source": "jsonpath", "path": "$.a"}})~", "\xff\xfe{", "", {}},
      {R"~({"v": {"source": "column", "name": "x"}})~", "x", "", {}},
  };
  for (const auto& c : cases) {
    Json capture = Json::parse(c.capture);
    EXPECT_EQ(Texts(captureShellVariables(&capture, c.out, c.err)), c.want) << c.capture;
  }
}

TEST(CaptureShellTest, OddOutputCapturesNothingWithoutThrowing) {
  // Balanced, valid JSON nested 100000 levels deep, enough to exhaust the stack of a parser that
  // recurses without a limit. The path capture must drop out while the regex beside it still takes
  // the first "[".
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  Json capture = Json::parse(R"~({"v": {"source": "jsonpath", "path": "$"}, "w": {"source": "regex", "pattern": "(.)"}})~");
  auto got = captureShellVariables(&capture, deep, "");
  EXPECT_EQ(Texts(got), (std::map<std::string, std::string>{{"w", "["}}));

  // 1e999 is beyond the range of a double, so "v" is absent, yet the regex still reads its first
  // character, "1".
  auto huge = captureShellVariables(&capture, "1e999", "");
  EXPECT_EQ(Texts(huge), (std::map<std::string, std::string>{{"w", "1"}}));

  // These two bytes are not valid UTF-8. Only the absence of "v" is asserted; what the regex makes
  // of them is left open.
  auto binary = captureShellVariables(&capture, std::string("\x80\xff", 2), "");
  ASSERT_TRUE(binary);
  EXPECT_FALSE(binary->contains("v"));
}

TEST(CaptureWebTaskTest, HeaderJsonPathAndRegex) {
  // Three header shapes: several values, of which the first is captured, one empty value, and no
  // values. The last two are treated like an absent header.
  const HeaderMap headers{{"Content-Type", {"application/json", "text/plain"}}, {"X-Empty", {""}}, {"X-None", {}}};
  const std::string body = R"~({"token": "abc123", "user": {"id": 7}})~";
  // The view points at the local headers and body, so both must outlive it.
  const WebResponseView response{200, &headers, body, milliseconds(5)};
  struct Case {
    std::string capture;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {R"~({"v": {"source": "header", "name": "content-type"}})~", {{"v", "application/json"}}},
      {R"~({"v": {"source": "header", "name": "CONTENT-TYPE"}})~", {{"v", "application/json"}}},
      {R"~({"v": {"source": "header", "name": "x-empty"}})~", {}},
      {R"~({"v": {"source": "header", "name": "x-none"}})~", {}},
      {R"~({"v": {"source": "header", "name": "x-absent"}})~", {}},
      {R"~({"v": {"source": "jsonpath", "path": "$.user.id"}})~", {{"v", "7"}}},
      {R"~({"v": {"source": "jsonpath", "path": "$.user.name"}})~", {}},
      {R"~({"v": {"source": "regex", "pattern": "\"token\": \"(\\w+)\""}})~", {{"v", "abc123"}}},
      {R"~({"v": {"source": "column", "name": "token"}})~", {}},
  };
  for (const auto& c : cases) {
    Json capture = Json::parse(c.capture);
    EXPECT_EQ(Texts(captureWebTaskVariables(&capture, response)), c.want) << c.capture;
  }
  // A response with a null header pointer must behave as one without headers and still return a
  // map.
  Json capture = Json::parse(R"~({"v": {"source": "header", "name": "content-type"}})~");
  EXPECT_EQ(Texts(captureWebTaskVariables(&capture, WebResponseView{200, nullptr, body, {}})),
            (std::map<std::string, std::string>{}));
  EXPECT_FALSE(captureWebTaskVariables(nullptr, response));
}

}  // namespace
}  // namespace orvalis::execution
