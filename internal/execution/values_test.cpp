/*
 * Checks the text form of cells and the lenient number readings, mostly through tables of input
 * and expected result. The ScanInt and ScanFloat tables tell an unreadable text, nullopt, from a
 * real zero. The intFromAny table shows both collapsing to 0.
 */
#include "internal/execution/values.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace orvalis::execution {
namespace {

using base::Json;

TEST(TextFormTest, CellTextReadsBytesAsText) {
  EXPECT_EQ(CellText(Value(Bytes{"hi"})), "hi");
  EXPECT_EQ(CellText(Value()), "<nil>");
  EXPECT_EQ(CellText(Value(1)), "1");
  // A double of this size prints with an exponent, unlike the integer above.
  EXPECT_EQ(CellText(Value(1000000.0)), "1e+06");
}

TEST(LenientNumberTest, ScanInt) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> want;
  };
  // Covers where a scan stops as well as what it reads: "0b102" ends at the 2 and gives binary 10,
  // which is 2, and "1.9" ends at the point. The two 64-bit limits are paired with the first value
  // past the upper one.
  const Case cases[] = {
      {"42", 42},
      {"  42 apples", 42},
      {" \n\t-17x", -17},
      {"+5", 5},
      {"010", 8},
      {"08", 0},
      {"0", 0},
      {"0x1F", 31},
      {"-0x10", -16},
      {"0o17", 15},
      {"0b101", 5},
      {"0b102", 2},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"0x", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"-", std::nullopt},
      {"- 5", std::nullopt},
      {"1.9", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScanInt(c.text), c.want) << c.text;
  }
}

TEST(LenientNumberTest, ScanFloat) {
  struct Case {
    std::string_view text;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"1000.9", 1000.9}, {" 400", 400},  {"1e3x", 1000}, {"-2.5", -2.5},       {"+.5", 0.5},
      {"5.", 5},          {"1e", 1},      {"201 OK", 201}, {"abc", std::nullopt}, {"", std::nullopt},
      {".", std::nullopt}, {"1e999", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScanFloat(c.text), c.want) << c.text;
  }
}

TEST(LenientNumberTest, IntFromAny) {
  struct Case {
    Value value;
    std::int64_t want;
  };
  // Booleans, byte strings and lists give 0 even where their content looks numeric, as in the
  // bytes "5".
  const Case cases[] = {
      {Value(), 0},
      {Value("  42 apples"), 42},
      {Value("010"), 8},
      {Value("no digits"), 0},
      {Value("99999999999999999999"), 0},
      {Value(5), 5},
      {Value(7.9), 7},
      {Value(-7.9), -7},
      {Value(1e300), 0},
      {Value(std::nan("")), 0},
      {Value(true), 0},
      {Value(Bytes{"5"}), 0},
      {Value::FromJson(Json::parse("[1]")), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(intFromAny(c.value), c.want) << TextForm(c.value);
  }
  // JSON numbers arrive as doubles and are truncated, while a JSON string goes through ScanInt and
  // so accepts the hexadecimal prefix.
  EXPECT_EQ(intFromAny(Json::parse("3.7")), 3);
  EXPECT_EQ(intFromAny(Json::parse(R"("0x10")")), 16);
  EXPECT_EQ(intFromAny(Json()), 0);
}

}  // namespace
}  // namespace orvalis::execution
