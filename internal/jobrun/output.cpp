/*
 * Builds one JSON document from a run's stored rows: the run is found by its UID, its steps are
 * read in StepOrder, and each step gains whatever shell or web task output is stored under its ID.
 */
#include "internal/jobrun/output.h"

namespace orvalis::jobrun {

base::Json AggregateRunOutput(const db::Query& q, const std::string& runUID) {
  base::Json out = base::Json::object();
  auto run = q.JobRun.Where(q.JobRun.RunUID.Eq(runUID)).First();
  // An unknown run returns {} with no "steps" key, while a run without steps gives {"steps": []}.
  if (!run || !run->ID) return out;
  auto steps = q.JobRunStep.Where(q.JobRunStep.RunID.Eq(*run->ID)).Order(q.JobRunStep.StepOrder.Asc()).Find();
  if (!steps) return out;
  base::Json list = base::Json::array();
  for (const auto& s : *steps) {
    // These seven keys are present in every step; an empty column becomes 0, false or "".
    base::Json step = {{"name", s.StepName.value_or("")},
                       {"status", s.Status},
                       {"rows_count", s.RowsCount.value_or(0)},
                       {"rows_affected", s.RowsAffected.value_or(0)},
                       {"expect_ok", s.ExpectOk.value_or(false)},
                       {"expect_message", s.ExpectMessage.value_or("")},
                       {"error_message", s.ErrorMessage.value_or("")}};
    if (s.Details && s.Details->is_object()) {
      if (auto it = s.Details->find("result_lines"); it != s.Details->end()) step["result_lines"] = *it;
    }
    if (s.ID) {
      if (auto io = q.JobRunShellIo.Where(q.JobRunShellIo.StepID.Eq(*s.ID)).First()) {
        // Added only when stored, so a missing key differs from empty output.
        if (io->StdoutText) step["stdout"] = *io->StdoutText;
        if (io->StderrText) step["stderr"] = *io->StderrText;
      }
      if (auto io = q.JobRunWebtaskIo.Where(q.JobRunWebtaskIo.StepID.Eq(*s.ID)).First()) {
        if (io->ResponseStatus) step["response_status"] = *io->ResponseStatus;
        if (io->ResponseBody) step["response_body"] = *io->ResponseBody;
      }
    }
    list.push_back(std::move(step));
  }
  out["steps"] = std::move(list);
  return out;
}

}  // namespace orvalis::jobrun
