/*
 * Table-driven tests for the shell and web evaluators. Each row holds an expectation as JSON text,
 * the step's result and the exact verdict, message and meta wanted. A runner for each side parses
 * the text, calls the evaluator with one shared set of variables and compares all three parts, so
 * rewording a message or adding a meta key breaks the rows that cover it. Small builders assemble
 * the wanted meta, which keeps the rows to what differs between them.
 */
#include "internal/execution/expect_shell_web.h"

#include <chrono>

#include <gtest/gtest.h>

namespace orvalis::execution {
namespace {

using base::Json;
using namespace std::chrono_literals;

// Rows fill this by position, so reordering or inserting a field means changing every shell table
// below.
struct ShellCase {
  std::string expectation;
  int exit_code;
  // These are views, which is fine for the string literals used in the rows; a built string would
  // have to outlive the run.
  std::string_view out, err;
  // Kept as two flags because the text kinds record either cut, while the line kinds look at
  // stdout's alone.
  bool out_truncated, err_truncated;
  // Matters only to the line kinds, and there only when stdout was cut.
  std::string_view mode;
  bool ok;
  std::string message;
  Meta meta;
};

// The static is built once and lives to the end of the program, so the pointer handed to the
// evaluators stays valid. "code" is a number and the other two are texts, which lets the rows
// cover substitution from both types.
const Vars& TestVars() {
  static const Vars vars{{"code", Value(4)}, {"word", Value("world")}, {"status", Value("204")}};
  return vars;
}

void RunShell(std::span<const ShellCase> cases) {
  for (const auto& c : cases) {
    auto got = evaluateShellExpectation(Json::parse(c.expectation), c.exit_code, c.out, c.err, c.out_truncated,
                                        c.err_truncated, c.mode, &TestVars());
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch. The streamed text
    // names the row, since the line reported is the same for all of them.
    EXPECT_EQ(got.ok, c.ok) << c.expectation << " on " << c.out;
    EXPECT_EQ(got.message, c.message) << c.expectation << " on " << c.out;
    EXPECT_EQ(got.meta, c.meta) << c.expectation << " on " << c.out;
  }
}

// Pass {} as `expected` for noError, whose meta has no wanted value, only the kind and the actual
// exit code.
Meta ExitMeta(std::string kind, std::optional<std::int64_t> expected, std::int64_t actual) {
  Meta m{{"expect_kind", kind}, {"expect_actual", actual}};
  if (expected) m["expect_expected"] = *expected;
  return m;
}

// Fits the text and line kinds alike, as both record these three keys. `expected` is the value
// after substitution but before any trimming.
Meta TextMeta(std::string kind, std::string expected, bool truncated) {
  return Meta{{"expect_kind", kind}, {"expect_expected", expected}, {"expect_truncated", truncated}};
}

// The first three rows pass despite exit code 3, because a missing kind, "Contains" with a capital
// and a kind that is a number are not recognised. Their meta is empty, whereas "none" is a real
// kind and records itself.
TEST(ShellExpectationTest, ExitCodes) {
  // The exitCodeEquals rows pin down how the value is read: 3.9 is cut to 3, "${code}" becomes 4,
  // and both "abc" and a missing value become 0. That is why "abc" against exit code 124 reports
  // that 0 was expected.
  const ShellCase cases[] = {
      {R"~({})~", 3, "", "", false, false, "tail", true, "", {}},
      {R"~({"kind": "Contains"})~", 3, "", "", false, false, "tail", true, "", {}},
      {R"~({"kind": 1})~", 3, "", "", false, false, "tail", true, "", {}},
      {R"~({"kind": "none"})~", 3, "", "", false, false, "tail", true, "", {{"expect_kind", "none"}}},
      {R"~({"kind": "noError"})~", 0, "", "", false, false, "tail", true, "", ExitMeta("noError", {}, 0)},
      {R"~({"kind": "noError"})~", 2, "", "", false, false, "tail", false, "Expected exit code 0, but got 2",
       ExitMeta("noError", {}, 2)},
      {R"~({"kind": "exitCodeEquals", "value": "3"})~", 3, "", "", false, false, "tail", true, "",
       ExitMeta("exitCodeEquals", 3, 3)},
      {R"~({"kind": "exitCodeEquals"})~", 0, "", "", false, false, "tail", true, "", ExitMeta("exitCodeEquals", 0, 0)},
      {R"~({"kind": "exitCodeEquals"})~", 1, "", "", false, false, "tail", false, "Expected exit code 0, but got 1",
       ExitMeta("exitCodeEquals", 0, 1)},
      {R"~({"kind": "exitCodeEquals", "value": 3})~", 3, "", "", false, false, "tail", true, "",
       ExitMeta("exitCodeEquals", 3, 3)},
      {R"~({"kind": "exitCodeEquals", "value": 3.9})~", 3, "", "", false, false, "tail", true, "",
       ExitMeta("exitCodeEquals", 3, 3)},
      {R"~({"kind": "exitCodeEquals", "value": "${code}"})~", 4, "", "", false, false, "tail", true, "",
       ExitMeta("exitCodeEquals", 4, 4)},
      {R"~({"kind": "exitCodeEquals", "value": "abc"})~", 124, "", "", false, false, "tail", false,
       "Expected exit code 0, but got 124", ExitMeta("exitCodeEquals", 0, 124)},
      {R"~({"kind": "exitCodeEquals", "value": "-1"})~", -1, "", "", false, false, "tail", true, "",
       ExitMeta("exitCodeEquals", -1, -1)},
  };
  RunShell(cases);
}

// The first row finds its text in stderr while the exit code is 1, showing that these kinds search
// both outputs and ignore the exit code.
TEST(ShellExpectationTest, OutputTexts) {
  // The second row matches across the join of stdout and stderr. The "Disk" row shows that case
  // counts, and that a cut in stderr alone sets the truncated flag; the row with the tab does the
  // same for stdout. That tab row also goes through two layers of escaping: the JSON parser turns
  // \t and \" into real characters, and the message shows them escaped again.
  const ShellCase cases[] = {
      {R"~({"kind": "contains", "value": "disk full"})~", 1, "ok\n", "error: disk full", false, false, "tail", true, "",
       TextMeta("contains", "disk full", false)},
      {R"~({"kind": "contains", "value": "ok\nerr"})~", 1, "ok\n", "error", false, false, "tail", true, "",
       TextMeta("contains", "ok\nerr", false)},
      {R"~({"kind": "contains", "value": "Disk"})~", 0, "disk", "", false, true, "tail", false,
       R"(Output did not contain expected string: "Disk")", TextMeta("contains", "Disk", true)},
      {R"~({"kind": "contains", "value": ""})~", 0, "", "", false, false, "tail", true, "", TextMeta("contains", "", false)},
      {R"~({"kind": "notContains", "value": ""})~", 0, "x", "", false, false, "tail", false,
       R"(Output contained forbidden string: "")", TextMeta("notContains", "", false)},
      {R"~({"kind": "notContains", "value": "a\t\"b\""})~", 0, "xa\t\"b\"", "", true, false, "tail", false,
       R"(Output contained forbidden string: "a\t\"b\"")", TextMeta("notContains", "a\t\"b\"", true)},
      {R"~({"kind": "notContains", "value": "fatal"})~", 0, "fine", "", false, false, "tail", true, "",
       TextMeta("notContains", "fatal", false)},
  };
  RunShell(cases);
}

TEST(ShellExpectationTest, RegexMatch) {
  // This is the pattern as the regex engine receives it. The rows write the backslash twice
  // because theirs is JSON text, and parsing removes one.
  const std::string pattern = R"(id=(\d+))";
  // For rows that use the shared pattern. Those with a broken pattern call TextMeta themselves,
  // since the meta records the pattern even when it does not compile.
  auto meta = [&](bool truncated = false) { return TextMeta("regexMatch", pattern, truncated); };
  // The ~ in the raw string delimiters is needed because the pattern puts )" inside the JSON,
  // which would end a plain R"( literal early. The rows show that "group" may be the text "1",
  // that an expected 42 is compared as "42", and that a null expected value is ignored. The
  // pattern has one capture, so 0 and 1 are its valid groups, and both 2 and -1 are reported as
  // not found.
  const ShellCase cases[] = {
      {R"~({"kind": "regexMatch", "value": "id=(\\d+)", "group": 1, "expected": "42"})~", 0, "id=42", "", false, false,
       "tail", true, "", meta()},
      {R"~({"kind": "regexMatch", "value": "id=(\\d+)", "group": "1", "expected": "42"})~", 0, "", "id=42", false, true,
       "tail", true, "", meta(true)},
      {R"~({"kind": "regexMatch", "value": "id=(\\d+)", "expected": "id=42"})~", 0, "id=42", "", false, false, "tail",
       true, "", meta()},
      {R"~({"kind": "regexMatch", "value": "id=(\\d+)", "group": 1, "expected": 42})~", 0, "id=42", "", false, false,
       "tail", true, "", meta()},
      {R"~({"kind": "regexMatch", "value": "id=(\\d+)", "group": 1, "expected": null})~", 0, "id=7", "", false, false,
       "tail", true, "", meta()},
      {R"~({"kind": "regexMatch", "value": "id=(\\d+)", "group": 2})~", 0, "id=42", "", false, false, "tail", false,
       "Regex matched but group 2 not found", meta()},
      {R"~({"kind": "regexMatch", "value": "id=(\\d+)", "group": -1})~", 0, "id=42", "", false, false, "tail", false,
       "Regex matched but group -1 not found", meta()},
      {R"~({"kind": "regexMatch", "value": "id=(\\d+)", "group": 1, "expected": "43"})~", 0, "id=42", "", false, false,
       "tail", false, R"(Regex group 1: expected "43", got "42")", meta()},
      {R"~({"kind": "regexMatch", "value": "id=(\\d+)"})~", 0, "no ids", "", false, false, "tail", false,
       R"~(Output did not match regex: "id=(\\d+)")~", meta()},
      {R"~({"kind": "regexMatch", "value": "[abc"})~", 0, "abc", "", false, false, "tail", false,
       "Invalid regex pattern: missing ]: [abc", TextMeta("regexMatch", "[abc", false)},
      {R"~({"kind": "regexMatch", "value": "(a)(?P<x>"})~", 0, "a", "", false, false, "tail", false,
       "Invalid regex pattern: missing ): (a)(?P<x>", TextMeta("regexMatch", "(a)(?P<x>", false)},
  };
  RunShell(cases);
}

// Covers three things: how lines are picked and trimmed, what blank output means, and when a cut
// line may match in part.
TEST(ShellExpectationTest, FirstAndLastLine) {
  // The first row compares trimmed texts but its meta keeps " hello " with the spaces. Blank
  // output fails when complete and passes when cut, and "b" in stderr does not help. The partial
  // rule needs a cut stdout, a single line and the mode that kept the right end, so "world" fits
  // "hello world" as a last line under "tail" but not under "head". "Head" with a capital is not
  // recognised, and a cut in stderr alone changes nothing.
  const ShellCase cases[] = {
      {R"~({"kind": "firstLineEquals", "value": " hello "})~", 0, "  hello\nworld\n", "", false, false, "tail", true, "",
       TextMeta("firstLineEquals", " hello ", false)},
      {R"~({"kind": "firstLineEquals", "value": "hello"})~", 0, "help\nme", "", false, false, "tail", false,
       "First line mismatch.\nExpected: \"hello\"\nGot: \"help\"", TextMeta("firstLineEquals", "hello", false)},
      {R"~({"kind": "lastLineEquals", "value": "b"})~", 0, "a\n b \n\n", "", false, false, "tail", true, "",
       TextMeta("lastLineEquals", "b", false)},
      {R"~({"kind": "lastLineEquals", "value": "b"})~", 0, " \n\t", "", false, false, "tail", false, "Output is empty",
       TextMeta("lastLineEquals", "b", false)},
      {R"~({"kind": "lastLineEquals", "value": "b"})~", 0, " \n\t", "", true, false, "tail", true, "",
       TextMeta("lastLineEquals", "b", true)},
      {R"~({"kind": "lastLineEquals", "value": "b"})~", 0, "", "b", false, false, "tail", false, "Output is empty",
       TextMeta("lastLineEquals", "b", false)},
      // Only the last five bytes of one line were kept.
      {R"~({"kind": "lastLineEquals", "value": "hello world"})~", 0, "world", "", true, false, "tail", true, "",
       TextMeta("lastLineEquals", "hello world", true)},
      {R"~({"kind": "lastLineEquals", "value": "hello ${word}"})~", 0, "world", "", true, false, "tail", true, "",
       TextMeta("lastLineEquals", "hello world", true)},
      {R"~({"kind": "lastLineEquals", "value": "hello there"})~", 0, "world", "", true, false, "tail", false,
       "Last line mismatch.\nExpected: \"hello there\"\nGot: \"world\"", TextMeta("lastLineEquals", "hello there", true)},
      {R"~({"kind": "lastLineEquals", "value": "hello world"})~", 0, "world", "", true, false, "head", false,
       "Last line mismatch.\nExpected: \"hello world\"\nGot: \"world\"", TextMeta("lastLineEquals", "hello world", true)},
      {R"~({"kind": "lastLineEquals", "value": "x world"})~", 0, "a\nworld", "", true, false, "tail", false,
       "Last line mismatch.\nExpected: \"x world\"\nGot: \"world\"", TextMeta("lastLineEquals", "x world", true)},
      {R"~({"kind": "firstLineEquals", "value": "hello world"})~", 0, "hello", "", true, false, "head", true, "",
       TextMeta("firstLineEquals", "hello world", true)},
      {R"~({"kind": "firstLineEquals", "value": "hello world"})~", 0, "hello", "", true, false, "Head", false,
       "First line mismatch.\nExpected: \"hello world\"\nGot: \"hello\"",
       TextMeta("firstLineEquals", "hello world", true)},
      {R"~({"kind": "firstLineEquals", "value": "hello world"})~", 0, "hello", "", false, true, "head", false,
       "First line mismatch.\nExpected: \"hello world\"\nGot: \"hello\"",
       TextMeta("firstLineEquals", "hello world", false)},
  };
  RunShell(cases);
}

// Filled by position like ShellCase, so the order of the fields is part of every web table.
struct WebCase {
  std::string expectation;
  int status;
  // A view, so a body built at run time must stay alive until RunWeb returns, as `deep` does in
  // the JsonPath test.
  std::string_view body;
  // Finer than the milliseconds the evaluator compares, so rows can check that the fraction is
  // dropped.
  std::chrono::nanoseconds latency;
  bool ok;
  std::string message;
  Meta meta;
};

void RunWeb(std::span<const WebCase> cases) {
  for (const auto& c : cases) {
    // The second member can be null because the evaluator reads only the status code, the body and
    // the latency.
    WebResponseView response{c.status, nullptr, c.body, c.latency};
    auto got = evaluateWebTaskExpectation(Json::parse(c.expectation), response, &TestVars());
    EXPECT_EQ(got.ok, c.ok) << c.expectation;
    EXPECT_EQ(got.message, c.message) << c.expectation;
    EXPECT_EQ(got.meta, c.meta) << c.expectation;
  }
}

// `expected` is a Value so that a row can give a whole number or a fraction such as 199.5. `op` is
// the operator in effect, which is "==" when the expectation has none.
Meta StatusMeta(Value expected, std::int64_t actual, std::string op) {
  return Meta{{"expect_kind", "statusCode"}, {"expect_expected", expected}, {"expect_actual", actual}, {"expect_op", op}};
}

TEST(WebExpectationTest, StatusAndLatency) {
  // `limit` is the number as read, before its fraction is dropped for the comparison, so the rows
  // pass 1000.9 and not 1000.
  auto latency = [](Value limit, std::int64_t ms) {
    return Meta{{"expect_kind", "latency"}, {"expect_expected", limit}, {"expect_actual", ms}};
  };
  // The first three rows pass on status 500 because no known kind is given, an array holding
  // "statusCode" included. "abc" and true fall back to 200, while " 204 No Content" is read as
  // 204. The operator "=<" fails although 200 is below 500, and an operator of 5 counts as absent.
  // For latency, 1000 ms plus 999 us still meets a limit of 1000.9, 1001 ms does not, and 500 us
  // counts as 0 and so meets the default limit of 0.
  const WebCase cases[] = {
      {R"~({})~", 500, "", 0ms, true, "ok", {}},
      {R"~({"kind": "none"})~", 500, "", 0ms, true, "ok", {}},
      {R"~({"kind": ["statusCode"]})~", 500, "", 0ms, true, "ok", {}},
      {R"~({"kind": "statusCode", "op": "<", "value": "400"})~", 201, "", 0ms, true, "ok", StatusMeta(400, 201, "<")},
      {R"~({"kind": "statusCode", "op": "<", "value": "400"})~", 404, "", 0ms, false,
       "Expected status code < 400, but got 404", StatusMeta(400, 404, "<")},
      {R"~({"kind": "statusCode", "value": 201})~", 201, "", 0ms, true, "ok", StatusMeta(201, 201, "==")},
      {R"~({"kind": "statusCode", "value": "abc"})~", 200, "", 0ms, true, "ok", StatusMeta(200, 200, "==")},
      {R"~({"kind": "statusCode", "value": true})~", 500, "", 0ms, false, "Expected status code == 200, but got 500",
       StatusMeta(200, 500, "==")},
      {R"~({"kind": "statusCode", "op": "", "value": " 204 No Content"})~", 204, "", 0ms, true, "ok",
       StatusMeta(204, 204, "==")},
      {R"~({"kind": "statusCode", "op": "!=", "value": "${status}"})~", 204, "", 0ms, false,
       "Expected status code != 204, but got 204", StatusMeta(204, 204, "!=")},
      {R"~({"kind": "statusCode", "op": ">=", "value": "199.5"})~", 200, "", 0ms, true, "ok",
       StatusMeta(199.5, 200, ">=")},
      {R"~({"kind": "statusCode", "op": "=<", "value": "500"})~", 200, "", 0ms, false,
       "Expected status code =< 500, but got 200", StatusMeta(500, 200, "=<")},
      {R"~({"kind": "statusCode", "op": 5})~", 200, "", 0ms, true, "ok", StatusMeta(200, 200, "==")},
      {R"~({"kind": "latency", "value": "1000.9"})~", 200, "", 1000ms + 999us, true, "ok", latency(1000.9, 1000)},
      {R"~({"kind": "latency", "value": "1000.9"})~", 200, "", 1001ms, false, "Latency 1001ms exceeded maximum 1000.9ms",
       latency(1000.9, 1001)},
      {R"~({"kind": "latency", "value": 1000})~", 200, "", 1000ms, true, "ok", latency(1000, 1000)},
      {R"~({"kind": "latency"})~", 200, "", 500us, true, "ok", latency(0, 0)},
      {R"~({"kind": "latency", "value": "slow"})~", 200, "", 2ms, false, "Latency 2ms exceeded maximum 0ms",
       latency(0, 2)},
  };
  RunWeb(cases);
}

TEST(WebExpectationTest, BodyRules) {
  // Body kinds record no actual value, so a failed row has the same meta as a passed one.
  auto text = [](std::string kind, std::string expected) {
    return Meta{{"expect_kind", kind}, {"expect_expected", expected}};
  };
  // In the regex rows the body "x id=42" gives the groups "id=42" and "42". An empty expected text
  // is therefore compared with "id=42" and fails instead of being skipped, and group 5 is out of
  // range. These rows also check that a pass reports "ok" although the regex rule is shared with
  // the shell side.
  const WebCase cases[] = {
      {R"~({"kind": "bodyContains", "value": "id=4"})~", 200, "x id=42", 0ms, true, "ok", text("bodyContains", "id=4")},
      {R"~({"kind": "bodyContains", "value": "ID"})~", 200, "x id=42", 0ms, false,
       R"(Body did not contain expected string: "ID")", text("bodyContains", "ID")},
      {R"~({"kind": "bodyRegex", "value": "id=(\\d+)"})~", 200, "x id=42", 0ms, true, "ok",
       text("bodyRegex", R"(id=(\d+))")},
      {R"~({"kind": "bodyRegex", "value": "id=(\\d+)", "group": "0", "expected": ""})~", 200, "x id=42", 0ms, false,
       R"(Regex group 0: expected "", got "id=42")", text("bodyRegex", R"(id=(\d+))")},
      {R"~({"kind": "bodyRegex", "value": "id=(\\d+)", "group": 1, "expected": "42"})~", 200, "x id=42", 0ms, true, "ok",
       text("bodyRegex", R"(id=(\d+))")},
      {R"~({"kind": "bodyRegex", "value": "id=(\\d+)", "group": 5})~", 200, "x id=42", 0ms, false,
       "Regex matched but group 5 not found", text("bodyRegex", R"(id=(\d+))")},
      {R"~({"kind": "bodyRegex", "value": "^z"})~", 200, "x id=42", 0ms, false, R"(Body did not match regex: "^z")",
       text("bodyRegex", "^z")},
      {R"~({"kind": "bodyRegex", "value": "(x"})~", 200, "x id=42", 0ms, false, "Invalid regex pattern: missing ): (x",
       text("bodyRegex", "(x")},
  };
  RunWeb(cases);
}

TEST(WebExpectationTest, JsonPath) {
  // Leave `actual` empty for rows that stop before a value is selected, such as a body that does
  // not parse or a path that does not resolve.
  auto meta = [](std::string path, std::string expected, std::optional<std::string> actual) {
    Meta m{{"expect_kind", "jsonPath"}, {"expect_path", path}, {"expect_expected", expected}};
    if (actual) m["expect_actual"] = *actual;
    return m;
  };
  // Well-formed but nested 5000 levels deep; its row expects the parser to refuse it, giving the
  // same message as malformed text. It must be declared before the table, whose row only views it.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // The rows fix the text form of selected values: 1.5e6 prints as 1.5e+06, a list as [a b], and
  // an object as map[...] with its keys sorted, so x, ok, id in the body come out as id, ok, x,
  // with null shown as <nil>. A wildcard path yields the list of its matches, hence [1 2].
  // Variables are replaced in both the path and the value. The body with the byte \xff is refused
  // because it is not valid UTF-8.
  const WebCase cases[] = {
      {R"~({"kind": "jsonPath", "path": "$.n", "value": "5"})~", 200, R"~({"n": 5})~", 0ms, true, "ok",
       meta("$.n", "5", "5")},
      {R"~({"kind": "jsonPath", "path": "$.n", "value": "1500000"})~", 200, R"~({"n": 1.5e6})~", 0ms, false,
       R"(JSONPath "$.n": expected "1500000", got "1.5e+06")", meta("$.n", "1500000", "1.5e+06")},
      {R"~({"kind": "jsonPath", "path": "$.n", "value": "1.5e+06"})~", 200, R"~({"n": 1.5e6})~", 0ms, true, "ok",
       meta("$.n", "1.5e+06", "1.5e+06")},
      {R"~({"kind": "jsonPath", "path": "$.user.tags", "value": "[a b]"})~", 200, R"~({"user": {"tags": ["a", "b"]}})~",
       0ms, true, "ok", meta("$.user.tags", "[a b]", "[a b]")},
      {R"~({"kind": "jsonPath", "path": "$.user", "value": "map[id:7 ok:true x:<nil>]"})~", 200,
       R"~({"user": {"x": null, "ok": true, "id": 7}})~", 0ms, true, "ok",
       meta("$.user", "map[id:7 ok:true x:<nil>]", "map[id:7 ok:true x:<nil>]")},
      {R"~({"kind": "jsonPath", "path": "$.items[*].id", "value": "[1 2]"})~", 200, R"~({"items": [{"id": 1}, {"id": 2}]})~",
       0ms, true, "ok", meta("$.items[*].id", "[1 2]", "[1 2]")},
      {R"~({"kind": "jsonPath", "path": "$.${word}", "value": "${word}"})~", 200, R"~({"world": "world"})~", 0ms, true,
       "ok", meta("$.world", "world", "world")},
      {R"~({"kind": "jsonPath", "path": "$.x", "value": "1"})~", 200, R"~({"n": 5})~", 0ms, false,
       R"(JSONPath lookup failed: unknown key "x")", meta("$.x", "1", std::nullopt)},
      {R"~({"kind": "jsonPath", "path": "x", "value": "1"})~", 200, R"~({"n": 5})~", 0ms, false,
       R"(JSONPath lookup failed: invalid path "x": path must begin with $)", meta("x", "1", std::nullopt)},
      {R"~({"kind": "jsonPath", "path": "$.n", "value": "5"})~", 200, "not json", 0ms, false,
       "Invalid JSON in response body", meta("$.n", "5", std::nullopt)},
      {R"~({"kind": "jsonPath", "path": "$.n", "value": "5"})~", 200, "{\"n\": \"\xff\"}", 0ms, false,
       "Invalid JSON in response body", meta("$.n", "5", std::nullopt)},
      {R"~({"kind": "jsonPath", "path": "$", "value": "[]"})~", 200, deep, 0ms, false, "Invalid JSON in response body",
       meta("$", "[]", std::nullopt)},
  };
  RunWeb(cases);
}

}  // namespace
}  // namespace orvalis::execution
