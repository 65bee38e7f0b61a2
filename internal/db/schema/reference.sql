-- Reference schema of the Orvalis store: every store is reconciled with these
-- statements at start-up. Changing a statement's text (beyond white space and
-- letter case) rebuilds that table, or re-creates that index, in every existing store.

CREATE TABLE "auth_keys" (
    "auth_key" TEXT
);

CREATE TABLE "ov_settings" (
    "server_url" TEXT,
    "smtp_host" TEXT,
    "smtp_port" INTEGER,
    "smtp_secure" TEXT,
    "smtp_from_name" TEXT,
    "smtp_from_email" TEXT,
    "smtp_login" TEXT,
    "smtp_password" TEXT,
    "http_enabled" BOOL CHECK ("http_enabled" IN (0, 1)),
    "http_port" INTEGER,
    "https_mode" TEXT,
    "https_port" INTEGER,
    "https_enabled" BOOL CHECK ("https_enabled" IN (0, 1)),
    "https_cert_pem" TEXT,
    "https_key_pem" TEXT,
    "sms_provider" TEXT,
    "sms_from_number" TEXT,
    "twilio_username" TEXT,
    "twilio_password" TEXT,
    "twilio_account_sid" TEXT,
    "twilio_api_key" TEXT,
    "twilio_api_secret" TEXT,
    "agent_enabled" BOOL CHECK ("agent_enabled" IN (0, 1)),
    "agent_port" INTEGER,
    "system_alert_emails" TEXT,
    "system_alert_phones" TEXT,
    "alert_on_agent_lost" BOOL CHECK ("alert_on_agent_lost" IN (0, 1)),
    "updater_enabled" BOOL CHECK ("updater_enabled" IN (0, 1)),
    "updater_mode" TEXT,
    "updater_window_start" TEXT,
    "updater_agent_enabled" BOOL CHECK ("updater_agent_enabled" IN (0, 1)),
    "updater_agent_mode" TEXT,
    "updater_agent_window_start" TEXT,
    "brand_logo_url" TEXT,
    "brand_name" TEXT,
    "id" INTEGER NOT NULL CONSTRAINT "ov_settings_pk" PRIMARY KEY
);

CREATE TABLE "ov_users" (
    "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    "email" TEXT NOT NULL,
    "name" TEXT NOT NULL,
    "phone" TEXT,
    "password" TEXT,
    "force_password_change" BOOL NOT NULL CHECK ("force_password_change" IN (0, 1)),
    "enabled" BOOL NOT NULL CHECK ("enabled" IN (0, 1)),
    "admin" BOOL NOT NULL CHECK ("admin" IN (0, 1)),
    "sv" INTEGER NOT NULL,
    "time_zone" TEXT,
    "time_format" TEXT
);

CREATE TABLE "notification_recipients" (
    "notification_id" INTEGER NOT NULL REFERENCES "notifications" ("id") ON DELETE CASCADE,
    "user_id" INTEGER NOT NULL REFERENCES "ov_users" ("id") ON DELETE CASCADE,
    "seen" BOOL NOT NULL CHECK ("seen" IN (0, 1)),
    "seen_at" TIMESTAMP,
    "removed_at" TIMESTAMP,
    "delivered_at" TIMESTAMP NOT NULL,
    PRIMARY KEY ("notification_id", "user_id")
);

CREATE TABLE "notifications" (
    "id" INTEGER PRIMARY KEY AUTOINCREMENT,
    "created_at" TIMESTAMP NOT NULL,
    "category" TEXT NOT NULL,
    "severity" TEXT NOT NULL,
    "subject" TEXT NOT NULL,
    "origin" TEXT,
    "data" JSONB
);

CREATE INDEX "idx_notification_recipients_user_seen" ON "notification_recipients" ("user_id" ASC, "seen" ASC, "delivered_at" ASC);

CREATE TABLE "user_activity" (
    "id" INTEGER PRIMARY KEY AUTOINCREMENT,
    "user_id" INTEGER NOT NULL REFERENCES "ov_users" ("id") ON DELETE CASCADE,
    "created_at" TIMESTAMP NOT NULL,
    "action" TEXT NOT NULL,
    "details" TEXT,
    "ip" TEXT,
    "user_agent" TEXT
);

CREATE INDEX "idx_user_activity_user_created" ON "user_activity" ("user_id" ASC, "created_at" DESC);

CREATE INDEX "idx_user_activity_created" ON "user_activity" ("created_at" DESC);

CREATE TABLE "db_connections" (
    "id" INTEGER PRIMARY KEY AUTOINCREMENT,
    "name" TEXT NOT NULL,
    "driver" TEXT NOT NULL CHECK ("driver" IN ('postgres','mysql','sqlite','mssql','oracle','snowflake')),
    "dsn" TEXT NOT NULL,
    "description" TEXT,
    "auto_check_enabled" INTEGER NOT NULL CHECK ("auto_check_enabled" IN (0, 1)),
    "auto_check_interval_seconds" INTEGER NOT NULL CHECK ("auto_check_interval_seconds" >= 0),
    "agent_uuid" TEXT REFERENCES "agents" ("uuid") ON DELETE SET NULL,
    "created_at" TIMESTAMP NOT NULL,
    "updated_at" TIMESTAMP NOT NULL,
    "last_status" TEXT,
    "last_error" TEXT,
    "last_checked_at" TIMESTAMP,
    "alert_emails" TEXT,
    "alert_phones" TEXT,
    "notify_on_failure" BOOL CHECK ("notify_on_failure" IN (0, 1)),
    "enabled" BOOL NOT NULL CHECK ("enabled" IN (0, 1)),
    CONSTRAINT "uq_db_connections_name" UNIQUE ("name")
);

CREATE INDEX "idx_db_connections_driver" ON "db_connections" ("driver" ASC);

CREATE INDEX "idx_db_connections_agent" ON "db_connections" ("agent_uuid" ASC);

CREATE TABLE "actions" (
    "id" INTEGER PRIMARY KEY AUTOINCREMENT,
    "name" TEXT NOT NULL,
    "dialect" TEXT NOT NULL CHECK ("dialect" IN ('postgres','mysql','generic','sqlite','tsql','')),
    "description" TEXT,
    "notes" TEXT,
    "action_type" TEXT NOT NULL CHECK ("action_type" IN ('database','shell','webtask')),
    "enabled" BOOL NOT NULL CHECK ("enabled" IN (0, 1)),
    "created_at" TIMESTAMP NOT NULL,
    "updated_at" TIMESTAMP NOT NULL,
    CONSTRAINT "uq_actions_name" UNIQUE ("name")
);

CREATE INDEX "idx_actions_type" ON "actions" ("action_type" ASC);

CREATE TABLE "action_steps" (
    "id" INTEGER PRIMARY KEY AUTOINCREMENT,
    "action_id" INTEGER NOT NULL REFERENCES "actions" ("id") ON DELETE CASCADE,
    "step_order" INTEGER NOT NULL CHECK ("step_order" >= 0),
    "name" TEXT NOT NULL,
    "sql_text" TEXT NOT NULL,
    "timeout_seconds" INTEGER,
    "expectation" JSONB,
    "output_capture" JSONB,
    "on_failure" TEXT
);

CREATE INDEX "idx_action_steps_action_order" ON "action_steps" ("action_id" ASC, "step_order" ASC);

CREATE TABLE "jobs" (
    "id" INTEGER PRIMARY KEY AUTOINCREMENT,
    "name" TEXT NOT NULL,
    "description" TEXT,
    "notes" TEXT,
    "connection_id" INTEGER REFERENCES "db_connections" ("id") ON DELETE RESTRICT,
    "action_id" INTEGER NOT NULL REFERENCES "actions" ("id") ON DELETE RESTRICT,
    "target_kind" TEXT NOT NULL CHECK ("target_kind" IN ('database','shell','webtask')),
    "shell_connection_id" INTEGER REFERENCES "shell_connections" ("id") ON DELETE RESTRICT,
    "webtask_connection_id" INTEGER REFERENCES "webtask_connections" ("id") ON DELETE RESTRICT,
    "schedule_json" JSONB NOT NULL,
    "enabled" BOOL NOT NULL CHECK ("enabled" IN (0, 1)),
    "alert_emails" TEXT,
    "alert_phones" TEXT,
    "notify_on_success" BOOL CHECK ("notify_on_success" IN (0, 1)),
    "notify_on_error" BOOL CHECK ("notify_on_error" IN (0, 1)),
    "notify_include_output" BOOL CHECK ("notify_include_output" IN (0, 1)),
    "created_at" TIMESTAMP NOT NULL,
    "updated_at" TIMESTAMP NOT NULL
);

CREATE INDEX "idx_jobs_conn" ON "jobs" ("connection_id" ASC);

CREATE INDEX "idx_jobs_action" ON "jobs" ("action_id" ASC);

CREATE INDEX "idx_jobs_target_kind" ON "jobs" ("target_kind" ASC);

CREATE INDEX "idx_jobs_shell_conn" ON "jobs" ("shell_connection_id" ASC);

CREATE TABLE "job_variables" (
    "id" INTEGER PRIMARY KEY AUTOINCREMENT,
    "job_id" INTEGER NOT NULL REFERENCES "jobs" ("id") ON DELETE CASCADE,
    "name" TEXT NOT NULL,
    "value" TEXT
);

CREATE UNIQUE INDEX "uq_job_variables_job_name" ON "job_variables" ("job_id" ASC, "name" ASC);

CREATE INDEX "idx_job_variables_job" ON "job_variables" ("job_id" ASC);

CREATE TABLE "job_runs" (
    "id" INTEGER PRIMARY KEY AUTOINCREMENT,
    "run_uid" TEXT NOT NULL,
    "job_id" INTEGER NOT NULL REFERENCES "jobs" ("id") ON DELETE CASCADE,
    "job_name" TEXT,
    "connection_id" INTEGER,
    "action_id" INTEGER,
    "connection_kind" TEXT CHECK ("connection_kind" IN ('database','shell','webtask') OR "connection_kind" IS NULL),
    "shell_connection_id" INTEGER,
    "webtask_connection_id" INTEGER,
    "queued_at" TIMESTAMP NOT NULL,
    "started_at" TIMESTAMP,
    "finished_at" TIMESTAMP,
    "status" TEXT NOT NULL CHECK ("status" IN ('queued','running','success','error','cancelled','canceled')),
    "triggered_by" INTEGER REFERENCES "ov_users" ("id") ON DELETE SET NULL,
    "trigger_source" TEXT,
    "message" TEXT,
    "rows_affected" INTEGER,
    "error_code" TEXT,
    "error_details" TEXT,
    "summary" JSONB,
    CONSTRAINT "uq_job_runs_run_uid" UNIQUE ("run_uid")
);

CREATE INDEX "idx_job_runs_job_time" ON "job_runs" ("job_id" ASC, "queued_at" DESC);

CREATE INDEX "idx_job_runs_status_time" ON "job_runs" ("status" ASC, "queued_at" DESC);

CREATE INDEX "idx_job_runs_started_time" ON "job_runs" ("started_at" DESC);

CREATE INDEX "idx_job_runs_shell_conn" ON "job_runs" ("shell_connection_id" ASC);

CREATE INDEX "idx_job_runs_webtask_conn" ON "job_runs" ("webtask_connection_id" ASC);

CREATE TABLE "job_run_steps" (
    "id" INTEGER PRIMARY KEY AUTOINCREMENT,
    "run_id" INTEGER NOT NULL REFERENCES "job_runs" ("id") ON DELETE CASCADE,
    "step_order" INTEGER NOT NULL CHECK ("step_order" >= 0),
    "step_name" TEXT NOT NULL,
    "started_at" TIMESTAMP,
    "finished_at" TIMESTAMP,
    "status" TEXT NOT NULL CHECK ("status" IN ('queued','running','success','error','skipped','warning','canceled')),
    "sql_text" TEXT,
    "timeout_seconds" INTEGER,
    "command_text" TEXT,
    "script_text" TEXT,
    "shell_path" TEXT,
    "working_dir" TEXT,
    "exit_code" INTEGER,
    "rows_count" INTEGER,
    "rows_affected" INTEGER,
    "expectation" JSONB,
    "expect_ok" BOOL CHECK ("expect_ok" IN (0, 1)),
    "expect_message" TEXT,
    "error_code" TEXT,
    "error_message" TEXT,
    "details" JSONB
);

CREATE INDEX "idx_job_run_steps_run_order" ON "job_run_steps" ("run_id" ASC, "step_order" ASC);

CREATE INDEX "idx_job_run_steps_run_status" ON "job_run_steps" ("run_id" ASC, "status" ASC);

CREATE TABLE "job_run_events" (
    "id" INTEGER PRIMARY KEY AUTOINCREMENT,
    "run_id" INTEGER NOT NULL REFERENCES "job_runs" ("id") ON DELETE CASCADE,
    "step_id" INTEGER REFERENCES "job_run_steps" ("id") ON DELETE SET NULL,
    "created_at" TIMESTAMP NOT NULL,
    "kind" TEXT NOT NULL,
    "message" TEXT,
    "data" JSONB
);

CREATE INDEX "idx_job_run_events_run_time" ON "job_run_events" ("run_id" ASC, "created_at" ASC);

CREATE INDEX "idx_job_run_events_step_time" ON "job_run_events" ("step_id" ASC, "created_at" ASC);

CREATE TABLE "agents" (
    "uuid" TEXT NOT NULL PRIMARY KEY,
    "name" TEXT NOT NULL,
    "status" TEXT NOT NULL CHECK ("status" IN ('active','disabled','unregistered')),
    "public_key" TEXT NOT NULL,
    "approved_by_user_id" INTEGER REFERENCES "ov_users" ("id") ON DELETE SET NULL,
    "approved_at" TIMESTAMP,
    "last_seen_ip" TEXT,
    "last_seen_at" TIMESTAMP,
    "version" TEXT,
    "os" TEXT,
    "arch" TEXT,
    "os_version" TEXT,
    "os_type" TEXT,
    "running_user" TEXT,
    "metadata_json" JSONB
);

CREATE INDEX "idx_agents_status" ON "agents" ("status" ASC);

CREATE INDEX "idx_agents_last_seen" ON "agents" ("last_seen_at" DESC);

CREATE TABLE "agent_registration_requests" (
    "request_id" TEXT NOT NULL PRIMARY KEY,
    "uuid" TEXT NOT NULL,
    "name" TEXT NOT NULL,
    "public_key" TEXT NOT NULL,
    "version" TEXT,
    "os" TEXT,
    "arch" TEXT,
    "os_version" TEXT,
    "os_type" TEXT,
    "running_user" TEXT,
    "ip" TEXT,
    "metadata_json" JSONB,
    "status" TEXT NOT NULL CHECK ("status" IN ('pending','approved','denied','expired','consumed')),
    "created_at" TIMESTAMP NOT NULL,
    "expires_at" TIMESTAMP NOT NULL,
    "approved_by_user_id" INTEGER REFERENCES "ov_users" ("id") ON DELETE SET NULL,
    "approved_at" TIMESTAMP,
    "consumed_at" TIMESTAMP
);

CREATE INDEX "idx_agent_reg_requests_status_created" ON "agent_registration_requests" ("status" ASC, "created_at" DESC);

CREATE INDEX "idx_agent_reg_requests_uuid_status" ON "agent_registration_requests" ("uuid" ASC, "status" ASC);

CREATE TABLE "shell_connections" (
    "id" INTEGER PRIMARY KEY AUTOINCREMENT,
    "name" TEXT NOT NULL,
    "description" TEXT,
    "agent_uuid" TEXT REFERENCES "agents" ("uuid") ON DELETE SET NULL,
    "mode" TEXT NOT NULL CHECK ("mode" IN ('localhost','ssh')),
    "run_as_user" TEXT,
    "sudo" BOOL CHECK ("sudo" IN (0, 1)),
    "host" TEXT,
    "port" INTEGER CHECK ("port" > 0),
    "ssh_username" TEXT,
    "auth_method" TEXT CHECK ("auth_method" IN ('password','key')),
    "ssh_password" TEXT,
    "ssh_private_key" TEXT,
    "ssh_key_pass" TEXT,
    "sudo_password" TEXT,
    "auto_check_enabled" INTEGER NOT NULL CHECK ("auto_check_enabled" IN (0, 1)),
    "auto_check_interval_seconds" INTEGER NOT NULL CHECK ("auto_check_interval_seconds" >= 0),
    "created_at" TIMESTAMP NOT NULL,
    "updated_at" TIMESTAMP NOT NULL,
    "last_status" TEXT,
    "last_error" TEXT,
    "last_checked_at" TIMESTAMP,
    "alert_emails" TEXT,
    "alert_phones" TEXT,
    "notify_on_failure" BOOL CHECK ("notify_on_failure" IN (0, 1)),
    "enabled" BOOL NOT NULL CHECK ("enabled" IN (0, 1)),
    CONSTRAINT "uq_shell_connections_name" UNIQUE ("name")
);

CREATE INDEX "idx_shell_connections_agent" ON "shell_connections" ("agent_uuid" ASC);

CREATE INDEX "idx_shell_connections_mode" ON "shell_connections" ("mode" ASC);

CREATE TABLE "webtask_connections" (
    "id" INTEGER PRIMARY KEY AUTOINCREMENT,
    "name" TEXT NOT NULL,
    "description" TEXT,
    "base_url" TEXT,
    "auth_type" TEXT NOT NULL CHECK ("auth_type" IN ('none','basic','bearer','header')),
    "auth_config" JSONB,
    "agent_uuid" TEXT REFERENCES "agents" ("uuid") ON DELETE SET NULL,
    "auto_check_enabled" INTEGER NOT NULL CHECK ("auto_check_enabled" IN (0, 1)),
    "auto_check_interval_seconds" INTEGER NOT NULL CHECK ("auto_check_interval_seconds" >= 0),
    "created_at" TIMESTAMP NOT NULL,
    "updated_at" TIMESTAMP NOT NULL,
    "last_status" TEXT,
    "last_error" TEXT,
    "last_checked_at" TIMESTAMP,
    "alert_emails" TEXT,
    "alert_phones" TEXT,
    "notify_on_failure" BOOL CHECK ("notify_on_failure" IN (0, 1)),
    "enabled" BOOL NOT NULL CHECK ("enabled" IN (0, 1)),
    CONSTRAINT "uq_webtask_connections_name" UNIQUE ("name")
);

CREATE INDEX "idx_webtask_connections_agent" ON "webtask_connections" ("agent_uuid" ASC);

CREATE TABLE "shell_action_steps" (
    "id" INTEGER PRIMARY KEY AUTOINCREMENT,
    "action_id" INTEGER NOT NULL REFERENCES "actions" ("id") ON DELETE CASCADE,
    "step_order" INTEGER NOT NULL CHECK ("step_order" >= 0),
    "name" TEXT NOT NULL,
    "run_mode" TEXT NOT NULL CHECK ("run_mode" IN ('command','script')),
    "command" TEXT,
    "script_text" TEXT,
    "shell_path" TEXT NOT NULL,
    "working_dir" TEXT,
    "timeout_seconds" INTEGER,
    "env_json" JSONB,
    "output_capture_max_bytes" INTEGER NOT NULL CHECK ("output_capture_max_bytes" > 0 AND "output_capture_max_bytes" <= 1048576),
    "output_truncation" TEXT NOT NULL CHECK ("output_truncation" IN ('head','tail')),
    "expectation" JSONB,
    "output_capture" JSONB,
    "on_failure" TEXT,
    CHECK (("run_mode" = 'command' AND "command" IS NOT NULL AND "script_text" IS NULL) OR ("run_mode" = 'script' AND "script_text" IS NOT NULL))
);

CREATE UNIQUE INDEX "uq_shell_action_steps_action_order" ON "shell_action_steps" ("action_id" ASC, "step_order" ASC);

CREATE TABLE "webtask_action_steps" (
    "id" INTEGER PRIMARY KEY AUTOINCREMENT,
    "action_id" INTEGER NOT NULL REFERENCES "actions" ("id") ON DELETE CASCADE,
    "step_order" INTEGER NOT NULL CHECK ("step_order" >= 0),
    "name" TEXT NOT NULL,
    "method" TEXT NOT NULL CHECK ("method" IN ('GET','POST','PUT','DELETE','PATCH')),
    "url" TEXT NOT NULL,
    "headers" JSONB,
    "body" TEXT,
    "timeout_seconds" INTEGER,
    "expectation" JSONB,
    "response_capture" JSONB,
    "on_failure" TEXT
);

CREATE UNIQUE INDEX "uq_webtask_action_steps_action_order" ON "webtask_action_steps" ("action_id" ASC, "step_order" ASC);

CREATE TABLE "job_run_shell_io" (
    "id" INTEGER PRIMARY KEY AUTOINCREMENT,
    "step_id" INTEGER NOT NULL REFERENCES "job_run_steps" ("id") ON DELETE CASCADE,
    "stdout_text" TEXT,
    "stderr_text" TEXT,
    "stdout_truncated" BOOL NOT NULL CHECK ("stdout_truncated" IN (0, 1)),
    "stderr_truncated" BOOL NOT NULL CHECK ("stderr_truncated" IN (0, 1)),
    "stdout_bytes" INTEGER,
    "stderr_bytes" INTEGER,
    "stdout_total_bytes" INTEGER,
    "stderr_total_bytes" INTEGER,
    CONSTRAINT "uq_job_run_shell_io_step" UNIQUE ("step_id")
);

CREATE INDEX "idx_job_run_shell_io_step" ON "job_run_shell_io" ("step_id" ASC);

CREATE TABLE "job_run_webtask_io" (
    "id" INTEGER PRIMARY KEY AUTOINCREMENT,
    "step_id" INTEGER NOT NULL REFERENCES "job_run_steps" ("id") ON DELETE CASCADE,
    "request_url" TEXT,
    "request_method" TEXT,
    "request_headers" JSONB,
    "request_body" TEXT,
    "response_status" INTEGER,
    "response_headers" JSONB,
    "response_body" TEXT,
    "latency_ms" INTEGER,
    CONSTRAINT "uq_job_run_webtask_io_step" UNIQUE ("step_id")
);

CREATE INDEX "idx_job_run_webtask_io_step" ON "job_run_webtask_io" ("step_id" ASC);

CREATE INDEX "idx_actions_type_name" ON "actions" ("action_type" ASC, "name" ASC);

CREATE INDEX "idx_shell_action_steps_action" ON "shell_action_steps" ("action_id" ASC);

CREATE TABLE "webhooks" (
    "id" INTEGER PRIMARY KEY AUTOINCREMENT,
    "name" TEXT NOT NULL,
    "url" TEXT NOT NULL,
    "secret" TEXT,
    "events" TEXT NOT NULL,
    "enabled" BOOL NOT NULL CHECK ("enabled" IN (0, 1)),
    "created_at" TIMESTAMP NOT NULL,
    "updated_at" TIMESTAMP NOT NULL
);

CREATE TABLE "bug_reports" (
    "id" INTEGER PRIMARY KEY AUTOINCREMENT,
    "summary" TEXT NOT NULL,
    "description" TEXT NOT NULL,
    "user_id" INTEGER NOT NULL REFERENCES "ov_users" ("id") ON DELETE CASCADE,
    "created_at" TIMESTAMP NOT NULL,
    "status" TEXT NOT NULL CHECK ("status" IN ('open', 'closed', 'in-progress'))
);

CREATE TABLE "feature_requests" (
    "id" INTEGER PRIMARY KEY AUTOINCREMENT,
    "summary" TEXT NOT NULL,
    "description" TEXT NOT NULL,
    "user_id" INTEGER NOT NULL REFERENCES "ov_users" ("id") ON DELETE CASCADE,
    "created_at" TIMESTAMP NOT NULL,
    "status" TEXT NOT NULL CHECK ("status" IN ('open', 'closed', 'in-progress'))
);

CREATE TABLE "feedback_attachments" (
    "id" INTEGER PRIMARY KEY AUTOINCREMENT,
    "bug_report_id" INTEGER REFERENCES "bug_reports" ("id") ON DELETE CASCADE,
    "feature_request_id" INTEGER REFERENCES "feature_requests" ("id") ON DELETE CASCADE,
    "file_name" TEXT NOT NULL,
    "file_path" TEXT NOT NULL,
    "content_type" TEXT NOT NULL,
    "file_size" INTEGER NOT NULL,
    "created_at" TIMESTAMP NOT NULL
);
