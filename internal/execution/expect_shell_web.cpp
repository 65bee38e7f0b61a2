/*
 * Dispatches on the expectation's "kind" and compares a step's result with the wanted value,
 * producing a verdict, a message and a meta map of what was compared. The shell entry point
 * handles its kinds inline or through the line and regex helpers, while the web one admits five
 * kinds and hands them to a single function. The wanted value is put into the meta before the
 * check runs, so a failed outcome carries it too. Kinds are matched by exact spelling, and one
 * that is not recognised passes with an empty meta.
 */
#include "internal/execution/expect_shell_web.h"

#include <chrono>
#include <cmath>
#include <vector>

#include <fmt/core.h>

#include "internal/base/text.h"
#include "internal/execution/jsonpath.h"
#include "internal/execution/regex.h"
#include "internal/execution/templates.h"

namespace orvalis::execution {

namespace {

using base::Json;
using base::Quote;

// The view points into the string held by `e`, so that object must outlive it. A missing key, a
// value that is not a string and a non-object all read as empty, and callers cannot tell these
// from "".
std::string_view TextKey(const Json& e, const char* key) {
  if (!e.is_object()) return {};
  auto it = e.find(key);
  if (it == e.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// An absent key gives nullptr, but an explicit JSON null gives a valid pointer, so a caller that
// treats the two alike must also test is_null, as RegexRule does.
const Json* Key(const Json& e, const char* key) {
  auto it = e.find(key);
  return it == e.end() ? nullptr : &*it;
}

ExpectationOutcome Failed(std::string message, Meta meta) { return {false, std::move(message), std::move(meta)}; }

// The regular-expression rule shared by regexMatch and bodyRegex.
ExpectationOutcome RegexRule(const Json& e, const std::string& pattern, std::string_view text,
                             std::string_view no_match, Meta meta, const Vars* vars) {
  auto re = Regex::Compile(pattern);
  if (!re) return Failed("Invalid regex pattern: " + re.error().message(), std::move(meta));
  std::vector<std::string_view> groups;
  if (!re->FirstMatch(text, groups)) return Failed(fmt::format("{}{}", no_match, Quote(pattern)), std::move(meta));
  // Group 0 is the whole match and the default when "group" is absent or null. With the pattern
  // id=(\d+) on "id=42" there are two groups, "id=42" and "42", so 1 selects "42" and 2 fails the
  // range check.
  std::int64_t group = 0;
  if (const Json* g = Key(e, "group"); g != nullptr && !g->is_null()) group = intFromAny(*g);
  // The negative test must come before the cast to size_t below, which would turn -1 into a huge
  // index.
  if (group < 0 || group >= static_cast<std::int64_t>(groups.size())) {
    return Failed(fmt::format("Regex matched but group {} not found", group), std::move(meta));
  }
  std::string_view got = groups[static_cast<std::size_t>(group)];
  // With "expected" absent or null the match alone is enough. An empty string still counts as a
  // value and is compared.
  if (const Json* x = Key(e, "expected"); x != nullptr && !x->is_null()) {
    // An expected value that is not a text is compared in its text form.
    std::string expected = x->is_string() ? substituteVars(x->get_ref<const std::string&>(), vars) : TextForm(*x);
    if (expected != got) {
      return Failed(fmt::format("Regex group {}: expected {}, got {}", group, Quote(expected), Quote(got)),
                    std::move(meta));
    }
  }
  return {true, "", std::move(meta)};
}

// Trimming the whole output before picking a line keeps trailing newlines from counting as an
// empty last line: "a\n b \n\n" has the last line "b". Both sides are stripped of surrounding
// space, so indentation never causes a mismatch.
ExpectationOutcome LineRule(bool first, const std::string& expected_raw, std::string_view stdout_text,
                            bool out_truncated, std::string_view mode, Meta meta) {
  std::string_view trimmed = base::TrimSpace(stdout_text);
  if (trimmed.empty()) {
    // The line to be judged may have been cut away, so blank output passes here, while blank
    // output that was not cut fails.
    if (out_truncated) return {true, "", std::move(meta)};
    return Failed("Output is empty", std::move(meta));
  }
  std::size_t first_break = trimmed.find('\n');
  bool single_line = first_break == std::string_view::npos;
  // Without a newline both forms give the whole text: substr up to npos takes everything, and
  // rfind's npos plus 1 wraps round to 0.
  std::string_view line = first ? trimmed.substr(0, first_break) : trimmed.substr(trimmed.rfind('\n') + 1);
  line = base::TrimSpace(line);
  std::string_view expected = base::TrimSpace(expected_raw);
  // Only part of a single line was kept: the kept part must fit the
  // expected line at the end that was kept.
  bool partial = out_truncated && single_line && mode == (first ? "head" : "tail");
  // With "world" kept in "tail" mode, "hello world" holds because it ends that way. With
  // "a\nworld" kept, the break shows that the last line is whole, so it must be equal.
  bool holds = partial ? (first ? expected.starts_with(line) : expected.ends_with(line)) : line == expected;
  if (holds) return {true, "", std::move(meta)};
  return Failed(fmt::format("{} line mismatch.\nExpected: {}\nGot: {}", first ? "First" : "Last", Quote(expected),
                            Quote(line)),
                std::move(meta));
}

// A JSON number as it is, a text substituted and scanned, else `fallback`.
double ReadNumber(const Json& e, const Vars* vars, double fallback) {
  const Json* v = Key(e, "value");
  if (v == nullptr) return fallback;
  if (v->is_number()) return v->get<double>();
  // Text that does not scan as a number gives the fallback rather than an error, so "abc" as a
  // status code means 200.
  if (v->is_string()) return ScanFloat(substituteVars(v->get_ref<const std::string&>(), vars)).value_or(fallback);
  return fallback;
}

// A whole number goes into the meta as an integer, so the step's record holds
// 200 rather than 200.0 (the text form prints it as 200 too).
Value NumberMeta(double n) {
  constexpr double kExact = 9007199254740992.0;  // 2^53: every integer below is a double
  // The range test guards the cast, since converting a double that does not fit the integer type
  // is undefined. Infinity fails that test and NaN fails the equality, so both stay doubles, as
  // does 199.5.
  if (std::trunc(n) == n && std::abs(n) < kExact) return Value(static_cast<std::int64_t>(n));
  return Value(n);
}

// `known` separates an operator outside these six from a comparison that came out false. Both
// return false, so an unknown operator such as "=<" ends in a failed check.
bool CompareStatus(std::string_view op, double status, double expected, bool& known) {
  known = true;
  if (op == "==") return status == expected;
  if (op == "!=") return status != expected;
  if (op == "<") return status < expected;
  if (op == "<=") return status <= expected;
  if (op == ">") return status > expected;
  if (op == ">=") return status >= expected;
  known = false;
  return false;
}

// Expects `kind` to be one of the five names admitted by evaluateWebTaskExpectation. Whatever the
// branches do not catch is handled as jsonPath.
ExpectationOutcome WebRule(const Json& e, const std::string& kind, const WebResponseView& r, const Vars* vars) {
  Meta meta{{"expect_kind", kind}};
  if (kind == "statusCode") {
    double expected = ReadNumber(e, vars, 200);
    std::string op(TextKey(e, "op"));
    // Covers a missing "op" and one that is not a string as well as "", since TextKey reads them
    // all as empty.
    if (op.empty()) op = "==";
    meta["expect_expected"] = NumberMeta(expected);
    meta["expect_actual"] = static_cast<std::int64_t>(r.status_code);
    meta["expect_op"] = op;
    bool known = false;
    if (CompareStatus(op, r.status_code, expected, known) && known) return {true, "ok", std::move(meta)};
    return Failed(fmt::format("Expected status code {} {}, but got {}", op, FormatNumber(expected), r.status_code),
                  std::move(meta));
  }
  if (kind == "latency") {
    double limit = ReadNumber(e, vars, 0);
    // The cast drops the fraction, so 1000.999 ms counts as 1000.
    std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.latency).count();
    meta["expect_expected"] = NumberMeta(limit);
    meta["expect_actual"] = ms;
    // The limit loses its fraction as well: 1000.9 admits 1000 ms and refuses 1001 ms. The meta
    // and the message keep the limit as given. With no usable value the limit is 0, which only a
    // latency under one millisecond meets.
    if (static_cast<double>(ms) <= std::trunc(limit)) return {true, "ok", std::move(meta)};
    return Failed(fmt::format("Latency {}ms exceeded maximum {}ms", ms, FormatNumber(limit)), std::move(meta));
  }
  if (kind == "bodyContains") {
    std::string value = substituteVars(TextKey(e, "value"), vars);
    meta["expect_expected"] = value;
    // An empty value is found at position 0 of any body, so an expectation without a "value"
    // passes.
    if (r.body.find(value) != std::string_view::npos) return {true, "ok", std::move(meta)};
    return Failed("Body did not contain expected string: " + Quote(value), std::move(meta));
  }
  if (kind == "bodyRegex") {
    std::string pattern = substituteVars(TextKey(e, "value"), vars);
    meta["expect_expected"] = pattern;
    auto out = RegexRule(e, pattern, r.body, "Body did not match regex: ", std::move(meta), vars);
    // RegexRule leaves the message empty on a pass, as the shell side needs, while web passes
    // report "ok".
    if (out.ok) out.message = "ok";
    return out;
  }
  // jsonPath
  std::string path = substituteVars(TextKey(e, "path"), vars);
  std::string expected = substituteVars(TextKey(e, "value"), vars);
  meta["expect_path"] = path;
  meta["expect_expected"] = expected;
  auto doc = base::ParseJson(r.body);
  if (!doc) return Failed("Invalid JSON in response body", std::move(meta));
  auto selected = JsonPathLookup(path, *doc);
  if (!selected) return Failed("JSONPath lookup failed: " + selected.error().message(), std::move(meta));
  // The comparison is between texts, so the number 1.5e6 in the body becomes "1.5e+06" and does
  // not equal "1500000". The actual value enters the meta only from here on; the two failures
  // above leave it out.
  std::string actual = TextForm(*selected);
  meta["expect_actual"] = actual;
  if (actual == expected) return {true, "ok", std::move(meta)};
  return Failed(fmt::format("JSONPath {}: expected {}, got {}", Quote(path), Quote(expected), Quote(actual)),
                std::move(meta));
}

}  // namespace

// Truncation changes the verdict only for the two line kinds. The text kinds just record it in the
// meta.
ExpectationOutcome evaluateShellExpectation(const Json& expectation, int exit_code, std::string_view stdout_text,
                                            std::string_view stderr_text, bool out_truncated, bool err_truncated,
                                            std::string_view truncation_mode, const Vars* vars) {
  std::string kind(TextKey(expectation, "kind"));
  const Json& e = expectation;
  Meta meta{{"expect_kind", kind}};
  if (kind == "none") return {true, "", std::move(meta)};
  if (kind == "noError") {
    meta["expect_actual"] = static_cast<std::int64_t>(exit_code);
    if (exit_code == 0) return {true, "", std::move(meta)};
    return Failed(fmt::format("Expected exit code 0, but got {}", exit_code), std::move(meta));
  }
  if (kind == "exitCodeEquals") {
    const Json* v = Key(e, "value");
    // Every value takes the route through text to an integer, so 3, "3" and 3.9 all mean 3. A
    // missing value becomes "<nil>", which reads as 0, so the check then wants exit code 0.
    std::string text = v == nullptr ? "<nil>" : v->is_string() ? substituteVars(v->get_ref<const std::string&>(), vars)
                                                               : TextForm(*v);
    std::int64_t expected = intFromAny(Value(text));
    meta["expect_expected"] = expected;
    meta["expect_actual"] = static_cast<std::int64_t>(exit_code);
    if (expected == exit_code) return {true, "", std::move(meta)};
    return Failed(fmt::format("Expected exit code {}, but got {}", expected, exit_code), std::move(meta));
  }
  bool any_truncated = out_truncated || err_truncated;
  if (kind == "contains" || kind == "notContains" || kind == "regexMatch") {
    std::string value = substituteVars(TextKey(e, "value"), vars);
    meta["expect_expected"] = value;
    meta["expect_truncated"] = any_truncated;
    // Stdout comes first and nothing is put between the two, so a match may span the join: "ok\n"
    // followed by "error" contains "ok\nerr".
    std::string combined = std::string(stdout_text) + std::string(stderr_text);
    if (kind == "regexMatch") return RegexRule(e, value, combined, "Output did not match regex: ", std::move(meta), vars);
    // An empty value is always found, so "contains" passes with it and "notContains" fails.
    bool found = combined.find(value) != std::string::npos;
    if (kind == "contains") {
      if (found) return {true, "", std::move(meta)};
      return Failed("Output did not contain expected string: " + Quote(value), std::move(meta));
    }
    if (!found) return {true, "", std::move(meta)};
    return Failed("Output contained forbidden string: " + Quote(value), std::move(meta));
  }
  if (kind == "firstLineEquals" || kind == "lastLineEquals") {
    std::string value = substituteVars(TextKey(e, "value"), vars);
    meta["expect_expected"] = value;
    // Only stdout's flag is recorded, because the line kinds do not look at stderr.
    meta["expect_truncated"] = out_truncated;
    return LineRule(kind == "firstLineEquals", value, stdout_text, out_truncated, truncation_mode, std::move(meta));
  }
  return {true, "", {}};
}

ExpectationOutcome evaluateWebTaskExpectation(const Json& expectation, const WebResponseView& response,
                                              const Vars* vars) {
  std::string kind(TextKey(expectation, "kind"));
  // A new web kind needs an entry here and a branch in WebRule ahead of its jsonPath tail; without
  // this entry it would pass unchecked.
  if (kind == "statusCode" || kind == "latency" || kind == "bodyContains" || kind == "bodyRegex" || kind == "jsonPath") {
    return WebRule(expectation, kind, response, vars);
  }
  return {true, "ok", {}};
}

}  // namespace orvalis::execution
