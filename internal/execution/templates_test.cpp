/*
 * Checks the reference scan directly and through substituteVars. The table runs every text against
 * one shared variable map, and the other tests cover a null map, an empty map and the exact
 * positions that the scan reports.
 */
#include "internal/execution/templates.h"

#include <gtest/gtest.h>

namespace orvalis::execution {
namespace {

TEST(SubstituteVarsTest, References) {
  // "loop" holds a reference itself, which shows that written values are not expanded again, and
  // "nothing" is present but null, so it prints as <nil> where a missing name would stay as
  // written.
  const Vars vars{{"host", Value("db1")}, {"port", Value(5432)}, {"nothing", Value()},
                  {"loop", Value("${host}")}, {"ratio", Value(1e6)}};
  struct Case {
    std::string_view text;
    std::string want;
  };
  const Case cases[] = {
      {"ping ${host}:{{ port }}", "ping db1:5432"},
      {"${ host }/{{host}}", "db1/db1"},
      {"echo ${missing} {{ also }}", "echo ${missing} {{ also }}"},
      {"echo ${ a", "echo ${ a"},
      {"{{port} and ${host}", "{{port} and db1"},
      {"v=${nothing}", "v=<nil>"},
      {"${loop}", "${host}"},
      {"${HOST}", "${HOST}"},
      {"${ratio}", "1e+06"},
      // The earlier opener wins; "${" ends at the first "}".
      {"${ a {{host}} }", "${ a {{host}} }"},
      {"{{ ${host} }}", "{{ ${host} }}"},
      {"$ {host} {host} }} $", "$ {host} {host} }} $"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(substituteVars(c.text, &vars), c.want) << c.text;
  }
}

TEST(SubstituteVarsTest, NoMapLeavesTextAlone) {
  EXPECT_EQ(substituteVars("${host}", nullptr), "${host}");
  const Vars empty;
  EXPECT_EQ(substituteVars("${host} {{ x", &empty), "${host} {{ x");
}

TEST(FindReferenceTest, ReportsUnclosedAndNames) {
  auto scan = FindReference("a ${ b } c", 0);
  EXPECT_EQ(scan.kind, ReferenceScan::Kind::kReference);
  EXPECT_EQ(scan.begin, 2u);
  // The opener is at 2 and the closing brace at 7, so end is 8.
  EXPECT_EQ(scan.end, 8u);
  EXPECT_EQ(scan.name, "b");
  scan = FindReference("x {{a}", 0);
  EXPECT_EQ(scan.kind, ReferenceScan::Kind::kUnclosed);
  // A single brace does not close "{{", so end is the opener's 2 plus 2.
  EXPECT_EQ(scan.end, 4u);
  EXPECT_EQ(FindReference("plain } text", 0).kind, ReferenceScan::Kind::kNone);
}

}  // namespace
}  // namespace orvalis::execution
