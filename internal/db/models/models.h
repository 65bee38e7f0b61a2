#pragma once
// The 26 row types of the store: plain records with one field per column in
// the table's column order, each answering its table through TableName(),
// and their descriptors (RowMeta<Row>::columns), all expanded from the column
// lists in columns.h. Also the JSON form of a row: one key per column in
// column order (lowerCamelCase of the column name), absent optionals as null.
// A password hash and the session version never appear in it; redacting
// secrets of other columns is a step of the API layers.
//
// Row values are plain data: copy them freely; share one between threads
// only for reading.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/models/columns.h"
#include "internal/db/models/row.h"

namespace orvalis::db::models {

template <typename T>
T ZeroValue() {
  return T{};
}
template <>
inline Json ZeroValue<Json>() {
  return Json::object();
}

#define ORVALIS_ROW_FIELD(kind, field, column, sql_type, flags) kind field = ZeroValue<kind>();
#define ORVALIS_ROW_COLUMN(kind, field, column, sql_type, flags) \
  MakeColumn<RowT, &RowT::field>(#column, #field, #sql_type, flags),

#define ORVALIS_DEFINE_ROW(Row, table, COLUMNS, ...)                              \
  struct Row {                                                                    \
    COLUMNS(ORVALIS_ROW_FIELD)                                                    \
    __VA_ARGS__                                                                   \
    static constexpr std::string_view TableName() { return table; }               \
    bool operator==(const struct Row&) const = default;                           \
  };                                                                              \
  template <>                                                                     \
  struct RowMeta<Row> {                                                           \
    using RowT = Row;                                                             \
    static constexpr std::string_view kTable = table;                             \
    static constexpr auto columns = std::to_array<Column<Row>>({COLUMNS(ORVALIS_ROW_COLUMN)}); \
  };

ORVALIS_DEFINE_ROW(Action, "actions", ORVALIS_COLUMNS_ACTIONS)
ORVALIS_DEFINE_ROW(ActionStep, "action_steps", ORVALIS_COLUMNS_ACTION_STEPS)
ORVALIS_DEFINE_ROW(Agent, "agents", ORVALIS_COLUMNS_AGENTS)
ORVALIS_DEFINE_ROW(AgentRegistrationRequest, "agent_registration_requests",
                   ORVALIS_COLUMNS_AGENT_REGISTRATION_REQUESTS)
ORVALIS_DEFINE_ROW(AuthKey, "auth_keys", ORVALIS_COLUMNS_AUTH_KEYS)
ORVALIS_DEFINE_ROW(FeedbackAttachment, "feedback_attachments", ORVALIS_COLUMNS_FEEDBACK_ATTACHMENTS)
// FeedbackAttachments is no column: it is filled only when a read preloads
// it, and stays absent (null in JSON) otherwise.
ORVALIS_DEFINE_ROW(BugReport, "bug_reports", ORVALIS_COLUMNS_BUG_REPORTS,
                   std::optional<std::vector<FeedbackAttachment>> FeedbackAttachments;)
ORVALIS_DEFINE_ROW(DbConnection, "db_connections", ORVALIS_COLUMNS_DB_CONNECTIONS)
ORVALIS_DEFINE_ROW(FeatureRequest, "feature_requests", ORVALIS_COLUMNS_FEATURE_REQUESTS,
                   std::optional<std::vector<FeedbackAttachment>> FeedbackAttachments;)
ORVALIS_DEFINE_ROW(Job, "jobs", ORVALIS_COLUMNS_JOBS)
ORVALIS_DEFINE_ROW(JobRun, "job_runs", ORVALIS_COLUMNS_JOB_RUNS)
ORVALIS_DEFINE_ROW(JobRunEvent, "job_run_events", ORVALIS_COLUMNS_JOB_RUN_EVENTS)
ORVALIS_DEFINE_ROW(JobRunShellIo, "job_run_shell_io", ORVALIS_COLUMNS_JOB_RUN_SHELL_IO)
ORVALIS_DEFINE_ROW(JobRunStep, "job_run_steps", ORVALIS_COLUMNS_JOB_RUN_STEPS)
ORVALIS_DEFINE_ROW(JobRunWebtaskIo, "job_run_webtask_io", ORVALIS_COLUMNS_JOB_RUN_WEBTASK_IO)
ORVALIS_DEFINE_ROW(JobVariable, "job_variables", ORVALIS_COLUMNS_JOB_VARIABLES)
ORVALIS_DEFINE_ROW(Notification, "notifications", ORVALIS_COLUMNS_NOTIFICATIONS)
ORVALIS_DEFINE_ROW(NotificationRecipient, "notification_recipients", ORVALIS_COLUMNS_NOTIFICATION_RECIPIENTS)
ORVALIS_DEFINE_ROW(OvSetting, "ov_settings", ORVALIS_COLUMNS_OV_SETTINGS)
ORVALIS_DEFINE_ROW(OvUser, "ov_users", ORVALIS_COLUMNS_OV_USERS)
ORVALIS_DEFINE_ROW(ShellActionStep, "shell_action_steps", ORVALIS_COLUMNS_SHELL_ACTION_STEPS)
ORVALIS_DEFINE_ROW(ShellConnection, "shell_connections", ORVALIS_COLUMNS_SHELL_CONNECTIONS)
ORVALIS_DEFINE_ROW(UserActivity, "user_activity", ORVALIS_COLUMNS_USER_ACTIVITY)
ORVALIS_DEFINE_ROW(Webhook, "webhooks", ORVALIS_COLUMNS_WEBHOOKS)
ORVALIS_DEFINE_ROW(WebtaskActionStep, "webtask_action_steps", ORVALIS_COLUMNS_WEBTASK_ACTION_STEPS)
ORVALIS_DEFINE_ROW(WebtaskConnection, "webtask_connections", ORVALIS_COLUMNS_WEBTASK_CONNECTIONS)

#undef ORVALIS_DEFINE_ROW
#undef ORVALIS_ROW_COLUMN
#undef ORVALIS_ROW_FIELD

// Calls f.template operator()<Row>() for every row type, in alphabetical
// order of the row types.
template <typename F>
void ForEachRowType(F&& f) {
  f.template operator()<Action>();
  f.template operator()<ActionStep>();
  f.template operator()<Agent>();
  f.template operator()<AgentRegistrationRequest>();
  f.template operator()<AuthKey>();
  f.template operator()<BugReport>();
  f.template operator()<DbConnection>();
  f.template operator()<FeatureRequest>();
  f.template operator()<FeedbackAttachment>();
  f.template operator()<Job>();
  f.template operator()<JobRun>();
  f.template operator()<JobRunEvent>();
  f.template operator()<JobRunShellIo>();
  f.template operator()<JobRunStep>();
  f.template operator()<JobRunWebtaskIo>();
  f.template operator()<JobVariable>();
  f.template operator()<Notification>();
  f.template operator()<NotificationRecipient>();
  f.template operator()<OvSetting>();
  f.template operator()<OvUser>();
  f.template operator()<ShellActionStep>();
  f.template operator()<ShellConnection>();
  f.template operator()<UserActivity>();
  f.template operator()<Webhook>();
  f.template operator()<WebtaskActionStep>();
  f.template operator()<WebtaskConnection>();
}

template <typename Row>
concept HasAttachments = requires(Row r) { r.FeedbackAttachments; };

// The JSON keys of a row type's columns, in column order.
template <RowType Row>
const std::array<std::string, RowMeta<Row>::columns.size()>& JsonKeys() {
  static const auto keys = [] {
    std::array<std::string, RowMeta<Row>::columns.size()> out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = JsonKey(RowMeta<Row>::columns[i].name);
    return out;
  }();
  return keys;
}

template <RowType Row>
base::OrderedJson ToJson(const Row& row) {
  base::OrderedJson out = base::OrderedJson::object();
  const auto& cols = RowMeta<Row>::columns;
  const auto& keys = JsonKeys<Row>();
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if ((cols[i].flags & kNoJson) != 0) continue;
    out[keys[i]] = cols[i].to_json(row);
  }
  if constexpr (HasAttachments<Row>) {
    if (row.FeedbackAttachments) {
      base::OrderedJson list = base::OrderedJson::array();
      for (const auto& a : *row.FeedbackAttachments) list.push_back(ToJson(a));
      out["feedbackAttachments"] = std::move(list);
    } else {
      out["feedbackAttachments"] = nullptr;
    }
  }
  return out;
}

// Reads the keys that `j` has into the matching fields; other fields keep
// their values. A key of a kNoJson column is ignored.
template <RowType Row>
base::Status FromJson(const base::Json& j, Row& row) {
  if (!j.is_object()) return base::Fail("json: a row must be an object");
  const auto& cols = RowMeta<Row>::columns;
  const auto& keys = JsonKeys<Row>();
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if ((cols[i].flags & kNoJson) != 0) continue;
    auto it = j.find(keys[i]);
    if (it == j.end()) continue;
    if (auto s = cols[i].from_json(row, *it); !s) return base::Fail(base::Wrap(s.error(), keys[i]));
  }
  return base::Ok();
}

}  // namespace orvalis::db::models
