/*
 * Drives the "/actions" routes over HTTP through the fixture's Do and checks each outcome in up to
 * three places: the answer, the rows read straight from the test store, and the activity lines.
 * The fixture hands Register its own store and clock, so timestamps can be compared exactly and
 * move on only when a test advances the clock. Most tests create an action through the API and
 * clear the activity before the step under test, because creating an action logs a line too.
 * Actions of other kinds are put into the store directly, to show where the routes tell kinds
 * apart.
 */
#include "ovrestapi/actionsapi/actionsapi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ovrestapi/actionsapi/actions_test_fixture.h"
#include "ovrestapi/apiutil/action_list_testing.h"

namespace orvalis::actionsapi {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Plain "testing" here is the project's own namespace, which is why gtest and gmock names are
// written with a leading "::". The lambda passes the fixture's store and clock on as the Env, so
// the handlers and the direct row checks below see the same data and the same time.
class SqlActionsTest : public testing::ActionRoutesTest {
 protected:
  SqlActionsTest()
      : ActionRoutesTest([](router::Router& r, db::Query* q, const base::Clock* clock) { Register(r, {q, clock}); }) {}

  // A failed count gives -1, which cannot be mistaken for an empty table.
  std::int64_t Steps() { return store_.q().ActionStep.Count().value_or(-1); }
  std::int64_t Actions() { return store_.q().Action.Count().value_or(-1); }
  // Rows come back in the order they were stored (by ID), not by StepOrder as the API lists them,
  // so an index here matches the position in the request body. A failed query looks like an action
  // without steps.
  std::vector<db::models::ActionStep> StepsOf(std::int64_t id) {
    const db::Query& q = store_.q();
    return q.ActionStep.Where(q.ActionStep.ActionID.Eq(id)).Order(q.ActionStep.ID.Asc()).Find().value_or(
        std::vector<db::models::ActionStep>{});
  }
  // The whole error body as text, with keys in alphabetical order and null details. Code and
  // message are pasted in unescaped, so they must not contain quotes or backslashes.
  static std::string Envelope(const std::string& code, const std::string& message) {
    return R"({"code":")" + code + R"(","details":null,"message":")" + message + R"("})";
  }
};

TEST_F(SqlActionsTest, ListAndReadAnswerForms) {
  EXPECT_EQ(Do("GET", "/actions").body, "[]");
  // The body holds orders 1, 0, 1. Sorting by order puts the second step first, and the two that
  // share order 1 must keep their stored sequence.
  std::int64_t with_steps = Create("/actions", R"({"name":"b","dialect":"postgres","description":"d","notes":"n",
      "steps":[{"order":1,"name":"second","sqlText":"SELECT 2","timeoutSeconds":5,"expectation":{"kind":"noError"}},
               {"order":0,"name":"first","sqlText":"SELECT 1","onFailure":"continue"},
               {"order":1,"name":"second too","sqlText":"SELECT 3"}]})");
  std::int64_t bare = Create("/actions", R"({"name":"a","dialect":"generic"})");
  // Under a sort by name "0 web" would come before "a" and "c shell" after "b", so a missing kind
  // filter would show at either end of the list.
  AddAction("c shell", "shell");
  AddAction("0 web", "webtask");
  auto ids = StepsOf(with_steps);
  ASSERT_EQ(ids.size(), 3u);
  // Named by position in the body, so the sorted answer is expected as s1, s0, s2.
  const std::string s0 = std::to_string(*ids[0].ID), s1 = std::to_string(*ids[1].ID), s2 = std::to_string(*ids[2].ID);

  // Only SQL actions, by name; steps by order, then as stored; no notes or
  // time limits in the list; an action without steps lists null.
  auto list = Do("GET", "/actions");
  EXPECT_EQ(list.status, 200);
  // Comparing the raw text also pins the key order and catches an extra key, such as notes or
  // timeoutSeconds, that checks on single fields would miss.
  EXPECT_EQ(list.body,
            R"([{"createdAt":"2026-03-10T12:30:15Z","description":null,"dialect":"generic","enabled":true,"id":)" +
                std::to_string(bare) +
                R"(,"name":"a","steps":null,"updatedAt":"2026-03-10T12:30:15Z"},)"
                R"({"createdAt":"2026-03-10T12:30:15Z","description":"d","dialect":"postgres","enabled":true,"id":)" +
                std::to_string(with_steps) + R"(,"name":"b","steps":[)" +
                R"({"expectation":null,"id":)" + s1 +
                R"(,"name":"first","onFailure":"continue","order":0,"outputCapture":null,"sqlText":"SELECT 1"},)" +
                R"({"expectation":{"kind":"noError"},"id":)" + s0 +
                R"(,"name":"second","onFailure":null,"order":1,"outputCapture":null,"sqlText":"SELECT 2"},)" +
                R"({"expectation":null,"id":)" + s2 +
                R"(,"name":"second too","onFailure":null,"order":1,"outputCapture":null,"sqlText":"SELECT 3"}],)" +
                R"("updatedAt":"2026-03-10T12:30:15Z"}])");

  // Reading one action adds what the list leaves out: the notes, and the time limit of each step,
  // null when none was sent.
  auto one = Do("GET", "/actions/" + std::to_string(with_steps));
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.json["notes"], "n");
  ASSERT_EQ(one.json["steps"].size(), 3u);
  EXPECT_EQ(one.json["steps"][0]["name"], "first");
  EXPECT_TRUE(one.json["steps"][0]["timeoutSeconds"].is_null());
  EXPECT_EQ(one.json["steps"][1]["timeoutSeconds"], 5);
  EXPECT_THAT(one.body, HasSubstr(R"("steps":[{"expectation":null,"id":)" + s1 + R"(,"name":"first","onFailure":)"
                                  R"("continue","order":0,"outputCapture":null,"sqlText":"SELECT 1",)"
                                  R"("timeoutSeconds":null})"));
  auto empty = Do("GET", "/actions/" + std::to_string(bare));
  // The two forms differ on purpose here: an action without steps reads as an empty array on its
  // own, but as null in the list.
  EXPECT_EQ(empty.json["steps"], base::Json::array());
  EXPECT_TRUE(empty.json["notes"].is_null());
}

// The answers as a tree of the same rows would marshal them.
base::Json TreeOfStep(const db::models::ActionStep& s, bool single) {
  base::Json m = base::Json::object();
  m["id"] = apiutil::OptJson(s.ID);
  m["order"] = s.StepOrder;
  m["name"] = s.Name;
  m["sqlText"] = s.SqlText;
  // Present only when one action is read. The list omits the key altogether instead of writing
  // null.
  if (single) m["timeoutSeconds"] = apiutil::OptJson(s.TimeoutSeconds);
  m["expectation"] = apiutil::OptJson(s.Expectation);
  m["outputCapture"] = apiutil::OptJson(s.OutputCapture);
  m["onFailure"] = apiutil::OptJson(s.OnFailure);
  return m;
}

// A null `steps` pointer writes JSON null, while a pointer to an empty vector writes []. `single`
// selects the form of a single read, with notes here and the time limit in each step.
base::Json TreeOfAction(const db::models::Action& a, const std::vector<db::models::ActionStep>* steps, bool single) {
  base::Json m = base::Json::object();
  m["id"] = apiutil::OptJson(a.ID);
  m["name"] = a.Name;
  m["dialect"] = a.Dialect;
  m["description"] = apiutil::OptJson(a.Description);
  if (single) m["notes"] = apiutil::OptJson(a.Notes);
  m["enabled"] = a.Enabled;
  m["createdAt"] = apiutil::TimeJson(a.CreatedAt);
  m["updatedAt"] = apiutil::TimeJson(a.UpdatedAt);
  if (steps == nullptr) {
    m["steps"] = nullptr;
  } else {
    base::Json list = base::Json::array();
    for (const auto& s : *steps) list.push_back(TreeOfStep(s, single));
    m["steps"] = std::move(list);
  }
  return m;
}

// Awkward texts in every text column, stored JSON that the tree normalises,
// steps sharing an order, an action without steps: the list and each read
// answer exactly what the tree marshal writes for the stored rows.
TEST_F(SqlActionsTest, AnswersAreWhatTheTreeMarshalWrites) {
  const auto& texts = apiutil::testing::AwkwardTexts();
  const auto objects = apiutil::testing::AwkwardObjects();
  // Rows go in through the query set and not through POST, so the stored values are exactly the
  // ones chosen here and no request parsing comes between.
  const db::Query& q = store_.q();
  const auto ids = apiutil::testing::AddAwkwardActions(q, "database", "postgres");
  // Round by round, so the steps of one action are not stored together;
  // two steps per order, the later order stored first.
  for (int n = 0; n < 4; ++n) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i == 3) continue;  // an action without steps
      db::models::ActionStep s;
      s.ActionID = ids[i];
      // Integer division gives orders 1, 1, 0, 0 for n = 0 to 3, so each order occurs twice and
      // the lower one is stored last.
      s.StepOrder = (3 - n) / 2;
      // Shifting by the action and the round gives the steps of one action different texts; the
      // modulo keeps the index inside the list.
      s.Name = texts[(i + static_cast<std::size_t>(n)) % texts.size()];
      s.SqlText = "SELECT '" + texts[static_cast<std::size_t>(n) % texts.size()] + "'";
      // Rounds 0 and 3 store 30, round 2 stores -1 and round 1 stores nothing, so a present, a
      // negative and a null time limit are all read back.
      if (n != 1) s.TimeoutSeconds = n == 2 ? -1 : 30;
      // The optional columns are left out in different rounds, so each is seen both null and set:
      // the expectation is null only in round 2, the capture is set only in round 3.
      if (n != 2) s.Expectation = objects[static_cast<std::size_t>(n) % objects.size()];
      if (n == 3) s.OutputCapture = objects[1];
      // Round 0 leaves it null, round 1 stores a usual value and the last two store an awkward
      // text. The index is not wrapped, so there must be at least as many texts as actions.
      if (n != 0) s.OnFailure = n == 1 ? "exit" : texts[i];
      ASSERT_TRUE(q.ActionStep.Create(s));
    }
  }
  AddAction("a shell action", "shell");

  // One query over the steps of all actions, sorted by order and then ID. Picking one action's
  // rows out of it in sequence gives the order the API must answer with.
  auto steps = q.ActionStep.Order(q.ActionStep.StepOrder.Asc()).Order(q.ActionStep.ID.Asc()).Find();
  ASSERT_TRUE(steps);
  apiutil::testing::ExpectTreeAnswers(
      q, "database", "/actions", *steps, [this](const std::string& target) { return Do("GET", target).body; },
      TreeOfAction);
}

TEST_F(SqlActionsTest, CreateChecksAndLeavesNothingOnFailure) {
  // Takes the name with an action of another kind, because the unique rule on names spans all
  // kinds.
  AddAction("taken", "shell");
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string answer;  // exact body, or a part of the details for a 500
    bool stored;
  };
  // Three groups: bodies refused before anything is written (400), rows the database refuses
  // (500), and bodies that are accepted. In the "negative second order" case the first step is
  // valid, so it shows that the action and that step are undone along with the bad one.
  const Case cases[] = {
      {"empty name", R"({"name":"","dialect":"postgres"})", 400,
       Envelope("BadRequest", "name and dialect are required"), false},
      {"empty dialect", R"({"name":"x","dialect":""})", 400, Envelope("BadRequest", "name and dialect are required"),
       false},
      {"no dialect", R"({"name":"x"})", 400, Envelope("BadRequest", "name and dialect are required"), false},
      {"not an object", R"([])", 400, Envelope("BadRequest", "Invalid JSON"), false},
      {"not JSON", R"({"name":)", 400, Envelope("BadRequest", "Invalid JSON"), false},
      {"fraction for order", R"({"name":"x","dialect":"generic","steps":[{"order":1.5}]})", 400,
       Envelope("BadRequest", "Invalid JSON"), false},
      {"text for order", R"({"name":"x","dialect":"generic","steps":[{"order":"3"}]})", 400,
       Envelope("BadRequest", "Invalid JSON"), false},
      {"expectation no object", R"({"name":"x","dialect":"generic","steps":[{"expectation":"rowExists"}]})", 400,
       Envelope("BadRequest", "Invalid JSON"), false},
      {"name of another kind", R"({"name":"taken","dialect":"generic"})", 500, "UNIQUE constraint failed", false},
      {"dialect the store refuses", R"({"name":"x","dialect":"oracle"})", 500, "CHECK constraint failed", false},
      {"negative second order",
       R"({"name":"neg","dialect":"generic","steps":[{"order":0,"name":"a","sqlText":"SELECT 1"},
           {"order":-1,"name":"b","sqlText":"SELECT 2"}]})",
       500, "CHECK constraint failed", false},
      {"blank name is kept", R"({"name":"  ","dialect":"generic"})", 200, "", true},
      {"enabled false ignored", R"({"name":"off?","dialect":"sqlite","enabled":false})", 200, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearActivity();
    // Counted afresh for each case, since the accepted ones leave their action in the store for
    // the cases that follow.
    const std::int64_t actions = Actions(), steps = Steps();
    auto a = Do("POST", "/actions", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 500) {
      EXPECT_EQ(a.json["code"], "Internal");
      EXPECT_EQ(a.json["message"], "Failed to create action");
      // The database's message arrives as the single detail. Only a part of it is compared, as the
      // rest names the constraint.
      ASSERT_EQ(a.json["details"].size(), 1u) << a.body;
      EXPECT_THAT(a.json["details"][0].get<std::string>(), HasSubstr(c.answer));
    } else if (!c.answer.empty()) {
      EXPECT_EQ(a.body, c.answer);
    }
    EXPECT_EQ(Actions(), actions + (c.stored ? 1 : 0));
    // Holds for accepted cases as well, because none of them sends steps.
    EXPECT_EQ(Steps(), steps);
    if (!c.stored) {
      EXPECT_TRUE(Activity().empty());
      // A refused create has no id to look up, so the row checks below are for stored cases only.
      continue;
    }
    auto row = Action(a.json["id"].get<std::int64_t>());
    ASSERT_TRUE(row);
    // Also true for the case that sent "enabled": false, since create ignores that key.
    EXPECT_TRUE(row->Enabled);
    EXPECT_EQ(row->ActionType, "database");
    // The line holds the action's name, then the client's address and agent. Exactly one is
    // written per create.
    EXPECT_THAT(Activity(), ElementsAre("5 Created action | " + row->Name + " | 127.0.0.1 | actions-test/1"));
  }
}

TEST_F(SqlActionsTest, StepsAreStoredAsSent) {
  std::int64_t id = Create("/actions", R"({"name":"s","dialect":"generic","steps":[
      {"order":2,"name":"empty rules","sqlText":"SELECT {{ x }}","expectation":{},"outputCapture":{}},
      {"order":2,"name":"no rules","sqlText":"SELECT 1","expectation":null},
      {"order":0,"name":"full","sqlText":"SELECT 1","timeoutSeconds":-3,"onFailure":"exit",
       "expectation":{"kind":"rowExists"},"outputCapture":{"v":{"source":"column","name":"n"}}}]})");
  // In body order, so steps[2] is "full" although its order 0 is the lowest.
  auto steps = StepsOf(id);
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].StepOrder, 2);
  EXPECT_EQ(steps[0].SqlText, "SELECT {{ x }}");
  // An empty object is stored as {} and stays distinct from null, which steps[1] shows for a null
  // and for an absent key. The dry run treats {} as no rule instead.
  EXPECT_EQ(steps[0].Expectation, std::optional<db::models::Json>(base::Json::object()));
  EXPECT_EQ(steps[0].OutputCapture, std::optional<db::models::Json>(base::Json::object()));
  EXPECT_FALSE(steps[1].Expectation);
  EXPECT_FALSE(steps[1].OutputCapture);
  EXPECT_FALSE(steps[1].TimeoutSeconds);
  // Negative time limits are stored unchanged, not refused or clamped.
  EXPECT_EQ(steps[2].TimeoutSeconds, -3);
  EXPECT_EQ(steps[2].OnFailure, "exit");
  // The keys were sent as source, name and come out sorted.
  EXPECT_EQ(steps[2].OutputCapture->dump(), R"({"v":{"name":"n","source":"column"}})");
  auto read = Do("GET", "/actions/" + std::to_string(id));
  // The read sorts by order, so "full" (0) is at index 0, and the two steps of order 2 follow at 1
  // and 2 as stored.
  EXPECT_EQ(read.json["steps"][1]["expectation"], base::Json::object());
  EXPECT_TRUE(read.json["steps"][2]["expectation"].is_null());
}

TEST_F(SqlActionsTest, ReplaceTakesTheWholeBody) {
  std::int64_t id = Create("/actions", R"({"name":"r","dialect":"postgres","description":"d","notes":"n",
      "steps":[{"order":0,"name":"old","sqlText":"SELECT 1"},{"order":1,"name":"old2","sqlText":"SELECT 2"}]})");
  const std::string path = "/actions/" + std::to_string(id);
  ClearActivity();
  // Moves the clock away from the creation time, so that UpdatedAt can be told apart from
  // CreatedAt: 12:30:15 becomes 12:35:15.
  clock_.Advance(std::chrono::minutes(5));

  // A failing replace leaves the action and its steps as they were.
  auto failed = Do("PUT", path, R"({"name":"r2","dialect":"mysql","steps":[{"order":0,"name":"new","sqlText":"x"},
      {"order":-1,"name":"bad","sqlText":"y"}]})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.json["message"], "Failed to update action");
  // The second step of that body breaks the rule on orders after a valid first one, so the new
  // name and the removal of the old steps must both be rolled back.
  EXPECT_EQ(Action(id)->Name, "r");
  EXPECT_EQ(StepsOf(id).size(), 2u);

  auto replaced = Do("PUT", path, R"({"name":"","dialect":"mysql","enabled":false,
      "steps":[{"order":4,"name":"new","sqlText":"SELECT 4"}]})");
  EXPECT_EQ(replaced.status, 204) << replaced.body;
  EXPECT_EQ(replaced.body, "");
  auto row = Action(id);
  // Unlike create, replace accepts an empty name.
  EXPECT_EQ(row->Name, "");
  EXPECT_EQ(row->Dialect, "mysql");
  // Keys missing from the body clear their columns: the description and notes given at creation
  // are now null.
  EXPECT_FALSE(row->Description);
  EXPECT_FALSE(row->Notes);
  EXPECT_FALSE(row->Enabled);
  EXPECT_EQ(row->ActionType, "database");
  EXPECT_EQ(row->CreatedAt, testing::T("2026-03-10T12:30:15Z"));
  EXPECT_EQ(row->UpdatedAt, testing::T("2026-03-10T12:35:15Z"));
  auto steps = StepsOf(id);
  // The two old steps are gone and not merged with the new one.
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].Name, "new");

  // Without "enabled" the flag stays; without "steps" every step goes.
  EXPECT_EQ(Do("PUT", path, R"({"name":"r3","dialect":"sqlite"})").status, 204);
  EXPECT_FALSE(Action(id)->Enabled);
  EXPECT_TRUE(StepsOf(id).empty());
  // The failed replace left no line. The first line has nothing between its bars because that
  // replace set an empty name.
  EXPECT_THAT(Activity(), ElementsAre("5 Updated action |  | 127.0.0.1 | actions-test/1",
                                      "5 Updated action | r3 | 127.0.0.1 | actions-test/1"));

  // The body is read before the row: an unreadable body on an unknown id is 400.
  EXPECT_EQ(Do("PUT", "/actions/999", "{").body, Envelope("BadRequest", "Invalid JSON"));
  // With a readable body the row lookup decides, and an id that is not a number answers like one
  // that does not exist.
  EXPECT_EQ(Do("PUT", "/actions/abc", R"({"name":"x","dialect":"generic"})").body,
            Envelope("Internal", "Action not found"));
}

TEST_F(SqlActionsTest, PatchSwitchesTheFlag) {
  std::int64_t id = Create("/actions", R"({"name":"p","dialect":"generic","description":"kept",
      "steps":[{"order":0,"name":"s","sqlText":"SELECT 1"}]})");
  const std::string path = "/actions/" + std::to_string(id);
  ClearActivity();
  struct Case {
    std::string body;
    int status;
    bool enabled;
    std::string activity;
  };
  // The cases run in sequence on one action and build on each other. {} expects false because the
  // case before it switched the flag off, and the two refused bodies expect true because the third
  // switched it on.
  const Case cases[] = {
      {R"({"enabled":false})", 204, false, "Disabled action"},
      {R"({})", 204, false, "Updated action"},
      {R"({"enabled":true})", 204, true, "Enabled action"},
      {R"({"enabled":"no"})", 400, true, ""},
      {R"(nope)", 400, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ClearActivity();
    // Puts the clock one second past the last write, so a touched UpdatedAt differs from an
    // untouched one.
    clock_.Advance(std::chrono::seconds(1));
    auto before = *Action(id);
    auto a = Do("PATCH", path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    auto row = *Action(id);
    EXPECT_EQ(row.Enabled, c.enabled);
    // The description and the steps survive, in contrast to PUT, which replaces everything.
    EXPECT_EQ(row.Description, "kept");
    EXPECT_EQ(StepsOf(id).size(), 1u);
    if (c.activity.empty()) {
      EXPECT_EQ(a.body, Envelope("BadRequest", "Invalid JSON"));
      EXPECT_EQ(row.UpdatedAt, before.UpdatedAt);
      EXPECT_TRUE(Activity().empty());
    } else {
      // Even {} counts as a write: it moves UpdatedAt and logs "Updated action", though the flag
      // stays the same.
      EXPECT_EQ(row.UpdatedAt, clock_.Now());
      EXPECT_THAT(Activity(), ElementsAre("5 " + c.activity + " | p | 127.0.0.1 | actions-test/1"));
    }
  }
  EXPECT_EQ(Do("PATCH", "/actions/abc", "{}").body, Envelope("Internal", "Action not found"));
}

// Writes act on SQL actions only, except PATCH, which switches the flag of
// any action by its id.
TEST_F(SqlActionsTest, OtherKindsAreNotSqlActions) {
  for (const std::string kind : {"shell", "webtask"}) {
    SCOPED_TRACE(kind);
    std::int64_t id = AddAction(kind + " action", kind);
    // A step in the other kind's own table, so that a PUT or DELETE reaching too far would be
    // noticed there.
    db::models::ShellActionStep own;
    own.ActionID = id;
    own.StepOrder = 0;
    own.RunMode = "command";
    own.Command = "true";
    own.ShellPath = "";
    own.OutputCaptureMaxBytes = 10;
    own.OutputTruncation = "tail";
    ASSERT_TRUE(store_.q().ShellActionStep.Create(own));
    const std::string path = "/actions/" + std::to_string(id);
    // GET changes nothing; PUT and DELETE would alter or remove the row if they did not check the
    // kind. All three run against the same row, so the checks after the loop cover them together.
    for (const auto& [method, body] : std::vector<std::pair<std::string, std::string>>{
             {"GET", ""},
             {"PUT", R"({"name":"taken over","dialect":"postgres","steps":[{"order":0,"name":"s","sqlText":"x"}]})"},
             {"DELETE", ""}}) {
      SCOPED_TRACE(method);
      auto a = Do(method, path, body);
      EXPECT_EQ(a.status, 500);
      // The same answer as for an unknown id, so a caller cannot tell that the id belongs to
      // another kind.
      EXPECT_EQ(a.body, Envelope("Internal", "Action not found"));
    }
    auto row = Action(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Name, kind + " action");
    EXPECT_EQ(row->Dialect, "");
    EXPECT_TRUE(StepsOf(id).empty());
    // Neither the refused PUT nor the refused DELETE removed the other kind's step.
    EXPECT_EQ(store_.q().ShellActionStep.Where(store_.q().ShellActionStep.ActionID.Eq(id)).Count().value_or(0), 1);

    EXPECT_EQ(Do("PATCH", path, R"({"enabled":false})").status, 204);
    EXPECT_FALSE(Action(id)->Enabled);
    EXPECT_EQ(Action(id)->ActionType, kind);
  }
  // One line per kind, from the PATCH. The refused calls log nothing, and neither does adding the
  // actions directly.
  EXPECT_EQ(Activity().size(), 2u);
}

TEST_F(SqlActionsTest, DeleteGuardCountsEnabledJobs) {
  std::int64_t id = Create("/actions", R"({"name":"used","dialect":"generic",
      "steps":[{"order":0,"name":"s","sqlText":"SELECT 1"}]})");
  const std::string path = "/actions/" + std::to_string(id);
  // Two jobs point at the action, and only the enabled one may block the delete. The disabled one
  // stays to show what happens to its reference.
  std::int64_t disabled_job = AddJob(id, false);
  std::int64_t enabled_job = AddJob(id, true);
  ClearActivity();

  auto refused = Do("DELETE", path);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            Envelope("FailedPrecondition", "Cannot delete action: it is referenced by enabled scheduled jobs"));
  // A refused delete must not have removed the steps first.
  EXPECT_TRUE(Action(id));
  EXPECT_EQ(StepsOf(id).size(), 1u);

  const db::Query& q = store_.q();
  // Switches the job off directly in the store, so that only the flag changes between the two
  // deletes.
  ASSERT_TRUE(q.Job.Where(q.Job.ID.Eq(enabled_job)).Updates(db::ColumnMap{{"enabled", db::Bind(false)}}));
  auto deleted = Do("DELETE", path);
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_FALSE(Action(id));
  EXPECT_TRUE(StepsOf(id).empty());
  EXPECT_EQ(q.Job.Where(q.Job.ID.Eq(disabled_job)).First()->ActionID, id) << "disabled jobs keep the id";
  // Just the successful delete is logged; its line still carries the name of the row that is gone.
  EXPECT_THAT(Activity(), ElementsAre("5 Deleted action | used | 127.0.0.1 | actions-test/1"));

  // A second delete is an error, not a silent success.
  EXPECT_EQ(Do("DELETE", path).body, Envelope("Internal", "Action not found"));
  EXPECT_EQ(Do("DELETE", "/actions/abc").body, Envelope("Internal", "Action not found"));
  // Keys are never reused: a new action does not inherit the jobs.
  EXPECT_GT(Create("/actions", R"({"name":"next","dialect":"generic"})"), id);
}

}  // namespace
}  // namespace orvalis::actionsapi
