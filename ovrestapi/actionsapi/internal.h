#pragma once
// Inside the SQL action resource: the environment with its defaults filled
// in, the step body shared by the resource and the dry run, and the two
// handlers of the step check and the dry run.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "ovrestapi/actionsapi/actionsapi.h"
#include "restframe/router/bind.h"
#include "restframe/router/request_context.h"

namespace orvalis::actionsapi {

struct deps {
  const db::Query* q;
  const base::Clock* clock;

  base::Time Now() const { return clock->Now(); }
};

struct actionStepPayload {
  std::int64_t order = 0;
  std::string name;
  std::string sql_text;
  std::optional<std::int64_t> timeout_seconds;
  std::optional<base::Json> expectation;
  std::optional<base::Json> output_capture;
  std::optional<std::string> on_failure;
};

// Binds one element of a "steps" list.
void bindActionStep(router::JsonBinder& b, actionStepPayload& s);

// The unsaved step row of a payload step; `keep_empty_rules` keeps an
// expectation or capture of {} (stored rows), otherwise {} means no rule.
db::models::ActionStep actionStepRow(const actionStepPayload& s, std::int64_t action_id, bool keep_empty_rules);

void validateActionStep(router::RequestContext& c, const deps& d);
void testAction(router::RequestContext& c, const deps& d);

}  // namespace orvalis::actionsapi
