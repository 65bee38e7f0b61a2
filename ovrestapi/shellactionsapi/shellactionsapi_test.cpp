/*
 * Sends requests through the shell action routes and checks three things after them: the answer,
 * the stored rows and the activity entries. Register gets the fixture's own store and clock, so
 * times in the answers are known and move only when a test advances the clock. Answers are
 * compared as exact text where their form matters, once against literals and once against a JSON
 * tree built from the same rows. Refused requests are checked for leaving rows and activity as
 * they were. Tests that look at activity clear it after their set-up, since creating an action
 * records an entry too.
 */
#include "ovrestapi/shellactionsapi/shellactionsapi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ovrestapi/actionsapi/actions_test_fixture.h"
#include "ovrestapi/apiutil/action_list_testing.h"

namespace orvalis::shellactionsapi {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Adds to the shared action fixture, which supplies the requests, the store, the clock and the
// activity entries, the few helpers that know about shell steps.
class ShellActionsTest : public actionsapi::testing::ActionRoutesTest {
 protected:
  // The base gets the way to register the routes as a callback and passes in its store and clock,
  // which fill Env in member order.
  ShellActionsTest()
      : ActionRoutesTest([](router::Router& r, db::Query* q, const base::Clock* clock) { Register(r, {q, clock}); }) {}

  // A failed count reads as -1, which no real count can be.
  std::int64_t Steps() { return store_.q().ShellActionStep.Count().value_or(-1); }
  std::int64_t Actions() { return store_.q().Action.Count().value_or(-1); }
  // Sorted by step order, so index 0 is the lowest order whatever the insert order was. A failed
  // query gives an empty list, which the size checks then catch.
  std::vector<db::models::ShellActionStep> StepsOf(std::int64_t id) {
    const db::Query& q = store_.q();
    return q.ShellActionStep.Where(q.ShellActionStep.ActionID.Eq(id))
        .Order(q.ShellActionStep.StepOrder.Asc())
        .Find()
        .value_or(std::vector<db::models::ShellActionStep>{});
  }
  // The exact body of an error without details. The message goes in unescaped, so it must not hold
  // quotes or backslashes.
  static std::string Envelope(const std::string& code, const std::string& message) {
    return R"({"code":")" + code + R"(","details":null,"message":")" + message + R"("})";
  }
  // A step with just what the store insists on, run mode, command and truncation, plus order and
  // name. The extra text is raw JSON placed before the closing brace and has to start with a
  // comma.
  static std::string Step(int order, const std::string& extra = "") {
    return R"({"order":)" + std::to_string(order) + R"(,"name":"s)" + std::to_string(order) +
           R"(","runMode":"command","command":"echo hi","shellPath":"","outputTruncation":"tail")" + extra + "}";
  }
};

TEST_F(ShellActionsTest, ListAndReadAnswerForms) {
  // With no actions the answer is an empty array, not null.
  EXPECT_EQ(Do("GET", "/shell/actions").body, "[]");
  // The step with order 1 is sent before the one with order 0, so the answers show that steps are
  // sorted by order and not by arrival.
  std::int64_t id = Create("/shell/actions", R"({"name":"b","description":"d","notes":"n","steps":[
      {"order":1,"name":"script","runMode":"script","scriptText":"echo ${x}","shellPath":"/bin/bash",
       "workingDir":"/tmp","timeoutSeconds":9,"env":{"A":"1"},"outputCaptureMaxBytes":100,"outputTruncation":"head",
       "expectation":{"kind":"exitCodeEquals","value":0},"outputCapture":{"v":{"source":"regex","pattern":"x"}},
       "onFailure":"continue"},
      {"order":0,"name":"cmd","runMode":"command","command":"true","shellPath":"","outputTruncation":"tail"}]})");
  std::int64_t bare = Create("/shell/actions", R"({"name":"a"})");
  // An action of another kind, which must not show up in the list below.
  AddAction("c sql", "database", "generic");
  auto steps = StepsOf(id);
  ASSERT_EQ(steps.size(), 2u);

  auto list = Do("GET", "/shell/actions");
  EXPECT_EQ(list.status, 200);
  // "a" comes first although it was created after "b", because the list is sorted by name. Its
  // steps are null, the form the list uses for none. The second step was sent without a cap and
  // shows 1, and the keys inside outputCapture come back sorted, pattern before source, though
  // sent the other way round.
  EXPECT_EQ(list.body,
            R"([{"createdAt":"2026-03-10T12:30:15Z","description":null,"enabled":true,"id":)" + std::to_string(bare) +
                R"(,"name":"a","notes":null,"steps":null,"updatedAt":"2026-03-10T12:30:15Z"},)"
                R"({"createdAt":"2026-03-10T12:30:15Z","description":"d","enabled":true,"id":)" +
                std::to_string(id) + R"(,"name":"b","notes":"n","steps":[)" +
                R"({"command":"true","env":{},"expectation":null,"id":)" + std::to_string(*steps[0].ID) +
                R"(,"name":"cmd","onFailure":null,"order":0,"outputCapture":null,"outputCaptureMaxBytes":1,)"
                R"("outputTruncation":"tail","runMode":"command","scriptText":null,"shellPath":"",)"
                R"("timeoutSeconds":null,"workingDir":null},)"
                R"({"command":null,"env":{"A":"1"},"expectation":{"kind":"exitCodeEquals","value":0},"id":)" +
                std::to_string(*steps[1].ID) +
                R"(,"name":"script","onFailure":"continue","order":1,)"
                R"("outputCapture":{"v":{"pattern":"x","source":"regex"}},"outputCaptureMaxBytes":100,)"
                R"("outputTruncation":"head","runMode":"script","scriptText":"echo ${x}","shellPath":"/bin/bash",)"
                R"("timeoutSeconds":9,"workingDir":"/tmp"}],"updatedAt":"2026-03-10T12:30:15Z"}])");
  auto read = Do("GET", "/shell/actions/" + std::to_string(bare));
  // The same action that has null steps in the list has an empty array when read alone.
  EXPECT_EQ(read.json["steps"], base::Json::array());
  // The column exists in the row, but this resource does not expose it.
  EXPECT_FALSE(read.json.contains("dialect"));
  EXPECT_EQ(Do("GET", "/shell/actions/" + std::to_string(id)).json["steps"][1]["env"], (base::Json{{"A", "1"}}));
}

// The answers as a tree of the same rows would marshal them.
base::Json TreeOfStep(const db::models::ShellActionStep& s) {
  // The order of these assignments does not matter, since the JSON object sorts its keys. That
  // makes the tree an independent check on the key order written by hand in writeStep.
  base::Json m = base::Json::object();
  m["id"] = apiutil::OptJson(s.ID);
  m["order"] = apiutil::OptJson(s.StepOrder);
  m["name"] = s.Name;
  m["runMode"] = apiutil::OptJson(s.RunMode);
  m["command"] = apiutil::OptJson(s.Command);
  m["scriptText"] = apiutil::OptJson(s.ScriptText);
  m["shellPath"] = apiutil::OptJson(s.ShellPath);
  m["workingDir"] = apiutil::OptJson(s.WorkingDir);
  m["timeoutSeconds"] = apiutil::OptJson(s.TimeoutSeconds);
  // The same rule as in writeStep: anything but a stored object becomes {}.
  m["env"] = s.EnvJSON && s.EnvJSON->is_object() ? base::Json(*s.EnvJSON) : base::Json::object();
  m["outputCaptureMaxBytes"] = apiutil::OptJson(s.OutputCaptureMaxBytes);
  m["outputTruncation"] = apiutil::OptJson(s.OutputTruncation);
  m["expectation"] = apiutil::OptJson(s.Expectation);
  m["outputCapture"] = apiutil::OptJson(s.OutputCapture);
  m["onFailure"] = apiutil::OptJson(s.OnFailure);
  return m;
}

base::Json TreeOfAction(const db::models::Action& a, const std::vector<db::models::ShellActionStep>* steps) {
  base::Json m = base::Json::object();
  m["id"] = apiutil::OptJson(a.ID);
  m["name"] = a.Name;
  m["description"] = apiutil::OptJson(a.Description);
  m["notes"] = apiutil::OptJson(a.Notes);
  m["enabled"] = a.Enabled;
  m["createdAt"] = apiutil::TimeJson(a.CreatedAt);
  m["updatedAt"] = apiutil::TimeJson(a.UpdatedAt);
  // A null pointer stands for the list's null, an empty vector for the [] of a single read.
  if (steps == nullptr) {
    m["steps"] = nullptr;
  } else {
    base::Json list = base::Json::array();
    for (const auto& s : *steps) list.push_back(TreeOfStep(s));
    m["steps"] = std::move(list);
  }
  return m;
}

// Awkward texts in every text column, stored JSON that the tree normalises,
// null and empty columns, an action without steps: the list and each read
// answer exactly what the tree marshal writes for the stored rows.
TEST_F(ShellActionsTest, AnswersAreWhatTheTreeMarshalWrites) {
  const auto& texts = apiutil::testing::AwkwardTexts();
  const auto objects = apiutil::testing::AwkwardObjects();
  const db::Query& q = store_.q();
  const auto ids = apiutil::testing::AddAwkwardActions(q, "shell", "");
  // Round by round, so the steps of one action are not stored together,
  // the later order first.
  for (int n = 0; n < 3; ++n) {
    // Round n stores step order 2 - n, so orders 2, 1, 0 go in with rising ids. An answer sorted
    // by id alone would come out reversed and fail.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i == 3) continue;  // an action without steps
      // Shifts the text by one each round: action 0 gets texts 0, 1 and 2, action 1 gets 1, 2 and
      // 3, wrapping at the end of the list.
      const std::string& text = texts[(i + static_cast<std::size_t>(n)) % texts.size()];
      db::models::ShellActionStep s;
      s.ActionID = ids[i];
      s.StepOrder = 2 - n;
      s.Name = text;
      s.RunMode = n == 1 ? "script" : "command";
      // The middle round makes script steps and the other two command steps, so each of the two
      // columns is null in some rows and filled in others.
      if (n == 1) {
        s.ScriptText = text;
      } else {
        s.Command = "echo '" + text + "'";
      }
      s.ShellPath = n == 0 ? "" : "/bin/bash";
      if (n != 0) s.WorkingDir = text;
      // A timeout of 0 has to be written as 0 and not be taken for null, which the other two
      // rounds leave in the column.
      if (n == 2) s.TimeoutSeconds = 0;
      if (n != 1) s.EnvJSON = objects[static_cast<std::size_t>(n) % objects.size()];
      // The two ends of the range that the handlers clamp to. These rows are inserted directly,
      // without that clamp.
      s.OutputCaptureMaxBytes = n == 2 ? 1048576 : 1;
      s.OutputTruncation = n == 0 ? "head" : "tail";
      // Indexed without a modulo, so the shared list must hold at least three objects.
      if (n != 0) s.Expectation = objects[static_cast<std::size_t>(n)];
      if (n == 2) s.OutputCapture = objects[1];
      if (n != 1) s.OnFailure = text;
      ASSERT_TRUE(q.ShellActionStep.Create(s));
    }
  }
  // Belongs to another kind and must stay out of the compared answers.
  AddAction("a sql action", "database", "generic");

  // All steps in step order, over all actions together; the helper below gets them as one list.
  auto steps = q.ShellActionStep.Order(q.ShellActionStep.StepOrder.Asc()).Find();
  ASSERT_TRUE(steps);
  apiutil::testing::ExpectTreeAnswers(
      q, "shell", "/shell/actions", *steps, [this](const std::string& target) { return Do("GET", target).body; },
      [](const db::models::Action& a, const std::vector<db::models::ShellActionStep>* s, bool) {
        return TreeOfAction(a, s);
      });
}

TEST_F(ShellActionsTest, CreateConvertsStepsAndLeavesNothingOnFailure) {
  // The name is held by a web task action, which shows that names are unique across kinds and not
  // just among shell actions.
  AddAction("taken", "webtask");
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string answer;  // exact body, or a part of the details for a 500
    std::int64_t cap = 0;  // the stored output cap of the one step, when stored
  };
  // The 400 cases are refused before the store is touched. The 500 cases fail in the store: where
  // a step is at fault, the action row is already in and must be rolled back. The caps run through
  // the clamp, with absent, 0 and -5 giving 1 and 5000000 giving 1048576.
  const Case cases[] = {
      {"blank name", R"({"name":" \t "})", 400, Envelope("BadRequest", "name is required")},
      {"no name", R"({"steps":[]})", 400, Envelope("BadRequest", "name is required")},
      {"not JSON", R"({"name":)", 400, Envelope("BadRequest", "Invalid JSON")},
      {"text for order", R"({"name":"x","steps":[{"order":"1"}]})", 400, Envelope("BadRequest", "Invalid JSON")},
      {"number in env", R"({"name":"x","steps":[{"env":{"A":5}}]})", 400, Envelope("BadRequest", "Invalid JSON")},
      {"env no object", R"({"name":"x","steps":[{"env":["A"]}]})", 400, Envelope("BadRequest", "Invalid JSON")},
      {"name of another kind", R"({"name":"taken"})", 500, "UNIQUE constraint failed"},
      {"duplicate order", R"({"name":"dup","steps":[)" + Step(1) + "," + Step(1) + "]}", 500,
       "UNIQUE constraint failed"},
      {"script without text",
       R"({"name":"noscript","steps":[)" + Step(0) + R"(,{"order":1,"runMode":"script","outputTruncation":"head"}]})",
       500, "CHECK constraint failed"},
      {"no run mode", R"({"name":"nomode","steps":[{"command":"x","outputTruncation":"head"}]})", 500,
       "CHECK constraint failed"},
      {"no truncation", R"({"name":"notrunc","steps":[{"runMode":"command","command":"x"}]})", 500,
       "CHECK constraint failed"},
      {"cap absent", R"({"name":"c1","steps":[)" + Step(0) + "]}", 200, "", 1},
      {"cap 0", R"({"name":"c2","steps":[)" + Step(0, R"(,"outputCaptureMaxBytes":0)") + "]}", 200, "", 1},
      {"cap -5", R"({"name":"c3","steps":[)" + Step(0, R"(,"outputCaptureMaxBytes":-5)") + "]}", 200, "", 1},
      {"cap 5000000", R"({"name":"c4","steps":[)" + Step(0, R"(,"outputCaptureMaxBytes":5000000)") + "]}", 200, "",
       1048576},
      {"blanks kept around a name", R"({"name":"  spaced  ","enabled":false})", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearActivity();
    // Taken before the request, so the same numbers afterwards prove that a refused create left
    // neither an action nor a step.
    const std::int64_t actions = Actions(), steps = Steps();
    auto a = Do("POST", "/shell/actions", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 500) {
      EXPECT_EQ(a.json["message"], "Failed to create action");
      // The store's own message is the single detail; only a part of it is compared.
      ASSERT_EQ(a.json["details"].size(), 1u) << a.body;
      EXPECT_THAT(a.json["details"][0].get<std::string>(), HasSubstr(c.answer));
    } else if (c.status == 400) {
      EXPECT_EQ(a.body, c.answer);
    }
    if (c.status != 200) {
      EXPECT_EQ(Actions(), actions);
      EXPECT_EQ(Steps(), steps);
      EXPECT_TRUE(Activity().empty());
      continue;
    }
    std::int64_t id = a.json["id"].get<std::int64_t>();
    auto row = Action(id);
    ASSERT_TRUE(row);
    // Holds for the last case too, which sends "enabled":false: create does not take the flag from
    // the body.
    EXPECT_TRUE(row->Enabled);
    EXPECT_EQ(row->ActionType, "shell");
    EXPECT_EQ(row->Dialect, "");
    // Zero marks a case without a step to look at, as no stored cap can be 0.
    if (c.cap != 0) {
      auto stored = StepsOf(id);
      ASSERT_EQ(stored.size(), 1u);
      EXPECT_EQ(stored[0].OutputCaptureMaxBytes, c.cap);
    }
    // Uses the stored name, so for the last case the entry keeps the blanks around it.
    EXPECT_THAT(Activity(), ElementsAre("5 Created shell action | " + row->Name + " | 127.0.0.1 | actions-test/1"));
  }
  EXPECT_TRUE(Action(Create("/shell/actions", R"({"name":" x "})")));
}

TEST_F(ShellActionsTest, EmptyObjectsStoreNull) {
  std::int64_t id = Create("/shell/actions", R"({"name":"e","steps":[)" +
                                                 Step(0, R"(,"env":{},"expectation":{},"outputCapture":{})") + "," +
                                                 Step(1, R"(,"env":{"B":"x y","A":"1"})") + "]}");
  auto steps = StepsOf(id);
  ASSERT_EQ(steps.size(), 2u);
  // Empty objects arrive as null columns, the same as if they had not been sent.
  EXPECT_FALSE(steps[0].EnvJSON);
  EXPECT_FALSE(steps[0].Expectation);
  EXPECT_FALSE(steps[0].OutputCapture);
  // Sent as B before A and stored with sorted keys.
  EXPECT_EQ(steps[1].EnvJSON->dump(), R"({"A":"1","B":"x y"})");
  auto read = Do("GET", "/shell/actions/" + std::to_string(id));
  // Both columns are null, yet they read differently: {} for env and null for the expectation.
  EXPECT_EQ(read.json["steps"][0]["env"], base::Json::object());
  EXPECT_TRUE(read.json["steps"][0]["expectation"].is_null());
}

TEST_F(ShellActionsTest, ReplaceTakesTheWholeBody) {
  std::int64_t id = Create("/shell/actions", R"({"name":"r","description":"d","notes":"n","steps":[)" + Step(0) +
                                                 "," + Step(1) + "]}");
  const std::string path = "/shell/actions/" + std::to_string(id);
  ClearActivity();
  // Moves the time on, so the update time checked below cannot be the one from creation.
  clock_.Advance(std::chrono::minutes(1));

  // Unknown id and broken body at once: the 400 shows that the body is decoded before the lookup.
  // The next request has a good body and gets as far as the missing action.
  EXPECT_EQ(Do("PUT", "/shell/actions/9999", "{").body, Envelope("BadRequest", "Invalid JSON"));
  EXPECT_EQ(Do("PUT", "/shell/actions/9999", R"({"name":"x"})").body, Envelope("Internal", "Action not found"));
  // Two steps with the same order break the unique constraint after the old steps were deleted and
  // the new name was saved. The next checks show that the rollback undid both.
  auto failed = Do("PUT", path, R"({"name":"r2","steps":[)" + Step(3) + "," + Step(3) + "]}");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.json["message"], "Failed to update action");
  EXPECT_EQ(Action(id)->Name, "r");
  EXPECT_EQ(StepsOf(id).size(), 2u) << "the old steps survive";

  // Unlike create, replace accepts an empty name. Description and notes are not sent and must
  // therefore be cleared.
  EXPECT_EQ(Do("PUT", path, R"({"name":"","enabled":false,"steps":[)" + Step(7) + "]}").status, 204);
  auto row = Action(id);
  EXPECT_EQ(row->Name, "");
  EXPECT_FALSE(row->Description);
  EXPECT_FALSE(row->Notes);
  EXPECT_FALSE(row->Enabled);
  EXPECT_EQ(row->ActionType, "shell");
  EXPECT_EQ(row->UpdatedAt, clock_.Now());
  ASSERT_EQ(StepsOf(id).size(), 1u);
  EXPECT_EQ(StepsOf(id)[0].StepOrder, 7);

  // Without the flag the stored false stays; without a step list all the steps go.
  EXPECT_EQ(Do("PUT", path, R"({"name":"r3"})").status, 204);
  EXPECT_FALSE(Action(id)->Enabled);
  EXPECT_TRUE(StepsOf(id).empty());
  // Only the two successful replaces are recorded; the empty name leaves a gap between the bars.
  EXPECT_THAT(Activity(), ElementsAre("5 Updated shell action |  | 127.0.0.1 | actions-test/1",
                                      "5 Updated shell action | r3 | 127.0.0.1 | actions-test/1"));
}

TEST_F(ShellActionsTest, PatchSwitchesTheFlag) {
  std::int64_t id = Create("/shell/actions", R"({"name":"p","steps":[)" + Step(0) + "]}");
  const std::string path = "/shell/actions/" + std::to_string(id);
  struct Case {
    std::string body;
    int status;
    bool enabled;
    std::string activity;
  };
  // The cases run in turn on one action and each builds on the state left by the one before: {}
  // keeps the false of the first, and the refused number 1 keeps the true of the third.
  const Case cases[] = {
      {R"({"enabled":false})", 204, false, "Disabled shell action"},
      {R"({})", 204, false, "Updated shell action"},
      {R"({"enabled":true})", 204, true, "Enabled shell action"},
      {R"({"enabled":1})", 400, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ClearActivity();
    // A new time for each case tells a moved update time from an untouched one.
    clock_.Advance(std::chrono::seconds(1));
    auto before = *Action(id);
    auto a = Do("PATCH", path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(Action(id)->Enabled, c.enabled);
    EXPECT_EQ(StepsOf(id).size(), 1u);
    // An empty activity text marks the refused case, where neither the update time nor the
    // activity may change.
    if (c.activity.empty()) {
      EXPECT_EQ(a.body, Envelope("BadRequest", "Invalid JSON"));
      EXPECT_EQ(Action(id)->UpdatedAt, before.UpdatedAt);
      EXPECT_TRUE(Activity().empty());
    } else {
      EXPECT_EQ(Action(id)->UpdatedAt, clock_.Now());
      EXPECT_THAT(Activity(), ElementsAre("5 " + c.activity + " | p | 127.0.0.1 | actions-test/1"));
    }
  }
}

// Every route sees shell actions only: the id of another kind is missing.
TEST_F(ShellActionsTest, OtherKindsAreMissing) {
  const std::int64_t sql = AddAction("sql", "database", "generic");
  const std::int64_t web = AddAction("web", "webtask");
  // Two real ids of other kinds and one value that is no number, all expected to be answered
  // alike.
  for (const auto& id : {std::to_string(sql), std::to_string(web), std::string("abc")}) {
    // The bodies are valid, so nothing but the lookup can turn these requests down.
    for (const auto& [method, body] : std::vector<std::pair<std::string, std::string>>{
             {"GET", ""}, {"PUT", R"({"name":"taken over","steps":[)" + Step(0) + "]}"}, {"PATCH", R"({"enabled":false})"},
             {"DELETE", ""}}) {
      SCOPED_TRACE(method + " " + id);
      auto a = Do(method, "/shell/actions/" + id, body);
      EXPECT_EQ(a.status, 500);
      EXPECT_EQ(a.body, Envelope("Internal", "Action not found"));
    }
  }
  // The rows of the other kinds must be unchanged, not just reported as missing.
  for (std::int64_t id : {sql, web}) {
    auto row = Action(id);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->Enabled);
    EXPECT_NE(row->Name, "taken over");
  }
  // The replace above carried a step; none may have been stored for a foreign action.
  EXPECT_EQ(Steps(), 0);
  EXPECT_TRUE(Activity().empty());
}

TEST_F(ShellActionsTest, DeleteGuardCountsEnabledJobs) {
  std::int64_t id = Create("/shell/actions", R"({"name":"used","steps":[)" + Step(0) + "]}");
  const std::string path = "/shell/actions/" + std::to_string(id);
  // One enabled job and one disabled job use the action; only the first may block the delete.
  std::int64_t enabled_job = AddJob(id, true);
  std::int64_t disabled_job = AddJob(id, false);
  ClearActivity();
  EXPECT_EQ(Do("DELETE", path).body,
            Envelope("FailedPrecondition", "Cannot delete action: it is referenced by enabled jobs"));
  EXPECT_TRUE(Action(id));
  EXPECT_EQ(StepsOf(id).size(), 1u);

  const db::Query& q = store_.q();
  // Switches the blocking job off directly in the store. Both jobs still refer to the action, but
  // neither is enabled any more.
  ASSERT_TRUE(q.Job.Where(q.Job.ID.Eq(enabled_job)).Updates(db::ColumnMap{{"enabled", db::Bind(false)}}));
  EXPECT_EQ(Do("DELETE", path).status, 204);
  EXPECT_FALSE(Action(id));
  EXPECT_TRUE(StepsOf(id).empty());
  // The delete leaves the disabled job in place, still holding the id of the action that is gone.
  EXPECT_EQ(q.Job.Where(q.Job.ID.Eq(disabled_job)).First()->ActionID, id);
  // One entry for two delete requests: the refused one is not recorded.
  EXPECT_THAT(Activity(), ElementsAre("5 Deleted shell action | used | 127.0.0.1 | actions-test/1"));
}

}  // namespace
}  // namespace orvalis::shellactionsapi
