/*
 * Holds a compile-time list of type and name pairs, read by position. The schema test compares
 * entry i with row i of sqlite_master, so moving an entry without moving its statement makes the
 * two disagree. The list is constant and needs no set-up at run time, so threads can read it
 * without a lock.
 */
#pragma once
// The reference catalogue every store is reconciled with: its 61 items in
// creation order (each table before its indexes). The build checks the
// reference database against this list, so a statement added, dropped or
// moved in reference.sql fails the build instead of silently changing the
// order in which reconciliation creates things.

#include <array>
#include <string_view>

namespace orvalis::db::schema {

// Both views point at string literals, which live as long as the program, so an item owns nothing
// and can be copied freely.
struct CatalogueItem {
  // Spelt as in sqlite_master.type; the schema test counts whatever is not "table" as an index.
  std::string_view type;
  std::string_view name;
};

// The size is part of the type: a 62nd entry does not compile, while a removed one leaves an empty
// item at the end unless 61 is lowered too. The schema test also states the split, 26 tables and
// 35 indexes, so its figures change with the list. Other tables may stand between a table and its
// index, as notifications does before the first index.
inline constexpr std::array<CatalogueItem, 61> kReferenceCatalogue{{
    {"table", "auth_keys"},
    {"table", "ov_settings"},
    {"table", "ov_users"},
    {"table", "notification_recipients"},
    {"table", "notifications"},
    {"index", "idx_notification_recipients_user_seen"},
    {"table", "user_activity"},
    {"index", "idx_user_activity_user_created"},
    {"index", "idx_user_activity_created"},
    {"table", "db_connections"},
    {"index", "idx_db_connections_driver"},
    {"index", "idx_db_connections_agent"},
    {"table", "actions"},
    {"index", "idx_actions_type"},
    {"table", "action_steps"},
    {"index", "idx_action_steps_action_order"},
    {"table", "jobs"},
    {"index", "idx_jobs_conn"},
    {"index", "idx_jobs_action"},
    {"index", "idx_jobs_target_kind"},
    {"index", "idx_jobs_shell_conn"},
    {"table", "job_variables"},
    {"index", "uq_job_variables_job_name"},
    {"index", "idx_job_variables_job"},
    {"table", "job_runs"},
    {"index", "idx_job_runs_job_time"},
    {"index", "idx_job_runs_status_time"},
    {"index", "idx_job_runs_started_time"},
    {"index", "idx_job_runs_shell_conn"},
    {"index", "idx_job_runs_webtask_conn"},
    {"table", "job_run_steps"},
    {"index", "idx_job_run_steps_run_order"},
    {"index", "idx_job_run_steps_run_status"},
    {"table", "job_run_events"},
    {"index", "idx_job_run_events_run_time"},
    {"index", "idx_job_run_events_step_time"},
    {"table", "agents"},
    {"index", "idx_agents_status"},
    {"index", "idx_agents_last_seen"},
    {"table", "agent_registration_requests"},
    {"index", "idx_agent_reg_requests_status_created"},
    {"index", "idx_agent_reg_requests_uuid_status"},
    {"table", "shell_connections"},
    {"index", "idx_shell_connections_agent"},
    {"index", "idx_shell_connections_mode"},
    {"table", "webtask_connections"},
    {"index", "idx_webtask_connections_agent"},
    {"table", "shell_action_steps"},
    {"index", "uq_shell_action_steps_action_order"},
    {"table", "webtask_action_steps"},
    {"index", "uq_webtask_action_steps_action_order"},
    {"table", "job_run_shell_io"},
    {"index", "idx_job_run_shell_io_step"},
    {"table", "job_run_webtask_io"},
    {"index", "idx_job_run_webtask_io_step"},
    {"index", "idx_actions_type_name"},
    {"index", "idx_shell_action_steps_action"},
    {"table", "webhooks"},
    {"table", "bug_reports"},
    {"table", "feature_requests"},
    {"table", "feedback_attachments"},
}};

}  // namespace orvalis::db::schema
