/*
 * Runs TextForm over a table of values paired with the exact text wanted. The rows cover scalars,
 * byte strings, time stamps and values that came in through Value::FromJson, so the loop at the
 * end checks the number format, the zone handling and the nesting of lists and maps together.
 */
#include "pkg/sqlutil/text_form.h"

#include <chrono>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace orvalis::sqlutil {
namespace {

using namespace std::chrono;
using base::Json;

// The time since midnight is in UTC; the offset only shifts what is printed. 23:30 on 1 May with
// offset 7200 therefore prints as 01:30 on 2 May.
Timestamp At(sys_days day, nanoseconds since_midnight, int offset_seconds = 0) {
  return Timestamp{base::Time(day) + since_midnight, offset_seconds};
}

TEST(TextFormTest, EveryKindOfValue) {
  struct Case {
    Value value;
    std::string want;
  };
  // 123456789 appears only as a double here: FromJson turns JSON numbers into doubles, which is
  // why the parsed one also prints with an exponent while Value(42) stays an integer.
  const Case cases[] = {
      {Value("plain text"), "plain text"},
      {Value(), "<nil>"},
      {Value(42), "42"},
      {Value(-7), "-7"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(3.0), "3"},
      {Value(2.5), "2.5"},
      {Value(100000.0), "100000"},
      {Value(1000000.0), "1e+06"},
      {Value(123456789.0), "1.23456789e+08"},
      {Value(0.00001), "1e-05"},
      {Value(0.0001), "0.0001"},
      {Value(1.5e6), "1.5e+06"},
      {Value(1e21), "1e+21"},
      {Value(std::numeric_limits<double>::infinity()), "+Inf"},
      {Value(-std::numeric_limits<double>::infinity()), "-Inf"},
      {Value(std::nan("")), "NaN"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(Bytes{"hi"}), "[104 105]"},
      {Value(Bytes{""}), "[]"},
      {Value(At(sys_days{2024y / 5 / 1}, 13h + 45min + 500ms)), "2024-05-01 13:45:00.5 +0000 UTC"},
      {Value(At(sys_days{2024y / 5 / 1}, 13h + 45min)), "2024-05-01 13:45:00 +0000 UTC"},
      {Value(At(sys_days{2024y / 5 / 1}, 23h + 30min + 1ns, 7200)), "2024-05-02 01:30:00.000000001 +0200 +0200"},
      {Value(At(sys_days{2024y / 1 / 1}, 2h + 250ms, -(5 * 3600 + 30 * 60))), "2023-12-31 20:30:00.25 -0530 -0530"},
      {Value::FromJson(Json::parse("[1, 2]")), "[1 2]"},
      {Value::FromJson(Json::parse("123456789")), "1.23456789e+08"},
      {Value::FromJson(Json::parse("42")), "42"},
      {Value::FromJson(Json::parse(R"({"b": 1, "a": [true, null, "x y"], "c": {}})")), "map[a:[true <nil> x y] b:1 c:map[]]"},
      {Value::FromJson(Json::parse("[]")), "[]"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run shows the failing rows together.
  for (const auto& c : cases) {
    EXPECT_EQ(TextForm(c.value), c.want);
  }
}

}  // namespace
}  // namespace orvalis::sqlutil
