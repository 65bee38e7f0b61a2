/*
 * Checks how JSON request bodies become C++ fields, and how the text of one member is cut out of a
 * body untouched. Bind runs a body through ParseJsonBody and JsonBinder and reduces the outcome to
 * a string, so a table can pair each body with the text its failure must contain. The RawField
 * tests compare with literal slices, and with the member FindField picks from the parsed tree,
 * which holds both lookups to the same choice among repeated or differently cased keys.
 */
#include "restframe/router/bind.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvalis::router {
namespace {

using testing::HasSubstr;

struct Var {
  std::string name;
  std::optional<std::string> value;
};

// The optionals let a test tell a member that was never set from one set to false or to an empty
// list; name has no such state, so a null there only has to bind without error.
struct Payload {
  std::string name;
  std::optional<std::int64_t> id;
  std::optional<bool> enabled;
  std::optional<base::Json> schedule;
  std::optional<std::vector<Var>> variables;
};

// The body's binding, or its error text.
std::string Bind(const std::string& body, Payload& p) {
  Request r;
  r.body = body;
  auto obj = ParseJsonBody(r);
  // A body that does not parse returns here, before a field of p can be touched.
  if (!obj) return obj.error().message();
  JsonBinder b(*obj);
  b.Field("name", p.name)
      .Field("id", p.id)
      .Field("enabled", p.enabled)
      .Object("schedule", p.schedule)
      .List("variables", p.variables,
            [](JsonBinder& e, Var& v) { e.Field("name", v.name).Field("value", v.value); });
  // Read once after the whole chain, so a failure in a field, or in a list element bound by the
  // lambda, surfaces here; success becomes the empty string.
  return b.status() ? "" : b.status().error().message();
}

// The id rows sit on the int64 limits: 9223372036854775807 binds and one more fails. 1.0 and 1e2
// fail although they are whole, so the written form counts. Null is accepted for a member but not
// as a list element.
TEST(JsonBinder, TypesObjectsAndLists) {
  struct Case {
    std::string body;
    std::string error;  // part of the failure text; empty for success
  } cases[] = {
      {R"({"name":"a","id":5,"enabled":true,"schedule":{"kind":"manual"},"variables":[{"name":"x"}]})", ""},
      {R"({"id":9223372036854775807})", ""},
      {R"({"id":-9223372036854775808})", ""},
      {R"({"id":9223372036854775808})", "field id of type int64"},
      {R"({"id":123456789012345678901234567890})", "field id of type int64"},
      {R"({"id":1.5})", "field id of type int64"},
      {R"({"id":1.0})", "field id of type int64"},
      {R"({"id":1e2})", "field id of type int64"},
      {R"({"id":"5"})", "cannot unmarshal string into field id"},
      {R"({"enabled":1})", "field enabled of type bool"},
      {R"({"name":null,"id":null,"schedule":null,"variables":null})", ""},
      {R"({"schedule":"{}"})", "cannot unmarshal string into field schedule of type object"},
      {R"({"schedule":[]})", "cannot unmarshal array into field schedule of type object"},
      {R"({"schedule":5})", "field schedule of type object"},
      {R"({"schedule":true})", "field schedule of type object"},
      {R"({"variables":{"name":"x"}})", "cannot unmarshal object into field variables of type array"},
      {R"({"variables":"x"})", "field variables of type array"},
      {R"({"variables":[1]})", "cannot unmarshal number into field variables of type object"},
      {R"({"variables":[{"name":5}]})", "field name of type string"},
      {R"({"variables":[{"value":[]}]})", "field value of type string"},
      {R"({"variables":[null]})", "field variables of type object"},
      {"", "empty request body"},
      {"not json", "parse"},
  };
  for (const auto& c : cases) {
    Payload p;
    std::string err = Bind(c.body, p);
    // Every string contains the empty string, so HasSubstr could not prove success; those rows
    // need the exact comparison.
    if (c.error.empty()) {
      EXPECT_EQ(err, "") << c.body;
    } else {
      EXPECT_THAT(err, HasSubstr(c.error)) << c.body;
    }
  }
}

// Keys match in any letter case, inside list elements too, and the unknown member extra causes no
// error.
TEST(JsonBinder, ValuesAndLetterCase) {
  Payload p;
  ASSERT_EQ(Bind(R"({"NAME":"ann","Enabled":false,"SCHEDULE":{"kind":"single"},"Variables":[{"NAME":"a","value":null},{"name":"b","Value":"2"}],"extra":[1]})",
                 p),
            "");
  EXPECT_EQ(p.name, "ann");
  // Holds only when the optional is set and false; an unset one would compare unequal.
  EXPECT_EQ(p.enabled, false);
  EXPECT_EQ(p.id, std::nullopt);
  EXPECT_EQ(p.schedule, (base::Json{{"kind", "single"}}));
  ASSERT_TRUE(p.variables);
  // Stops the test before the indexing below could run past a shorter list.
  ASSERT_EQ(p.variables->size(), 2u);
  EXPECT_EQ((*p.variables)[0].name, "a");
  EXPECT_EQ((*p.variables)[0].value, std::nullopt);
  EXPECT_EQ((*p.variables)[1].value, "2");

  // An empty array must leave a set but empty list, unlike an absent member, which leaves nullopt.
  Payload empty;
  ASSERT_EQ(Bind(R"({"variables":[]})", empty), "");
  ASSERT_TRUE(empty.variables);
  EXPECT_TRUE(empty.variables->empty());
  EXPECT_EQ(empty.schedule, std::nullopt);
}

TEST(RawField, TextExactlyAsReceived) {
  struct Case {
    std::string body;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"schedule": { "kind" : "single",  "runAt":"2026-01-01T00:00:00Z" } })",
       R"({ "kind" : "single",  "runAt":"2026-01-01T00:00:00Z" })"},
      {R"({"b":1,"schedule":{"z":1,"a":[1, {"x":"}]"}]},"c":2})", R"({"z":1,"a":[1, {"x":"}]"}]})"},
      {R"({"name":"say \"}\" \\","schedule":{"q":"a\"b\\","u":"\u00e9"}})", R"({"q":"a\"b\\","u":"\u00e9"})"},
      {"{\n\t\"schedule\"\n:\n{}\n}", "{}"},
      {R"({"schedule":null})", "null"},
      {R"({"schedule":12.5e3,"x":1})", "12.5e3"},
      {R"({"other":{"schedule":{"inner":1}}})", std::nullopt},
      {R"({})", std::nullopt},
      {"\xEF\xBB\xBF{\"schedule\":{\"k\":1}}", R"({"k":1})"},
      {R"({"sch\u0065dule":{"escaped":"key"}})", R"({"escaped":"key"})"},
  };
  for (const auto& c : cases) {
    auto got = RawField(c.body, "schedule");
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want) << c.body;
  }
}

// The differing n values reveal which member was taken. The test fixes no winner, only that both
// lookups agree.
TEST(RawField, PicksTheMemberTheBinderPicks) {
  const std::string bodies[] = {
      R"({"schedule":{"n":1},"schedule":{"n":2}})",
      R"({"Schedule":{"n":1},"SCHEDULE":{"n":2}})",
      R"({"SCHEDULE":{"n":1},"Schedule":{"n":2}})",
      R"({"Schedule":{"n":1},"schedule":{"n":2},"SCHEDULE":{"n":3}})",
      R"({"schedule":{"n":1},"Schedule":{"n":2}})",
      R"({"sCHEDULE":{"n":1},"Schedule":{"n":2},"Schedule":{"n":3}})",
  };
  for (const auto& body : bodies) {
    Request r;
    r.body = body;
    auto obj = ParseJsonBody(r);
    ASSERT_TRUE(obj) << body;
    const base::Json* bound = FindField(*obj, "schedule");
    ASSERT_NE(bound, nullptr);
    auto raw = RawField(body, "schedule");
    ASSERT_TRUE(raw) << body;
    // Compared as trees, since the bound value no longer has its original spelling.
    EXPECT_EQ(*base::ParseJson(*raw), *bound) << body;
  }
}

}  // namespace
}  // namespace orvalis::router
