/*
 * Tests the expression language from text to value. The local Eval helper parses and evaluates in
 * one step, so parse errors and evaluation errors reach the tables in the same form. The last two
 * tests cover the nesting limits, the final one on a stack of limited size.
 */
#include "internal/execution/assert_eval.h"

#include <array>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace orvalis::execution {
namespace {

constexpr std::array<std::string_view, 2> kParams = {"rows_count", "rows_affected"};

// The defaults give the two parameters values that differ in sign, 3 and -1, so a mix-up of their
// order would show. The values must follow the order of kParams.
base::Result<AssertValue> Eval(std::string_view text, double rows_count = 3, double rows_affected = -1) {
  auto expr = AssertExpr::Parse(text, kParams);
  if (!expr) return base::Fail(expr.error());
  std::array<double, 2> values = {rows_count, rows_affected};
  return expr->Evaluate(values);
}

TEST(AssertEvalTest, PrecedenceAndValues) {
  struct Case {
    std::string_view text;
    AssertValue want;
  };
  const Case cases[] = {
      {"rows_count > 0", true},
      {"rows_count == 3 && rows_affected < 0", true},
      {"1 + 2 * 3 == 7", true},
      {"(1 + 2) * 3", 9.0},
      {"10 - 4 - 3", 3.0},
      {"12 / 2 / 3", 2.0},
      {"2 * 3 % 4", 2.0},
      {"-rows_count + 5", 2.0},
      {"- -2", 2.0},
      {"rows_count / 2", 1.5},
      {"1e3 > 999 && .5 < 1", true},
      {"!false || false", true},
      {"true || false && false", true},
      {"(true || false) && false", false},
      {"!(rows_count < 2)", true},
      {"1 < 2 == true", true},
      {"rows_count >= 3 != false", true},
      {"rows_affected <= -1", true},
      // Short-circuit: the right side is never evaluated.
      {"false && rows_count / 0 > 1", false},
      {"true || rows_count / 0 > 1", true},
  };
  for (const auto& c : cases) {
    auto got = Eval(c.text);
    // A failed ASSERT leaves the test at once, which also keeps *got below from being read when
    // there is no value.
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    // Comparing variants checks the type as well: the number 1 would not equal true.
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(AssertEvalTest, ParseAndEvaluationErrors) {
  struct Case {
    std::string_view text;
    std::string error;
  };
  // Offsets count from 0 in the whole text, so the "*" of "1 +* 2" is at 3. The type errors at the
  // end of the table parse well and fail in Evaluate.
  const Case cases[] = {
      {"", "empty expression"},
      {"   ", "empty expression"},
      {"rows_count >", "unexpected end of expression"},
      {"rows > 1", R"(unknown name "rows")"},
      {"len(rows_count) > 1", R"(unknown name "len")"},
      {"1 +* 2", R"(unexpected "*" at offset 3)"},
      {"1 2", R"(unexpected "2" at offset 2)"},
      {"(1 + 2", "missing )"},
      {"1 + 2)", R"x(unexpected ")" at offset 5)x"},
      {"1 # 2", R"(unexpected character "#" at offset 2)"},
      {"'a' == 'a'", R"(unexpected character "'" at offset 0)"},
      {"1 = 1", R"(unexpected character "=" at offset 2)"},
      {"1e999 > 1", R"(number out of range "1e999")"},
      {"1 / 0", "division by zero"},
      {"rows_count % 0", "division by zero"},
      {"true + 1", "operator + needs numbers"},
      {"true < false", "operator < needs numbers"},
      {"1 && true", "operator && needs booleans"},
      {"1 || true", "operator || needs booleans"},
      {"false || 1", "operator || needs booleans"},
      {"1 == true", "operator == needs operands of one type"},
      {"!1", "operator ! needs a boolean"},
      {"-true", "unary - needs a number"},
  };
  for (const auto& c : cases) {
    auto got = Eval(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.error) << c.text;
  }
}

TEST(AssertEvalTest, DeepExpressionsAreRefusedNotCrashed) {
  const std::string deep_parens = std::string(5000, '(') + "1" + std::string(5000, ')');
  const std::string deep_unary = std::string(5000, '!') + "true";
  std::string long_chain = "1";
  // This chain has no nesting in its text. It is refused for the depth of its tree, which grows by
  // one with each addition.
  for (int i = 0; i < 5000; ++i) long_chain += " + 1";
  for (const std::string& text : {deep_parens, deep_unary, long_chain}) {
    auto got = Eval(text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "expression nested too deeply");
  }
  // Well below the limit, and the parentheses add no nodes, so the tree is a single number.
  EXPECT_TRUE(Eval(std::string(100, '(') + "1" + std::string(100, ')')));
}

// Unary operators and parentheses share one nesting count: groups of
// minus signs, each group opening a parenthesis, used to recurse once per
// token past every separate limit and crash the worker.
TEST(AssertEvalTest, MixedNestingIsBoundedOnASmallStack) {
  // Repeats a group that opens one parenthesis, puts "1" in the middle and closes them all.
  auto groups = [](int count, const std::string& group) {
    std::string text;
    for (int i = 0; i < count; ++i) text += group;
    return text + "1" + std::string(static_cast<std::size_t>(count), ')');
  };
  // The cases sit around the limit of 256. 128 times "-(" opens exactly 256 levels and passes; 200
  // times "!(" would need 400. 255 minus signs give a tree of depth 256, the number included. The
  // case with every operator level opens just 255 parentheses, but each group adds six nodes to
  // the depth, so the tree is refused while the groups are being closed.
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // the value as text, or the error
  } cases[] = {
      {"100 groups of 255 minus signs and a parenthesis", groups(100, std::string(255, '-') + "("),
       "expression nested too deeply"},
      {"nots and parentheses", groups(200, "!("), "expression nested too deeply"},
      {"255 parentheses", groups(255, "("), "1"},
      {"128 minus signs in parentheses", groups(128, "-("), "1"},
      {"parentheses past the limit", groups(300, "("), "expression nested too deeply"},
      {"every operator level in each of 255 parentheses", groups(255, "1 || 1 && 1 == 1 < 1 + 1 * ("),
       "expression nested too deeply"},
      {"255 minus signs", std::string(255, '-') + "1", "-1"},
  };
  // The stack size is 1 << 20 bytes, so a passing case also shows that the permitted nesting fits
  // into it.
  testutil::RunWithStack(1 << 20, [&] {
    for (const auto& c : cases) {
      auto got = Eval(c.text);
      // Brings errors, numbers and booleans into one text form, so a single column can hold what
      // is wanted.
      std::string text = !got ? got.error().message()
                         : std::holds_alternative<double>(*got) ? fmt::format("{}", std::get<double>(*got))
                                                                 : (std::get<bool>(*got) ? "true" : "false");
      EXPECT_EQ(text, c.want) << c.name;
    }
  });
}

}  // namespace
}  // namespace orvalis::execution
