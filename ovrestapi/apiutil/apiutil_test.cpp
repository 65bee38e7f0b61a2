/*
 * Checks the shared request helpers against fixed tables and small in-memory requests. The number
 * readers, the not-found check and the time format are called directly with inputs and expected
 * results. The tests that need a request build a bare context through RequestFixture and place a
 * user under the key "user", which is where the helpers look for the signed-in user. The activity
 * recorder is set through a free function and outlives a request, so its test removes it again.
 * The agent lookup runs against a scratch database that the test fills itself.
 */
#include "ovrestapi/apiutil/apiutil.h"

#include <limits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/time_text.h"
#include "internal/db/db_testing.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvalis::apiutil {
namespace {

// Atoi64 picks the base from the prefix, takes the longest run of digits and underscores, then
// judges that run as a whole. "08" gives 0 because the leading 0 selects base 8 and the run ends
// before the 8. "1__0" gives 0, not 1, because both underscores are inside the run and make all of
// it invalid. Overflow also gives 0 rather than the nearest limit.
TEST(Atoi64, ReadsLikeAFormattedScan) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string text;
    std::int64_t want;
  } cases[] = {
      {"42", 42},
      {"   -7", -7},
      {"+5", 5},
      {"12abc", 12},
      {"12x", 12},
      {"abc", 0},
      {"", 0},
      {" \t\r\n ", 0},
      {"0x1f", 31},
      {"0x1A", 26},
      {"0X1a", 26},
      {"010", 8},
      {"012", 10},
      {"007", 7},
      {"08", 0},
      {"0", 0},
      {"0b101", 5},
      {"0B11", 3},
      {"0o17", 15},
      {"0O17", 15},
      {"0b102", 2},  // stops at the first digit the base lacks
      {"0x", 0},
      {"0xg", 0},
      {"0b", 0},
      {"1_000", 1000},
      {"1__0", 0},
      {"1_", 0},
      {"_1", 0},
      {"0x_1A", 26},  // `_` right after a prefix
      {"0_12", 10},
      {"-0x10", -16},
      {"+ 5", 0},
      {"--5", 0},
      {"5 6", 5},
      {"\xC2\xA0" "9", 9},        // no-break space
      {"\xE3\x80\x80" "9", 9},    // ideographic space
      {"\xE2\x80\x8B" "9", 0},    // zero-width space is no space
      {"9223372036854775807", kMax},
      {"9223372036854775808", 0},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", 0},
      {"0x7fffffffffffffff", kMax},
      {"0x8000000000000000", 0},
      {"99999999999999999999999", 0},
  };
  // The brackets keep an empty or all-blank input visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(Atoi64(c.text), c.want) << "[" << c.text << "]";
}

// ParseDecimal refuses the blanks, trailing text, prefixes and underscores that Atoi64 accepts or
// stops at, and its base stays 10, so a leading zero has no meaning.
TEST(DecimalReaders, WholeTextOnly) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"42", 42},       {"-42", -42},     {"+42", 42},     {"0", 0},        {"007", 7},
      {"", std::nullopt}, {" 5", std::nullopt}, {"5 ", std::nullopt}, {"5x", std::nullopt},
      {"0x10", std::nullopt}, {"1_000", std::nullopt}, {"-", std::nullopt}, {"1.5", std::nullopt},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDecimal(c.text), c.want) << "[" << c.text << "]";

  // Absent, unreadable and out-of-range text all give the fallback. The bounds are inclusive and
  // nothing is clamped: 200 stays 200, but 201 becomes 50.
  struct Paging {
    std::optional<std::string> text;
    std::int64_t want;
  } paging[] = {
      {std::nullopt, 50}, {"", 50}, {"1", 1}, {"200", 200}, {"0", 50}, {"201", 50}, {"abc", 50}, {" 10", 50},
      {"-3", 50},
  };
  for (const auto& p : paging) EXPECT_EQ(DecimalInRange(p.text, 1, 200, 50), p.want) << p.text.value_or("<absent>");
}

TEST(NotFound, StoreErrorOrItsText) {
  EXPECT_TRUE(IsNotFound(db::ErrRecordNotFound()));
  EXPECT_TRUE(IsNotFound(base::Wrap(db::ErrRecordNotFound(), "load job")));
  // This error has no link to the store's own error, so it can match by its text alone, here
  // behind a prefix and in different letter case.
  EXPECT_TRUE(IsNotFound(base::Error("agent: Record Not Found")));
  EXPECT_FALSE(IsNotFound(base::Error("database is locked")));
}

// The offset is subtracted, so 10:20:30.5 at +02:00 becomes 08:20:30.5, and the fraction keeps its
// single digit. An empty optional becomes JSON null.
TEST(TimeJson, UtcWithZOrNull) {
  auto t = base::ParseRFC3339("2026-02-03T10:20:30.5+02:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(TimeJson(*t), "2026-02-03T08:20:30.5Z");
  EXPECT_EQ(TimeJson(std::optional<base::Time>{}), nullptr);
}

// The context is built from the two members declared before it, so their order matters. It refers
// to them rather than copying: tests change the request after construction and read the response
// after a run.
struct RequestFixture {
  router::Request request;
  router::Response response;
  router::RequestContext c{request, response, base::Context::Background()};
};

TEST(CurrentUser, FromTheContextKey) {
  RequestFixture f;
  EXPECT_EQ(CurrentUser(f.c), nullptr);
  EXPECT_EQ(CurrentUserID(f.c), 0);
  // A value of another type under the key must count as no user rather than be misread.
  f.c.Set("user", std::string("not a user"));
  EXPECT_EQ(CurrentUser(f.c), nullptr);
  db::models::OvUser user;
  user.ID = 7;
  user.Email = "ann@example.com";
  f.c.Set("user", user);
  ASSERT_NE(CurrentUser(f.c), nullptr);
  EXPECT_EQ(CurrentUser(f.c)->Email, "ann@example.com");
  EXPECT_EQ(CurrentUserID(f.c), 7);
}

// The admin flag decides, not the id: id 0 with the flag set passes, while id 4 without it is
// refused.
TEST(AdminFunc, OnlyAdministratorsPass) {
  struct Case {
    std::string name;
    std::optional<db::models::OvUser> user;
    bool passes;
  } cases[] = {
      {"no user", std::nullopt, false},
      {"user", db::models::OvUser{.ID = 4}, false},
      {"administrator", db::models::OvUser{.ID = 4, .Admin = true}, true},
      {"setup administrator", db::models::OvUser{.ID = 0, .Admin = true}, true},
  };
  for (const auto& c : cases) {
    // adminFunc has two forms, a separate handler in front of the route and a wrapper around it.
    // The first must stop the chain on refusal, or the route would run next.
    for (bool as_middleware : {false, true}) {
      RequestFixture f;
      if (c.user) f.c.Set("user", *c.user);
      int ran = 0;
      router::HandlerFunc route = [&](router::RequestContext&) { ++ran; };
      auto chain = std::make_shared<const router::HandlersChain>(
          as_middleware ? router::HandlersChain{adminFunc(), route} : router::HandlersChain{adminFunc(route)});
      f.c.Run(chain, {}, "/admin");
      // An exact count also catches a route that runs twice.
      EXPECT_EQ(ran, c.passes ? 1 : 0) << c.name;
      if (!c.passes) {
        EXPECT_EQ(f.response.status, 401) << c.name;
        EXPECT_THAT(f.response.body, testing::HasSubstr("\"code\":\"Unauthenticated\"")) << c.name;
        EXPECT_THAT(f.response.body, testing::HasSubstr("\"message\":\"Invalid credentials\"")) << c.name;
      }
    }
  }
}

TEST(RecordActivity, HandsTheRequestDataToTheRecorder) {
  RequestFixture f;
  f.request.remote_ip = "127.0.0.9";
  f.request.headers.Set("User-Agent", "probe/1.0");
  db::models::OvUser user;
  user.ID = 3;
  f.c.Set("user", user);

  std::vector<std::string> rows;
  // The recorder holds a reference to the local rows, so it must be removed before this test
  // returns.
  SetActivityRecorder([&](std::int64_t id, const std::string& action, const std::string& details,
                          const std::string& ip, const std::string& ua) -> base::Status {
    rows.push_back(std::to_string(id) + "|" + action + "|" + details + "|" + ip + "|" + ua);
    return base::Fail("disk full");  // ignored
  });
  // This call takes the id from the context's user, 3, while the next is given 9 explicitly and
  // ignores that user. Address and agent come from the request in both.
  RecordActivity(f.c, "Created job", "nightly");
  RecordActivityFor(f.c, 9, "Logged in", "");
  SetActivityRecorder(nullptr);
  RecordActivity(f.c, "Created job", "not recorded");
  EXPECT_THAT(rows, testing::ElementsAre("3|Created job|nightly|127.0.0.9|probe/1.0", "9|Logged in||127.0.0.9|probe/1.0"));
}

TEST(LookupAgents, OneQueryOverTrimmedDistinctIds) {
  db::testing::ScratchStore store;
  auto& q = store.q();
  for (auto [uuid, name, meta] : {std::tuple{"a-1", "alpha", R"({"os":"linux","arch":"x64"})"},
                                  std::tuple{"b-2", "", R"({"arch":"arm"})"},
                                  std::tuple{"c-3", "gamma", R"({"os":17})"}}) {
    db::models::Agent a;
    a.UUID = uuid;
    a.Name = name;
    a.Status = "active";
    a.PublicKey = "k";
    a.MetadataJSON = *base::ParseJson(meta);
    ASSERT_TRUE(q.Agent.Create(a));
  }
  // The first two ids are equal once trimmed, the blank ones are dropped and the unknown one gets
  // no entry, which leaves three results.
  auto got = LookupAgents(q, {" a-1 ", "a-1", "", "  ", "b-2", "c-3", "missing"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got["a-1"].name, "alpha");
  EXPECT_EQ(got["a-1"].os, "linux");
  EXPECT_EQ(got["b-2"].name, "");  // each resource decides what an empty name means
  EXPECT_EQ(got["c-3"].os, "");    // a non-text os is no os
  EXPECT_TRUE(LookupAgents(q, {"", " "}).empty());

  // Without the table the query fails, and the lookup must then give an empty result instead of an
  // error.
  ASSERT_TRUE(store.pool().Exec("DROP TABLE agents"));
  EXPECT_TRUE(LookupAgents(q, {"a-1"}).empty());
}

}  // namespace
}  // namespace orvalis::apiutil
