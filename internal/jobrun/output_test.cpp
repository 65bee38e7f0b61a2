/*
 * Checks the JSON document that AggregateRunOutput() builds for a run, using rows written straight
 * into a scratch store rather than by a real run. The fixture's helpers insert run and step rows
 * and return their ids, which the second test uses to attach shell and web-task output to the
 * right step. Expected documents are spelled out as literals, so the keys, their values and the
 * step order are all pinned.
 */
#include "internal/jobrun/output.h"

#include <gtest/gtest.h>

#include "internal/jobrun/test_fixture.h"

namespace orvalis::jobrun {
namespace {

class RunOutput : public ::testing::Test {
 protected:
  std::int64_t AddRun(const std::string& uid) {
    db::models::JobRun run;
    run.RunUID = uid;
    run.JobID = 1;
    run.QueuedAt = base::SystemClock().Now();
    run.Status = "success";
    EXPECT_TRUE(q_.JobRun.Create(run));
    return *run.ID;
  }
  // edit runs after the defaults and before the insert, so a test can override Status as well as
  // fill optional columns.
  std::int64_t AddStep(std::int64_t run, int order, const std::function<void(db::models::JobRunStep&)>& edit) {
    db::models::JobRunStep step;
    step.RunID = run;
    step.StepOrder = order;
    step.Status = "success";
    edit(step);
    EXPECT_TRUE(q_.JobRunStep.Create(step));
    return *step.ID;
  }

  db::testing::ScratchStore store_;
  // Refers into store_, so it has to be declared after it: members are initialised in declaration
  // order.
  db::Query& q_ = store_.q();
};

TEST_F(RunOutput, UnknownRunAndRunWithoutSteps) {
  // An unknown uid gives an object without keys, while a known run without steps still gets a
  // "steps" key.
  EXPECT_EQ(AggregateRunOutput(q_, "zzzz-zzzz"), base::Json::object());
  AddRun("aaaa-aaaa");
  EXPECT_EQ(AggregateRunOutput(q_, "aaaa-aaaa"), (base::Json{{"steps", base::Json::array()}}));
}

// Rows written out of order: the document follows step_order.
TEST_F(RunOutput, StepsOfEachKindInStepOrder) {
  std::int64_t run = AddRun("bbbb-bbbb");
  std::int64_t web = AddStep(run, 3, [](auto& s) {
    s.StepName = "call";
    s.Status = "error";
    s.ErrorMessage = "status 500";
  });
  std::int64_t shell = AddStep(run, 2, [](auto& s) { s.StepName = "script"; });
  AddStep(run, 1, [](auto& s) {
    s.StepName = "query";
    s.RowsCount = 2;
    s.RowsAffected = 1;
    s.ExpectOk = true;
    s.ExpectMessage = "2 rows";
    // captured_vars is missing from the expected document, which pins that Details is not copied
    // out whole.
    s.Details = base::Json{{"result_lines", {{{"id", 1}}, {{"id", 2}}}}, {"captured_vars", {}}};
  });
  AddStep(run, 4, [](auto& s) { s.StepName = ""; });  // nothing written beyond its status
  db::models::JobRunShellIo io;
  io.StepID = shell;
  io.StdoutText = "hello\n";
  // Stored but empty: "stderr" must still appear for this step, while steps without a shell row
  // get no such key.
  io.StderrText = "";
  ASSERT_TRUE(q_.JobRunShellIo.Create(io));
  db::models::JobRunWebtaskIo web_io;
  web_io.StepID = web;
  web_io.ResponseStatus = 500;
  web_io.ResponseBody = "oops";
  ASSERT_TRUE(q_.JobRunWebtaskIo.Create(web_io));

  base::Json plain = {{"rows_count", 0}, {"rows_affected", 0}, {"expect_ok", false},
                      {"expect_message", ""}, {"error_message", ""}, {"status", "success"}};
  auto with = [&](base::Json extra) {
    // Works on a copy, so plain keeps its defaults; for the query step the extra rows_count of 2
    // replaces the 0.
    base::Json j = plain;
    j.update(extra);
    return j;
  };
  base::Json want = {{"steps",
                      {with({{"name", "query"}, {"rows_count", 2}, {"rows_affected", 1}, {"expect_ok", true},
                             {"expect_message", "2 rows"}, {"result_lines", {{{"id", 1}}, {{"id", 2}}}}}),
                       with({{"name", "script"}, {"stdout", "hello\n"}, {"stderr", ""}}),
                       with({{"name", "call"}, {"status", "error"}, {"error_message", "status 500"},
                             {"response_status", 500}, {"response_body", "oops"}}),
                       with({{"name", ""}})}}};
  EXPECT_EQ(AggregateRunOutput(q_, "bbbb-bbbb"), want);
}

}  // namespace
}  // namespace orvalis::jobrun
