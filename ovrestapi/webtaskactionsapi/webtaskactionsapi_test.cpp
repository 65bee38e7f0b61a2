// The web-task action resource through real sockets on a scratch store; dry
// runs against the loopback HTTP test server.

#include "ovrestapi/webtaskactionsapi/webtaskactionsapi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "internal/secret/secret.h"
#include "internal/webtaskrun/testserver.h"
#include "ovrestapi/apiutil/action_list_testing.h"
#include "ovrestapi/connections_test_fixture.h"

namespace orvalis::webtaskactionsapi {
namespace {

using base::Json;
using testing::HasSubstr;

// Comparing whole key sets catches an added field as well as a missing one.
std::set<std::string> Keys(const Json& object) {
  std::set<std::string> out;
  for (const auto& [k, v] : object.items()) out.insert(k);
  return out;
}

// Puts the route group on the scratch store and the fixture's fake clock. The helpers below write
// and read rows directly, past the routes, so a test can set up what the API would not create and
// check what an answer does not show.
class WebtaskActionsTest : public ovrestapi::testing::ConnectionsApiTest {
 protected:
  void Register(router::Router& r) override {
    Env env;
    env.q = &store_.q();
    env.clock = &clock_;
    // Qualified, because the plain name would find this member function instead of the one under
    // test.
    webtaskactionsapi::Register(r, env);
  }

  // An action of another kind, written as its own resource would.
  std::int64_t SeedAction(const std::string& name, const std::string& type) {
    db::models::Action a;
    a.Name = name;
    a.ActionType = type;
    a.Dialect = type == "database" ? "postgres" : "generic";
    // Switched on, so that a later "1" in the column proves that a refused PATCH with false
    // changed nothing.
    a.Enabled = true;
    EXPECT_TRUE(store_.q().Action.Create(a));
    return a.ID.value_or(0);
  }
  std::int64_t SeedConnection(const std::string& base_url, const std::string& auth_type, Json config) {
    // The secret parts of the configuration are stored encrypted; the username and the header's
    // name stay readable. Keys that an authentication type lacks are skipped, so "bearer" has just
    // its token encrypted.
    for (const char* key : {"password", "token", "header_value"}) {
      if (config.contains(key)) config[key] = secret::Encrypt(config[key].get<std::string>()).value();
    }
    db::models::WebtaskConnection c;
    // The counter gives each connection of a test its own name.
    c.Name = "conn " + std::to_string(++connections_);
    c.BaseURL = base_url;
    c.AuthType = auth_type;
    c.AuthConfig = config;
    c.Enabled = true;
    c.AutoCheckEnabled = 0;
    c.AutoCheckIntervalSeconds = 0;
    auto created = store_.q().WebtaskConnection.Create(c);
    EXPECT_TRUE(created) << created.error().message();
    return c.ID.value_or(0);
  }
  // Answers -1 when the query fails, a value no real count has. The table name goes into the
  // statement as text, so pass fixed names.
  std::int64_t Count(const std::string& table) {
    auto rows = store_.pool().Query("SELECT COUNT(*) FROM " + table, {});
    return rows && !rows->empty() ? rows->rows[0][0].AsInt().value_or(-1) : -1;
  }
  // Every stored step of an action as "order method name".
  std::vector<std::string> StoredSteps(std::int64_t id) {
    // Reads the table itself, so the result does not depend on the handlers under test. A failed
    // query gives the same empty list as an action without steps.
    auto rows = store_.pool().Query(
        "SELECT step_order, method, name FROM webtask_action_steps WHERE action_id = ? ORDER BY step_order",
        {db::SqlValue(id)});
    std::vector<std::string> out;
    if (!rows) return out;
    for (const auto& r : rows->rows) {
      out.push_back(std::to_string(r[0].AsInt().value_or(-1)) + " " + r[1].AsText().value_or("") + " " +
                    r[2].AsText().value_or(""));
    }
    return out;
  }
  int connections_ = 0;
};

// Carries things create must ignore: an action id, another dialect, and in the first step an "id"
// and "actionId" of the wrong type plus an unknown "variables". The first step leaves the optional
// fields out and the second sends them, so both forms can be checked in one answer.
constexpr const char* kTwoSteps =
    R"({"name":"orders","notes":"n","id":99,"dialect":"mysql","steps":[
      {"stepOrder":1,"name":"list","method":"GET","url":"/orders","id":"x","actionId":[1],"variables":{"a":1}},
      {"stepOrder":2,"name":"add","method":"POST","url":"/orders","headers":{},"body":"{}","timeoutSeconds":5,
       "expectation":{"kind":"statusCode","value":201},"responseCapture":null,"onFailure":"exit"}]})";

// Create answers the flat record with dialect and enabled but without steps; a read answers the
// steps and leaves those two out. The key sets pin both shapes.
TEST_F(WebtaskActionsTest, CreateAnswersTheRecordAndReadsAnswerTheAction) {
  auto created = Do("POST", "/actions/webtask", kTwoSteps);
  ASSERT_EQ(created.status, 200) << created.body;
  const Json& rec = created.json;
  EXPECT_EQ(Keys(rec), (std::set<std::string>{"id", "name", "dialect", "description", "notes", "actionType",
                                              "enabled", "createdAt", "updatedAt"}));
  EXPECT_EQ(rec["enabled"], false);
  EXPECT_EQ(rec["dialect"], "generic");
  EXPECT_EQ(rec["actionType"], "webtask");
  EXPECT_EQ(rec["description"], "");
  EXPECT_EQ(rec["createdAt"], "2026-03-10T12:30:15Z");
  const auto id = rec["id"].get<std::int64_t>();
  // The 99 of the body must not have become the key.
  EXPECT_NE(id, 99);
  EXPECT_EQ(Activity().back(), "5 Created webtask action | orders | conn-test/1");

  auto one = Do("GET", "/actions/webtask/" + std::to_string(id));
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(Keys(one.json), (std::set<std::string>{"id", "name", "description", "notes", "actionType", "createdAt",
                                                   "updatedAt", "steps"}));
  EXPECT_EQ(one.json["description"], "");
  EXPECT_EQ(one.json["notes"], "n");
  ASSERT_EQ(one.json["steps"].size(), 2u);
  const Json& add = one.json["steps"][1];
  EXPECT_EQ(Keys(add), (std::set<std::string>{"id", "order", "name", "method", "url", "headers", "body",
                                              "timeoutSeconds", "expectation", "responseCapture", "onFailure"}));
  EXPECT_EQ(add["order"], 2);
  // An empty object that was sent stays {}, while headers that were not sent read as null.
  EXPECT_EQ(add["headers"], Json::object());
  EXPECT_EQ(add["timeoutSeconds"], 5);
  EXPECT_EQ(add["expectation"], (Json{{"kind", "statusCode"}, {"value", 201}}));
  EXPECT_TRUE(add["responseCapture"].is_null());
  EXPECT_TRUE(one.json["steps"][0]["headers"].is_null());
  EXPECT_TRUE(one.json["steps"][0]["onFailure"].is_null());

  // A blank is a name; an absent step order is 0.
  auto blank = Do("POST", "/actions/webtask", R"({"name":" ","steps":[{"name":"s","method":"GET","url":"/"}]})");
  ASSERT_EQ(blank.status, 200) << blank.body;
  EXPECT_EQ(StoredSteps(blank.json["id"].get<std::int64_t>()), std::vector<std::string>{"0 GET s"});
}

TEST_F(WebtaskActionsTest, CreateRefusesBadBodiesAndStoresAllOrNothing) {
  // Takes the name for the last case, and does so before the counts so that this row is part of
  // both.
  ASSERT_EQ(Do("POST", "/actions/webtask", R"({"name":"taken"})").status, 200);
  const auto actions = Count("actions");
  const auto steps = Count("webtask_action_steps");
  // The cases with 400 fail while the body is read; those with 500 pass that and are refused by
  // the store, for a lower-case or unsupported method, a repeated or negative order, or a name in
  // use. "step 2: " means that the first step was already inserted, so these cases test the
  // rollback too.
  struct Case {
    std::string body;
    int status;
    std::string message;
    std::string detail;  // a part of the one detail
  } cases[] = {
      {R"({"name":""})", 400, "invalid payload", "name is required"},
      {R"({"description":"d"})", 400, "invalid payload", "name is required"},
      {"not json", 400, "invalid payload", ""},
      {R"({"name":"x","steps":"all"})", 400, "invalid payload", "steps"},
      {R"({"name":"x","steps":[{"headers":"h"}]})", 400, "invalid payload", "headers"},
      {R"({"name":"x","steps":[{"stepOrder":1.5}]})", 400, "invalid payload", "stepOrder"},
      {R"({"name":"x","steps":[{"name":"a","method":"GET","url":"/"},{"name":"b","method":"get","url":"/"}]})", 500,
       "failed to create action", "step 2: "},
      {R"({"name":"x","steps":[{"name":"a","method":"HEAD","url":"/"}]})", 500, "failed to create action", "step 1: "},
      {R"({"name":"x","steps":[{"stepOrder":1,"name":"a","method":"GET","url":"/"},{"stepOrder":1,"name":"b","method":"GET","url":"/"}]})",
       500, "failed to create action", "step 2: "},
      {R"({"name":"x","steps":[{"stepOrder":-1,"name":"a","method":"GET","url":"/"}]})", 500,
       "failed to create action", "step 1: "},
      {R"({"name":"taken"})", 500, "failed to create action", "UNIQUE"},
  };
  for (const auto& tc : cases) {
    auto r = Do("POST", "/actions/webtask", tc.body);
    SCOPED_TRACE(tc.body);
    EXPECT_EQ(r.status, tc.status) << r.body;
    EXPECT_EQ(r.json["message"], tc.message);
    ASSERT_TRUE(r.json["details"].is_array()) << r.body;
    ASSERT_EQ(r.json["details"].size(), 1u);
    // An empty detail matches any text, so for the body that is no JSON just the presence of one
    // detail is checked.
    EXPECT_THAT(r.json["details"][0].get<std::string>(), HasSubstr(tc.detail));
  }
  // Equal counts after all the refusals show that neither an action nor an earlier step of a
  // refused body stayed behind.
  EXPECT_EQ(Count("actions"), actions);
  EXPECT_EQ(Count("webtask_action_steps"), steps);
}

// The answers as a tree of the same rows would marshal them.
Json TreeOfStep(const db::models::WebtaskActionStep& s) {
  // Built from the model's fields and not through writeStep, so the expected text does not rest on
  // the code it is compared with.
  return {{"id", apiutil::OptJson(s.ID)},
          {"order", apiutil::OptJson(s.StepOrder)},
          {"name", s.Name},
          {"method", s.Method},
          {"url", s.URL},
          {"headers", apiutil::OptJson(s.Headers)},
          {"body", apiutil::OptJson(s.Body)},
          {"timeoutSeconds", apiutil::OptJson(s.TimeoutSeconds)},
          {"expectation", apiutil::OptJson(s.Expectation)},
          {"responseCapture", apiutil::OptJson(s.ResponseCapture)},
          {"onFailure", apiutil::OptJson(s.OnFailure)}};
}

// A null pointer gives null steps and an empty list gives [], the difference between a list entry
// and a single read of an action without steps.
Json TreeOfAction(const db::models::Action& a, const std::vector<db::models::WebtaskActionStep>* steps) {
  Json list = nullptr;
  if (steps != nullptr) {
    list = Json::array();
    for (const auto& s : *steps) list.push_back(TreeOfStep(s));
  }
  return {{"id", apiutil::OptJson(a.ID)},
          {"name", a.Name},
          {"description", apiutil::OptJson(a.Description)},
          {"notes", apiutil::OptJson(a.Notes)},
          {"actionType", a.ActionType},
          {"createdAt", apiutil::TimeJson(a.CreatedAt)},
          {"updatedAt", apiutil::TimeJson(a.UpdatedAt)},
          {"steps", std::move(list)}};
}

// Awkward texts in every text column, stored JSON that the tree normalises,
// null columns, an action without steps: the list and each read answer
// exactly what the tree marshal writes for the stored rows.
TEST_F(WebtaskActionsTest, AnswersAreWhatTheTreeMarshalWrites) {
  const auto& texts = apiutil::testing::AwkwardTexts();
  const auto objects = apiutil::testing::AwkwardObjects();
  const db::Query& q = store_.q();
  const auto ids = apiutil::testing::AddAwkwardActions(q, "webtask", "generic");
  // Round by round, so the steps of one action are not stored together,
  // the later order first.
  for (int n = 0; n < 3; ++n) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i == 3) continue;  // an action without steps
      // Shifts the text by one each round, so the steps of one action differ: the action at index
      // 2 starts with text 2 and takes text 3 in the next round, wrapping at the end of the list.
      const std::string& text = texts[(i + static_cast<std::size_t>(n)) % texts.size()];
      db::models::WebtaskActionStep s;
      s.ActionID = ids[i];
      // Gives the orders 2, 1, 0 over the three rounds, so an answer in insertion order would be
      // wrong.
      s.StepOrder = 2 - n;
      s.Name = text;
      s.Method = n == 1 ? "POST" : "GET";
      s.URL = "/path?q=" + text;
      // From here on each nullable column is filled in some rounds and null in others, by a
      // different pattern per column. A writer that mixed up two columns or dropped a null would
      // then show.
      if (n != 0) s.Headers = objects[static_cast<std::size_t>(n)];
      if (n != 2) s.Body = text;
      if (n == 2) s.TimeoutSeconds = 5;
      if (n != 1) s.Expectation = objects[static_cast<std::size_t>(n)];
      if (n == 1) s.ResponseCapture = objects[2];
      if (n != 0) s.OnFailure = text;
      ASSERT_TRUE(q.WebtaskActionStep.Create(s));
    }
  }
  // Another kind in the same table, which the list has to leave out.
  SeedAction("a sql action", "database");

  // Sorted by order across all actions, so picking out the steps of one action keeps them in the
  // order the handlers answer.
  auto steps = q.WebtaskActionStep.Order(q.WebtaskActionStep.StepOrder.Asc()).Find();
  ASSERT_TRUE(steps);
  // The shared check gets two callbacks: one fetches the body a route answers, the other builds
  // the tree it is compared with.
  apiutil::testing::ExpectTreeAnswers(
      q, "webtask", "/actions/webtask", *steps, [this](const std::string& target) { return Do("GET", target).body; },
      [](const db::models::Action& a, const std::vector<db::models::WebtaskActionStep>* s, bool) {
        return TreeOfAction(a, s);
      });
}

// "orders" is created before "alpha" and must come after it. The SQL action would sort before
// both, so it would show at once if the filter on the type were lost.
TEST_F(WebtaskActionsTest, ListHoldsWebtaskActionsByNameWithTheirSteps) {
  EXPECT_EQ(Do("GET", "/actions/webtask").body, "[]");
  ASSERT_EQ(Do("POST", "/actions/webtask", kTwoSteps).status, 200);
  ASSERT_EQ(Do("POST", "/actions/webtask", R"({"name":"alpha"})").status, 200);
  SeedAction("a sql one", "database");
  auto list = Do("GET", "/actions/webtask");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json.size(), 2u) << list.body;
  EXPECT_EQ(list.json[0]["name"], "alpha");
  // An action without steps has null in the list, not the [] of a single read.
  EXPECT_TRUE(list.json[0]["steps"].is_null());
  EXPECT_EQ(list.json[1]["name"], "orders");
  EXPECT_EQ(list.json[1]["steps"].size(), 2u);
  EXPECT_FALSE(list.json[1].contains("enabled"));
  EXPECT_FALSE(list.json[1].contains("dialect"));
}

// Writes act on web-task rows only; a read answers any kind.
TEST_F(WebtaskActionsTest, OtherKindsAreReadButNeverWritten) {
  const auto sql = SeedAction("sql one", "database");
  const auto shell = SeedAction("shell one", "shell");
  // Each round first reads the action, then tries the three writes, and then looks at the row
  // itself, since a refusing answer alone does not prove that nothing was written.
  for (auto id : {sql, shell}) {
    const std::string path = "/actions/webtask/" + std::to_string(id);
    auto get = Do("GET", path);
    ASSERT_EQ(get.status, 200);
    EXPECT_EQ(get.json["steps"], Json::array());
    EXPECT_EQ(get.json["actionType"], id == sql ? "database" : "shell");
    struct Case {
      std::string method, body;
      int status;
      std::string message;
    } cases[] = {
        {"PUT", R"({"name":"renamed","steps":[{"name":"a","method":"GET","url":"/"}]})", 404, "action not found"},
        {"DELETE", "", 404, "action not found"},
        {"PATCH", R"({"enabled":false})", 500, "Action not found"},
    };
    for (const auto& tc : cases) {
      auto r = Do(tc.method, path, tc.body);
      EXPECT_EQ(r.status, tc.status) << tc.method << " " << r.body;
      EXPECT_EQ(r.json["message"], tc.message) << tc.method;
    }
    EXPECT_EQ(Column("actions", id, "name"), id == sql ? "sql one" : "shell one");
    // The PATCH asked for false, so the "1" from seeding shows that the switch was not touched.
    EXPECT_EQ(Column("actions", id, "enabled"), "1");
    EXPECT_TRUE(StoredSteps(id).empty());
  }
  // The two writes differ in what they check first: an unreadable body with an unknown id gets 404
  // from PUT and 400 from PATCH. With a readable body PATCH answers 500 for the unknown id.
  struct Case {
    std::string method, path, body;
    int status;
    std::string message;
  } missing[] = {
      {"GET", "/actions/webtask/test", "", 404, "action not found"},
      {"GET", "/actions/webtask/999", "", 404, "action not found"},
      {"PUT", "/actions/webtask/999", "not json", 404, "action not found"},  // before the body is read
      {"PATCH", "/actions/webtask/999", "not json", 400, "Invalid JSON"},
      {"PATCH", "/actions/webtask/999", R"({"enabled":"yes"})", 400, "Invalid JSON"},
      {"PATCH", "/actions/webtask/999", "{}", 500, "Action not found"},
  };
  for (const auto& tc : missing) {
    auto r = Do(tc.method, tc.path, tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.method << " " << tc.path << " " << r.body;
    EXPECT_EQ(r.json["message"], tc.message) << tc.method << " " << tc.path;
    // These refusals carry a message alone; a payload that create refuses has a detail as well.
    EXPECT_TRUE(r.json["details"].is_null()) << r.body;
  }
  // Reads and refused writes leave no activity behind.
  EXPECT_TRUE(Activity().empty());
}

TEST_F(WebtaskActionsTest, PutReplacesTextsAndStepsOrNothing) {
  auto created = Do("POST", "/actions/webtask", kTwoSteps);
  const auto id = created.json["id"].get<std::int64_t>();
  const std::string path = "/actions/webtask/" + std::to_string(id);
  // New actions are off, so this one is switched on first; otherwise the later check that PUT
  // keeps the switch could not tell keeping from resetting.
  ASSERT_EQ(Do("PATCH", path, R"({"enabled":true})").status, 204);
  // Taken after the PATCH, so the snapshot holds the updatedAt and the step ids that the refused
  // PUT must leave alone.
  auto before = Do("GET", path);

  // A refused step ("get") leaves the texts and the old steps.
  auto refused = Do("PUT", path, R"({"name":"renamed","steps":[{"stepOrder":1,"name":"a","method":"get","url":"/"}]})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.json["message"], "failed to update action");
  EXPECT_THAT(refused.json["details"][0].get<std::string>(), HasSubstr("step 1: "));
  // Equality of the whole answer covers texts, times and step ids together, so the deletion of the
  // old steps was undone as well.
  EXPECT_EQ(Do("GET", path).json, before.json);

  // Five seconds take the fake clock from 12:30:15 to 12:30:20, which separates updatedAt from
  // createdAt below.
  clock_.Advance(std::chrono::seconds(5));
  auto put = Do("PUT", path, R"({"name":"renamed","description":"d","steps":[
      {"stepOrder":1,"name":"one","method":"PUT","url":"/a"},{"stepOrder":3,"name":"three","method":"DELETE","url":"/b"}]})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.json["name"], "renamed");
  // The body has no notes, so the "n" from creation is cleared.
  EXPECT_EQ(put.json["notes"], "");
  EXPECT_EQ(put.json["enabled"], true);  // PUT never switches
  EXPECT_EQ(put.json["createdAt"], "2026-03-10T12:30:15Z");
  EXPECT_EQ(put.json["updatedAt"], "2026-03-10T12:30:20Z");
  // The gap between 1 and 3 stays: orders are stored as sent and not renumbered.
  EXPECT_EQ(StoredSteps(id), (std::vector<std::string>{"1 PUT one", "3 DELETE three"}));
  auto after = Do("GET", path);
  // No old id may return, because a replace deletes the steps and inserts new ones, even where the
  // order is the same.
  for (const auto& old : before.json["steps"]) {
    for (const auto& now : after.json["steps"]) EXPECT_NE(old["id"], now["id"]);
  }
  EXPECT_EQ(Activity().back(), "5 Updated webtask action | renamed | conn-test/1");
}

TEST_F(WebtaskActionsTest, PatchSwitchesAndDeleteRemovesStepsWhateverJobsSay) {
  const auto id = Do("POST", "/actions/webtask", kTwoSteps).json["id"].get<std::int64_t>();
  const std::string path = "/actions/webtask/" + std::to_string(id);
  // The cases run in this order on one action and build on each other: "{}" expects the "1" that
  // the case before it stored.
  struct Case {
    std::string body;
    std::string enabled;
    std::string activity;
  } cases[] = {
      {R"({"enabled":true})", "1", "Enabled webtask action"},
      {"{}", "1", "Updated webtask action"},
      {R"({"enabled":false})", "0", "Disabled webtask action"},
  };
  for (const auto& tc : cases) {
    // The clock moves before each case, so the check of updated_at also proves that "{}", which
    // switches nothing, still touches the row.
    clock_.Advance(std::chrono::seconds(1));
    auto r = Do("PATCH", path, tc.body);
    EXPECT_EQ(r.status, 204) << tc.body << " " << r.body;
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(Column("actions", id, "enabled"), tc.enabled) << tc.body;
    EXPECT_EQ(*base::ParseStoredTime(Column("actions", id, "updated_at")), clock_.Now()) << tc.body;
    EXPECT_EQ(Activity().back(), "5 " + tc.activity + " | orders | conn-test/1");
  }

  // A job that uses the action, to show that the deletion goes through regardless.
  db::models::Job job;
  job.Name = "uses it";
  job.ActionID = id;
  job.TargetKind = "webtask";
  job.ScheduleJSON = Json{{"kind", "manual"}};
  job.Enabled = true;
  ASSERT_TRUE(store_.q().Job.Create(job));
  auto del = Do("DELETE", path);
  EXPECT_EQ(del.status, 204) << del.body;
  // The table held the steps of this one action, so zero rows means that all of them went with it.
  EXPECT_EQ(Count("webtask_action_steps"), 0);
  EXPECT_EQ(Do("GET", path).status, 404);
  EXPECT_EQ(Activity().back(), "5 Deleted webtask action | orders | conn-test/1");
}

// Dry runs against loopback servers: two servers are two origins.
class WebtaskDryRunTest : public WebtaskActionsTest {
 protected:
  // Null variables are left out of the body, so this covers a request without the field and not
  // one that sends null.
  ovrestapi::testing::ConnAnswer Test(std::int64_t connection, const Json& steps, const Json& variables = nullptr) {
    Json body{{"connectionId", connection}, {"steps", steps}};
    if (!variables.is_null()) body["variables"] = variables;
    return Do("POST", "/actions/webtask/test", body.dump());
  }
  // Serves as the connection's base address in these tests; the other server listens elsewhere and
  // so counts as a foreign origin.
  webtaskrun::TestServer api_;
  webtaskrun::TestServer elsewhere_;
};

TEST_F(WebtaskDryRunTest, EachAuthenticationReachesItsOwnOriginOnly) {
  // The credentials stand in each path as well, for the test server to compare with the header it
  // gets. The connection is seeded with encrypted secrets, so the expected 200 also depends on the
  // run decrypting them.
  struct Case {
    std::string auth_type;
    Json config;
    std::string path;
    std::string header;
  } cases[] = {
      {"basic", {{"username", "ann"}, {"password", "s3cret"}}, "/auth/basic?user=ann&password=s3cret", "Authorization"},
      {"bearer", {{"token", "t0k"}}, "/auth/bearer?token=t0k", "Authorization"},
      {"header", {{"header_name", "X-Api-Key"}, {"header_value", "k-1"}}, "/auth/header?name=X-Api-Key&value=k-1",
       "X-Api-Key"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.auth_type);
    const auto conn = SeedConnection(api_.URL("/"), tc.auth_type, tc.config);
    const Json status200{{"kind", "statusCode"}, {"value", 200}};
    // The first step has a relative URL and goes to the connection's own server; the second has an
    // absolute one and goes to the other. The second also sends a null id and integer order and
    // actionId, which the strict check has to accept.
    auto r = Test(conn, Json::array({
                            {{"name", "own"}, {"method", "GET"}, {"url", tc.path}, {"expectation", status200}},
                            {{"name", "other"}, {"method", "GET"}, {"url", elsewhere_.URL("/echo")},
                             {"id", nullptr}, {"stepOrder", 2}, {"actionId", 4}},
                        }));
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(r.json.size(), 2u) << r.body;
    // The first step sent no order and is still reported as 1.
    EXPECT_EQ(r.json[0]["order"], 1);
    EXPECT_EQ(r.json[0]["status"], "success") << r.json[0];
    EXPECT_EQ(r.json[0]["responseStatus"], 200);
    EXPECT_EQ(r.json[0]["requestHeaders"][tc.header], "<redacted>");
    EXPECT_EQ(r.json[1]["order"], 2);
    EXPECT_EQ(r.json[1]["status"], "success") << r.json[1];
    // Makes sure the second step arrived, since back() on an empty list would be undefined.
    ASSERT_FALSE(elsewhere_.Requests().empty());
    EXPECT_FALSE(elsewhere_.Requests().back().HasHeader(tc.header));
    // The answer shows the credential's header only as the marker.
    const std::string sent = tc.config.contains("password") ? "YW5uOnMzY3JldA" : tc.config.contains("token") ? "t0k" : "k-1";
    // Searches all the request headers as text, so the credential would also be found under a
    // header with another name.
    EXPECT_EQ(r.json[0]["requestHeaders"].dump().find(sent), std::string::npos);
  }
}

// Three steps run in a row: one captures a value, one fails on purpose, and one uses the value.
// Whether the third runs depends on the second step's "onFailure", so the number of results shows
// how the rule was read.
TEST_F(WebtaskDryRunTest, CapturesFeedLaterStepsAndTheFailureRuleDecides) {
  const auto conn = SeedConnection(api_.URL("/"), "none", Json::object());
  const Json capture{{"item_id", {{"source", "jsonpath"}, {"path", "$.id"}}}};
  const Json want201{{"kind", "statusCode"}, {"value", 201}};
  auto steps = [&](const Json& on_failure) {
    // The server answers 500 where 201 is expected, so this step fails in each case and the
    // failure rule alone varies.
    Json failing{{"name", "fails"}, {"method", "GET"}, {"url", "/status/500"}, {"expectation", want201}};
    // A null rule leaves the key out, which tests the default apart from an empty text.
    if (!on_failure.is_null()) failing["onFailure"] = on_failure;
    return Json::array({
        {{"name", "capture"}, {"method", "GET"}, {"url", "/json"}, {"responseCapture", capture}},
        failing,
        {{"name", "uses"}, {"method", "GET"}, {"url", "/echo?id=${item_id}&start=${start}"}},
    });
  };
  // Just "continue" lets the third step run; "exit", an empty text and no rule at all end the run
  // after the failure.
  struct Case {
    Json on_failure;
    std::vector<std::string> statuses;
  } cases[] = {
      {"continue", {"success", "error", "success"}},
      {"exit", {"success", "error"}},
      {"", {"success", "error"}},
      {nullptr, {"success", "error"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.on_failure.dump());
    auto r = Test(conn, steps(tc.on_failure), Json{{"start", "s1"}});
    ASSERT_EQ(r.status, 200) << r.body;
    std::vector<std::string> statuses;
    for (const auto& step : r.json) statuses.push_back(step["status"]);
    EXPECT_EQ(statuses, tc.statuses);
    // The capture keeps the JSON type: it is the number 7 here and becomes text when it is put
    // into the next URL.
    EXPECT_EQ(r.json[0]["capturedVars"], (Json{{"item_id", 7}}));
    EXPECT_EQ(r.json[1]["responseStatus"], 500);
    EXPECT_EQ(r.json[1]["expectationOk"], false);
    // The third step ran, so the server's last request shows both replacements: item_id from the
    // capture and start from the request's variables.
    if (statuses.size() == 3) {
      EXPECT_EQ(api_.Requests().back().target, "/echo?id=7&start=s1");
    }
  }
  // Without "variables" the capture still reaches the next step.
  auto bare = Test(conn, Json::array({{{"name", "capture"}, {"method", "GET"}, {"url", "/json"}, {"responseCapture", capture}},
                                      {{"name", "uses"}, {"method", "GET"}, {"url", "/echo?id=${item_id}"}}}));
  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_EQ(api_.Requests().back().target, "/echo?id=7");
}

TEST_F(WebtaskDryRunTest, RefusesUnreadableBodiesAndUnknownConnections) {
  const auto conn = SeedConnection(api_.URL("/"), "none", Json::object());
  // A missing connectionId counts as 0 and gets 404, while one of the wrong type gets 400. A text
  // as a step's id is refused here although create ignores it. The bodies with connection 1 fail
  // before the lookup, so it does not matter whether that connection exists.
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {R"({"connectionId":999,"steps":[]})", 404, "connection not found"},
      {R"({"steps":[]})", 404, "connection not found"},
      {"[]", 400, "invalid payload"},
      {R"({"connectionId":"1","steps":[]})", 400, "invalid payload"},
      {R"({"connectionId":1,"steps":[{"id":"a"}]})", 400, "invalid payload"},
      {R"({"connectionId":1,"steps":[{"actionId":"a"}]})", 400, "invalid payload"},
      {R"({"connectionId":1,"variables":[1]})", 400, "invalid payload"},
  };
  for (const auto& tc : cases) {
    auto r = Do("POST", "/actions/webtask/test", tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.body << " " << r.body;
    EXPECT_EQ(r.json["message"], tc.message) << tc.body;
  }
  // A failing request is a failed step, not a failed dry run.
  auto refused = Test(conn, Json::array({{{"name", "nowhere"}, {"method", "GET"},
                                          {"url", "http://127.0.0.1:" + std::to_string(testutil::FreePort()) + "/"}}}));
  // Nothing is expected to listen on the free port, so the connection fails. The run still answers
  // 200 and reports the cause in the step's executionError.
  ASSERT_EQ(refused.status, 200) << refused.body;
  EXPECT_EQ(refused.json[0]["status"], "error");
  EXPECT_TRUE(refused.json[0].contains("executionError"));
  // Neither the refused nor the finished dry runs stored an action.
  EXPECT_EQ(Count("actions"), 0);
}

// A client that goes away while a step waits on a slow peer ends the step
// at once, long before its own limit: the dry run's request returns.
class WebtaskDryRunDisconnectTest : public WebtaskDryRunTest {
 protected:
  void Register(router::Router& r) override {
    // Added before the routes so that it wraps them: Next returns when the handler is done, and
    // the flag set after it marks the end of the request on the server's side, which a client that
    // has gone could not observe.
    r.Use([this](router::RequestContext& c) {
      c.Next();
      std::lock_guard lock(ended_lock_);
      ended_ = true;
      ended_cv_.notify_all();
    });
    WebtaskDryRunTest::Register(r);
  }
  bool EndsWithin(std::chrono::seconds limit) {
    // The predicate is checked before waiting, so a request that ended earlier is not missed, and
    // a wake-up without the flag does not count.
    std::unique_lock lock(ended_lock_);
    return ended_cv_.wait_for(lock, limit, [this] { return ended_; });
  }
  // Guards ended_, which a server thread sets and the test's thread reads.
  std::mutex ended_lock_;
  std::condition_variable ended_cv_;
  // Stays set after the first request that ends, so a test can watch one request through it.
  bool ended_ = false;
};

TEST_F(WebtaskDryRunDisconnectTest, ClientGoingAwayEndsASlowStep) {
  const auto conn = SeedConnection(api_.URL("/"), "none", Json::object());
  // The peer takes 60 seconds and the step may wait 120, so neither can be what ends the request
  // within the ten seconds allowed below.
  const std::string body =
      Json{{"connectionId", conn},
           {"steps", Json::array({{{"name", "slow"}, {"method", "GET"}, {"url", "/slow?ms=60000"}, {"timeoutSeconds", 120}}})}}
          .dump();
  // A raw connection, because the test has to drop it without waiting for an answer.
  auto client = restframe::TestClient::Connect(lb_.http_port, false);
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->SendRaw("POST /actions/webtask/test HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  // Waits up to 250 times 20 ms, about five seconds, for the step to reach the slow peer. Leaving
  // earlier could end the request before the step had started, and the test would prove nothing.
  for (int i = 0; i < 250 && api_.RequestCount("/slow") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(api_.RequestCount("/slow"), 1u);
  // A limit of zero just reads the flag. Without this check a step that failed at once would pass
  // for one ended by the disconnect.
  EXPECT_FALSE(EndsWithin(std::chrono::seconds(0))) << "the step ended before the client went away";
  // Destroying the client closes its connection, the one sign the server gets that nobody waits
  // any more.
  client->reset();
  EXPECT_TRUE(EndsWithin(std::chrono::seconds(10))) << "the step still runs after its client went away";
}

}  // namespace
}  // namespace orvalis::webtaskactionsapi
