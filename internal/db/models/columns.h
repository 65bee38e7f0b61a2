#pragma once
// The column lists of the 26 store tables: the one place that says, per
// table, which fields its row type has (kind, field name), which column each
// maps to, the column's declared SQL type and its key and NOT NULL marks, in
// the table's column order. Row types, their descriptors, their JSON form
// and the query objects are all expanded from these lists; a test holds them
// against the reference database.
//
// C(kind, Field, column, SQL type, flags). A kind starting with "Opt" is an
// optional field (absent = NULL). kNoJson keeps a column out of the row's
// JSON form (a password hash, the session version).

// AuthKey: table "auth_keys".
#define ORVALIS_COLUMNS_AUTH_KEYS(C) \
  C(OptText, AuthKey, auth_key, TEXT, 0)

// OvSetting: table "ov_settings".
#define ORVALIS_COLUMNS_OV_SETTINGS(C) \
  C(OptText, ServerURL,               server_url,                 TEXT,    0) \
  C(OptText, SMTPHost,                smtp_host,                  TEXT,    0) \
  C(OptInt,  SMTPPort,                smtp_port,                  INTEGER, 0) \
  C(OptText, SMTPSecure,              smtp_secure,                TEXT,    0) \
  C(OptText, SMTPFromName,            smtp_from_name,             TEXT,    0) \
  C(OptText, SMTPFromEmail,           smtp_from_email,            TEXT,    0) \
  C(OptText, SMTPLogin,               smtp_login,                 TEXT,    0) \
  C(OptText, SMTPPassword,            smtp_password,              TEXT,    0) \
  C(OptBool, HTTPEnabled,             http_enabled,               BOOL,    0) \
  C(OptInt,  HTTPPort,                http_port,                  INTEGER, 0) \
  C(OptText, HTTPSMode,               https_mode,                 TEXT,    0) \
  C(OptInt,  HTTPSPort,               https_port,                 INTEGER, 0) \
  C(OptBool, HTTPSEnabled,            https_enabled,              BOOL,    0) \
  C(OptText, HTTPSCertPem,            https_cert_pem,             TEXT,    0) \
  C(OptText, HTTPSKeyPem,             https_key_pem,              TEXT,    0) \
  C(OptText, SmsProvider,             sms_provider,               TEXT,    0) \
  C(OptText, SmsFromNumber,           sms_from_number,            TEXT,    0) \
  C(OptText, TwilioUsername,          twilio_username,            TEXT,    0) \
  C(OptText, TwilioPassword,          twilio_password,            TEXT,    0) \
  C(OptText, TwilioAccountSid,        twilio_account_sid,         TEXT,    0) \
  C(OptText, TwilioAPIKey,            twilio_api_key,             TEXT,    0) \
  C(OptText, TwilioAPISecret,         twilio_api_secret,          TEXT,    0) \
  C(OptBool, AgentEnabled,            agent_enabled,              BOOL,    0) \
  C(OptInt,  AgentPort,               agent_port,                 INTEGER, 0) \
  C(OptText, SystemAlertEmails,       system_alert_emails,        TEXT,    0) \
  C(OptText, SystemAlertPhones,       system_alert_phones,        TEXT,    0) \
  C(OptBool, AlertOnAgentLost,        alert_on_agent_lost,        BOOL,    0) \
  C(OptBool, UpdaterEnabled,          updater_enabled,            BOOL,    0) \
  C(OptText, UpdaterMode,             updater_mode,               TEXT,    0) \
  C(OptText, UpdaterWindowStart,      updater_window_start,       TEXT,    0) \
  C(OptBool, UpdaterAgentEnabled,     updater_agent_enabled,      BOOL,    0) \
  C(OptText, UpdaterAgentMode,        updater_agent_mode,         TEXT,    0) \
  C(OptText, UpdaterAgentWindowStart, updater_agent_window_start, TEXT,    0) \
  C(OptText, BrandLogoURL,            brand_logo_url,             TEXT,    0) \
  C(OptText, BrandName,               brand_name,                 TEXT,    0) \
  C(OptInt,  ID,                      id,                         INTEGER, kPrimaryKey|kNotNull)

// OvUser: table "ov_users".
#define ORVALIS_COLUMNS_OV_USERS(C) \
  C(Int,     ID,                  id,                    INTEGER, kPrimaryKey|kNotNull) \
  C(Text,    Email,               email,                 TEXT,    kNotNull) \
  C(Text,    Name,                name,                  TEXT,    kNotNull) \
  C(OptText, Phone,               phone,                 TEXT,    0) \
  C(OptText, Password,            password,              TEXT,    kNoJson) \
  C(Bool,    ForcePasswordChange, force_password_change, BOOL,    kNotNull) \
  C(Bool,    Enabled,             enabled,               BOOL,    kNotNull) \
  C(Bool,    Admin,               admin,                 BOOL,    kNotNull) \
  C(Int32,   Sv,                  sv,                    INTEGER, kNotNull|kNoJson) \
  C(OptText, TimeZone,            time_zone,             TEXT,    0) \
  C(OptText, TimeFormat,          time_format,           TEXT,    0)

// NotificationRecipient: table "notification_recipients".
#define ORVALIS_COLUMNS_NOTIFICATION_RECIPIENTS(C) \
  C(Int,     NotificationID, notification_id, INTEGER,   kPrimaryKey|kNotNull) \
  C(Int,     UserID,         user_id,         INTEGER,   kPrimaryKey|kNotNull) \
  C(Bool,    Seen,           seen,            BOOL,      kNotNull) \
  C(OptTime, SeenAt,         seen_at,         TIMESTAMP, 0) \
  C(OptTime, RemovedAt,      removed_at,      TIMESTAMP, 0) \
  C(Time,    DeliveredAt,    delivered_at,    TIMESTAMP, kNotNull)

// Notification: table "notifications".
#define ORVALIS_COLUMNS_NOTIFICATIONS(C) \
  C(OptInt,  ID,        id,         INTEGER,   kPrimaryKey) \
  C(Time,    CreatedAt, created_at, TIMESTAMP, kNotNull) \
  C(Text,    Category,  category,   TEXT,      kNotNull) \
  C(Text,    Severity,  severity,   TEXT,      kNotNull) \
  C(Text,    Subject,   subject,    TEXT,      kNotNull) \
  C(OptText, Origin,    origin,     TEXT,      0) \
  C(OptJson, Data,      data,       JSONB,     0)

// UserActivity: table "user_activity".
#define ORVALIS_COLUMNS_USER_ACTIVITY(C) \
  C(OptInt,  ID,        id,         INTEGER,   kPrimaryKey) \
  C(Int,     UserID,    user_id,    INTEGER,   kNotNull) \
  C(Time,    CreatedAt, created_at, TIMESTAMP, kNotNull) \
  C(Text,    Action,    action,     TEXT,      kNotNull) \
  C(OptText, Details,   details,    TEXT,      0) \
  C(OptText, IP,        ip,         TEXT,      0) \
  C(OptText, UserAgent, user_agent, TEXT,      0)

// DbConnection: table "db_connections".
#define ORVALIS_COLUMNS_DB_CONNECTIONS(C) \
  C(OptInt,  ID,                       id,                          INTEGER,   kPrimaryKey) \
  C(Text,    Name,                     name,                        TEXT,      kNotNull) \
  C(Text,    Driver,                   driver,                      TEXT,      kNotNull) \
  C(OptText, Dsn,                      dsn,                         TEXT,      kNotNull) \
  C(OptText, Description,              description,                 TEXT,      0) \
  C(OptInt,  AutoCheckEnabled,         auto_check_enabled,          INTEGER,   kNotNull) \
  C(OptInt,  AutoCheckIntervalSeconds, auto_check_interval_seconds, INTEGER,   kNotNull) \
  C(OptText, AgentUUID,                agent_uuid,                  TEXT,      0) \
  C(OptTime, CreatedAt,                created_at,                  TIMESTAMP, kNotNull) \
  C(OptTime, UpdatedAt,                updated_at,                  TIMESTAMP, kNotNull) \
  C(OptText, LastStatus,               last_status,                 TEXT,      0) \
  C(OptText, LastError,                last_error,                  TEXT,      0) \
  C(OptTime, LastCheckedAt,            last_checked_at,             TIMESTAMP, 0) \
  C(OptText, AlertEmails,              alert_emails,                TEXT,      0) \
  C(OptText, AlertPhones,              alert_phones,                TEXT,      0) \
  C(OptBool, NotifyOnFailure,          notify_on_failure,           BOOL,      0) \
  C(OptBool, Enabled,                  enabled,                     BOOL,      kNotNull)

// Action: table "actions".
#define ORVALIS_COLUMNS_ACTIONS(C) \
  C(OptInt,  ID,          id,          INTEGER,   kPrimaryKey) \
  C(Text,    Name,        name,        TEXT,      kNotNull) \
  C(Text,    Dialect,     dialect,     TEXT,      kNotNull) \
  C(OptText, Description, description, TEXT,      0) \
  C(OptText, Notes,       notes,       TEXT,      0) \
  C(Text,    ActionType,  action_type, TEXT,      kNotNull) \
  C(Bool,    Enabled,     enabled,     BOOL,      kNotNull) \
  C(Time,    CreatedAt,   created_at,  TIMESTAMP, kNotNull) \
  C(Time,    UpdatedAt,   updated_at,  TIMESTAMP, kNotNull)

// ActionStep: table "action_steps".
#define ORVALIS_COLUMNS_ACTION_STEPS(C) \
  C(OptInt,  ID,             id,              INTEGER, kPrimaryKey) \
  C(Int,     ActionID,       action_id,       INTEGER, kNotNull) \
  C(Int,     StepOrder,      step_order,      INTEGER, kNotNull) \
  C(Text,    Name,           name,            TEXT,    kNotNull) \
  C(Text,    SqlText,        sql_text,        TEXT,    kNotNull) \
  C(OptInt,  TimeoutSeconds, timeout_seconds, INTEGER, 0) \
  C(OptJson, Expectation,    expectation,     JSONB,   0) \
  C(OptJson, OutputCapture,  output_capture,  JSONB,   0) \
  C(OptText, OnFailure,      on_failure,      TEXT,    0)

// Job: table "jobs".
#define ORVALIS_COLUMNS_JOBS(C) \
  C(OptInt,  ID,                  id,                    INTEGER,   kPrimaryKey) \
  C(Text,    Name,                name,                  TEXT,      kNotNull) \
  C(OptText, Description,         description,           TEXT,      0) \
  C(OptText, Notes,               notes,                 TEXT,      0) \
  C(OptInt,  ConnectionID,        connection_id,         INTEGER,   0) \
  C(Int,     ActionID,            action_id,             INTEGER,   kNotNull) \
  C(Text,    TargetKind,          target_kind,           TEXT,      kNotNull) \
  C(OptInt,  ShellConnectionID,   shell_connection_id,   INTEGER,   0) \
  C(OptInt,  WebtaskConnectionID, webtask_connection_id, INTEGER,   0) \
  C(Json,    ScheduleJSON,        schedule_json,         JSONB,     kNotNull) \
  C(OptBool, Enabled,             enabled,               BOOL,      kNotNull) \
  C(OptText, AlertEmails,         alert_emails,          TEXT,      0) \
  C(OptText, AlertPhones,         alert_phones,          TEXT,      0) \
  C(OptBool, NotifyOnSuccess,     notify_on_success,     BOOL,      0) \
  C(OptBool, NotifyOnError,       notify_on_error,       BOOL,      0) \
  C(OptBool, NotifyIncludeOutput, notify_include_output, BOOL,      0) \
  C(Time,    CreatedAt,           created_at,            TIMESTAMP, kNotNull) \
  C(Time,    UpdatedAt,           updated_at,            TIMESTAMP, kNotNull)

// JobVariable: table "job_variables".
#define ORVALIS_COLUMNS_JOB_VARIABLES(C) \
  C(OptInt,  ID,    id,     INTEGER, kPrimaryKey) \
  C(Int,     JobID, job_id, INTEGER, kNotNull) \
  C(Text,    Name,  name,   TEXT,    kNotNull) \
  C(OptText, Value, value,  TEXT,    0)

// JobRun: table "job_runs".
#define ORVALIS_COLUMNS_JOB_RUNS(C) \
  C(OptInt,  ID,                  id,                    INTEGER,   kPrimaryKey) \
  C(OptText, RunUID,              run_uid,               TEXT,      kNotNull) \
  C(OptInt,  JobID,               job_id,                INTEGER,   kNotNull) \
  C(OptText, JobName,             job_name,              TEXT,      0) \
  C(OptInt,  ConnectionID,        connection_id,         INTEGER,   0) \
  C(OptInt,  ActionID,            action_id,             INTEGER,   0) \
  C(OptText, ConnectionKind,      connection_kind,       TEXT,      0) \
  C(OptInt,  ShellConnectionID,   shell_connection_id,   INTEGER,   0) \
  C(OptInt,  WebtaskConnectionID, webtask_connection_id, INTEGER,   0) \
  C(OptTime, QueuedAt,            queued_at,             TIMESTAMP, kNotNull) \
  C(OptTime, StartedAt,           started_at,            TIMESTAMP, 0) \
  C(OptTime, FinishedAt,          finished_at,           TIMESTAMP, 0) \
  C(OptText, Status,              status,                TEXT,      kNotNull) \
  C(OptInt,  TriggeredBy,         triggered_by,          INTEGER,   0) \
  C(OptText, TriggerSource,       trigger_source,        TEXT,      0) \
  C(OptText, Message,             message,               TEXT,      0) \
  C(OptInt,  RowsAffected,        rows_affected,         INTEGER,   0) \
  C(OptText, ErrorCode,           error_code,            TEXT,      0) \
  C(OptText, ErrorDetails,        error_details,         TEXT,      0) \
  C(OptJson, Summary,             summary,               JSONB,     0)

// JobRunStep: table "job_run_steps".
#define ORVALIS_COLUMNS_JOB_RUN_STEPS(C) \
  C(OptInt,  ID,             id,              INTEGER,   kPrimaryKey) \
  C(Int,     RunID,          run_id,          INTEGER,   kNotNull) \
  C(OptInt,  StepOrder,      step_order,      INTEGER,   kNotNull) \
  C(OptText, StepName,       step_name,       TEXT,      kNotNull) \
  C(OptTime, StartedAt,      started_at,      TIMESTAMP, 0) \
  C(OptTime, FinishedAt,     finished_at,     TIMESTAMP, 0) \
  C(Text,    Status,         status,          TEXT,      kNotNull) \
  C(OptText, SqlText,        sql_text,        TEXT,      0) \
  C(OptInt,  TimeoutSeconds, timeout_seconds, INTEGER,   0) \
  C(OptText, CommandText,    command_text,    TEXT,      0) \
  C(OptText, ScriptText,     script_text,     TEXT,      0) \
  C(OptText, ShellPath,      shell_path,      TEXT,      0) \
  C(OptText, WorkingDir,     working_dir,     TEXT,      0) \
  C(OptInt,  ExitCode,       exit_code,       INTEGER,   0) \
  C(OptInt,  RowsCount,      rows_count,      INTEGER,   0) \
  C(OptInt,  RowsAffected,   rows_affected,   INTEGER,   0) \
  C(OptJson, Expectation,    expectation,     JSONB,     0) \
  C(OptBool, ExpectOk,       expect_ok,       BOOL,      0) \
  C(OptText, ExpectMessage,  expect_message,  TEXT,      0) \
  C(OptText, ErrorCode,      error_code,      TEXT,      0) \
  C(OptText, ErrorMessage,   error_message,   TEXT,      0) \
  C(OptJson, Details,        details,         JSONB,     0)

// JobRunEvent: table "job_run_events".
#define ORVALIS_COLUMNS_JOB_RUN_EVENTS(C) \
  C(OptInt,  ID,        id,         INTEGER,   kPrimaryKey) \
  C(Int,     RunID,     run_id,     INTEGER,   kNotNull) \
  C(OptInt,  StepID,    step_id,    INTEGER,   0) \
  C(OptTime, CreatedAt, created_at, TIMESTAMP, kNotNull) \
  C(OptText, Kind,      kind,       TEXT,      kNotNull) \
  C(OptText, Message,   message,    TEXT,      0) \
  C(OptJson, Data,      data,       JSONB,     0)

// Agent: table "agents".
#define ORVALIS_COLUMNS_AGENTS(C) \
  C(Text,    UUID,             uuid,                TEXT,      kPrimaryKey|kNotNull) \
  C(Text,    Name,             name,                TEXT,      kNotNull) \
  C(Text,    Status,           status,              TEXT,      kNotNull) \
  C(OptText, PublicKey,        public_key,          TEXT,      kNotNull) \
  C(OptInt,  ApprovedByUserID, approved_by_user_id, INTEGER,   0) \
  C(OptTime, ApprovedAt,       approved_at,         TIMESTAMP, 0) \
  C(OptText, LastSeenIP,       last_seen_ip,        TEXT,      0) \
  C(OptTime, LastSeenAt,       last_seen_at,        TIMESTAMP, 0) \
  C(OptText, Version,          version,             TEXT,      0) \
  C(OptText, Os,               os,                  TEXT,      0) \
  C(OptText, Arch,             arch,                TEXT,      0) \
  C(OptText, OsVersion,        os_version,          TEXT,      0) \
  C(OptText, OsType,           os_type,             TEXT,      0) \
  C(OptText, RunningUser,      running_user,        TEXT,      0) \
  C(OptJson, MetadataJSON,     metadata_json,       JSONB,     0)

// AgentRegistrationRequest: table "agent_registration_requests".
#define ORVALIS_COLUMNS_AGENT_REGISTRATION_REQUESTS(C) \
  C(Text,    RequestID,        request_id,          TEXT,      kPrimaryKey|kNotNull) \
  C(Text,    UUID,             uuid,                TEXT,      kNotNull) \
  C(Text,    Name,             name,                TEXT,      kNotNull) \
  C(Text,    PublicKey,        public_key,          TEXT,      kNotNull) \
  C(OptText, Version,          version,             TEXT,      0) \
  C(OptText, Os,               os,                  TEXT,      0) \
  C(OptText, Arch,             arch,                TEXT,      0) \
  C(OptText, OsVersion,        os_version,          TEXT,      0) \
  C(OptText, OsType,           os_type,             TEXT,      0) \
  C(OptText, RunningUser,      running_user,        TEXT,      0) \
  C(OptText, IP,               ip,                  TEXT,      0) \
  C(OptJson, MetadataJSON,     metadata_json,       JSONB,     0) \
  C(Text,    Status,           status,              TEXT,      kNotNull) \
  C(OptTime, CreatedAt,        created_at,          TIMESTAMP, kNotNull) \
  C(Time,    ExpiresAt,        expires_at,          TIMESTAMP, kNotNull) \
  C(OptInt,  ApprovedByUserID, approved_by_user_id, INTEGER,   0) \
  C(OptTime, ApprovedAt,       approved_at,         TIMESTAMP, 0) \
  C(OptTime, ConsumedAt,       consumed_at,         TIMESTAMP, 0)

// ShellConnection: table "shell_connections".
#define ORVALIS_COLUMNS_SHELL_CONNECTIONS(C) \
  C(OptInt,  ID,                       id,                          INTEGER,   kPrimaryKey) \
  C(Text,    Name,                     name,                        TEXT,      kNotNull) \
  C(OptText, Description,              description,                 TEXT,      0) \
  C(OptText, AgentUUID,                agent_uuid,                  TEXT,      0) \
  C(Text,    Mode,                     mode,                        TEXT,      kNotNull) \
  C(OptText, RunAsUser,                run_as_user,                 TEXT,      0) \
  C(OptBool, Sudo,                     sudo,                        BOOL,      0) \
  C(OptText, Host,                     host,                        TEXT,      0) \
  C(OptInt,  Port,                     port,                        INTEGER,   0) \
  C(OptText, SSHUsername,              ssh_username,                TEXT,      0) \
  C(OptText, AuthMethod,               auth_method,                 TEXT,      0) \
  C(OptText, SSHPassword,              ssh_password,                TEXT,      0) \
  C(OptText, SSHPrivateKey,            ssh_private_key,             TEXT,      0) \
  C(OptText, SSHKeyPass,               ssh_key_pass,                TEXT,      0) \
  C(OptText, SudoPassword,             sudo_password,               TEXT,      0) \
  C(OptInt,  AutoCheckEnabled,         auto_check_enabled,          INTEGER,   kNotNull) \
  C(Int,     AutoCheckIntervalSeconds, auto_check_interval_seconds, INTEGER,   kNotNull) \
  C(Time,    CreatedAt,                created_at,                  TIMESTAMP, kNotNull) \
  C(Time,    UpdatedAt,                updated_at,                  TIMESTAMP, kNotNull) \
  C(OptText, LastStatus,               last_status,                 TEXT,      0) \
  C(OptText, LastError,                last_error,                  TEXT,      0) \
  C(OptTime, LastCheckedAt,            last_checked_at,             TIMESTAMP, 0) \
  C(OptText, AlertEmails,              alert_emails,                TEXT,      0) \
  C(OptText, AlertPhones,              alert_phones,                TEXT,      0) \
  C(OptBool, NotifyOnFailure,          notify_on_failure,           BOOL,      0) \
  C(Bool,    Enabled,                  enabled,                     BOOL,      kNotNull)

// WebtaskConnection: table "webtask_connections".
#define ORVALIS_COLUMNS_WEBTASK_CONNECTIONS(C) \
  C(OptInt,  ID,                       id,                          INTEGER,   kPrimaryKey) \
  C(Text,    Name,                     name,                        TEXT,      kNotNull) \
  C(OptText, Description,              description,                 TEXT,      0) \
  C(OptText, BaseURL,                  base_url,                    TEXT,      0) \
  C(Text,    AuthType,                 auth_type,                   TEXT,      kNotNull) \
  C(OptJson, AuthConfig,               auth_config,                 JSONB,     0) \
  C(OptText, AgentUUID,                agent_uuid,                  TEXT,      0) \
  C(OptInt,  AutoCheckEnabled,         auto_check_enabled,          INTEGER,   kNotNull) \
  C(OptInt,  AutoCheckIntervalSeconds, auto_check_interval_seconds, INTEGER,   kNotNull) \
  C(OptTime, CreatedAt,                created_at,                  TIMESTAMP, kNotNull) \
  C(OptTime, UpdatedAt,                updated_at,                  TIMESTAMP, kNotNull) \
  C(OptText, LastStatus,               last_status,                 TEXT,      0) \
  C(OptText, LastError,                last_error,                  TEXT,      0) \
  C(OptTime, LastCheckedAt,            last_checked_at,             TIMESTAMP, 0) \
  C(OptText, AlertEmails,              alert_emails,                TEXT,      0) \
  C(OptText, AlertPhones,              alert_phones,                TEXT,      0) \
  C(OptBool, NotifyOnFailure,          notify_on_failure,           BOOL,      0) \
  C(OptBool, Enabled,                  enabled,                     BOOL,      kNotNull)

// ShellActionStep: table "shell_action_steps".
#define ORVALIS_COLUMNS_SHELL_ACTION_STEPS(C) \
  C(OptInt,  ID,                    id,                       INTEGER, kPrimaryKey) \
  C(Int,     ActionID,              action_id,                INTEGER, kNotNull) \
  C(OptInt,  StepOrder,             step_order,               INTEGER, kNotNull) \
  C(Text,    Name,                  name,                     TEXT,    kNotNull) \
  C(OptText, RunMode,               run_mode,                 TEXT,    kNotNull) \
  C(OptText, Command,               command,                  TEXT,    0) \
  C(OptText, ScriptText,            script_text,              TEXT,    0) \
  C(OptText, ShellPath,             shell_path,               TEXT,    kNotNull) \
  C(OptText, WorkingDir,            working_dir,              TEXT,    0) \
  C(OptInt,  TimeoutSeconds,        timeout_seconds,          INTEGER, 0) \
  C(OptJson, EnvJSON,               env_json,                 JSONB,   0) \
  C(OptInt,  OutputCaptureMaxBytes, output_capture_max_bytes, INTEGER, kNotNull) \
  C(OptText, OutputTruncation,      output_truncation,        TEXT,    kNotNull) \
  C(OptJson, Expectation,           expectation,              JSONB,   0) \
  C(OptJson, OutputCapture,         output_capture,           JSONB,   0) \
  C(OptText, OnFailure,             on_failure,               TEXT,    0)

// WebtaskActionStep: table "webtask_action_steps".
#define ORVALIS_COLUMNS_WEBTASK_ACTION_STEPS(C) \
  C(OptInt,  ID,              id,               INTEGER, kPrimaryKey) \
  C(Int,     ActionID,        action_id,        INTEGER, kNotNull) \
  C(OptInt,  StepOrder,       step_order,       INTEGER, kNotNull) \
  C(Text,    Name,            name,             TEXT,    kNotNull) \
  C(Text,    Method,          method,           TEXT,    kNotNull) \
  C(Text,    URL,             url,              TEXT,    kNotNull) \
  C(OptJson, Headers,         headers,          JSONB,   0) \
  C(OptText, Body,            body,             TEXT,    0) \
  C(OptInt,  TimeoutSeconds,  timeout_seconds,  INTEGER, 0) \
  C(OptJson, Expectation,     expectation,      JSONB,   0) \
  C(OptJson, ResponseCapture, response_capture, JSONB,   0) \
  C(OptText, OnFailure,       on_failure,       TEXT,    0)

// JobRunShellIo: table "job_run_shell_io".
#define ORVALIS_COLUMNS_JOB_RUN_SHELL_IO(C) \
  C(OptInt,  ID,               id,                 INTEGER, kPrimaryKey) \
  C(Int,     StepID,           step_id,            INTEGER, kNotNull) \
  C(OptText, StdoutText,       stdout_text,        TEXT,    0) \
  C(OptText, StderrText,       stderr_text,        TEXT,    0) \
  C(Bool,    StdoutTruncated,  stdout_truncated,   BOOL,    kNotNull) \
  C(Bool,    StderrTruncated,  stderr_truncated,   BOOL,    kNotNull) \
  C(OptInt,  StdoutBytes,      stdout_bytes,       INTEGER, 0) \
  C(OptInt,  StderrBytes,      stderr_bytes,       INTEGER, 0) \
  C(OptInt,  StdoutTotalBytes, stdout_total_bytes, INTEGER, 0) \
  C(OptInt,  StderrTotalBytes, stderr_total_bytes, INTEGER, 0)

// JobRunWebtaskIo: table "job_run_webtask_io".
#define ORVALIS_COLUMNS_JOB_RUN_WEBTASK_IO(C) \
  C(OptInt,  ID,              id,               INTEGER, kPrimaryKey) \
  C(Int,     StepID,          step_id,          INTEGER, kNotNull) \
  C(OptText, RequestURL,      request_url,      TEXT,    0) \
  C(OptText, RequestMethod,   request_method,   TEXT,    0) \
  C(OptJson, RequestHeaders,  request_headers,  JSONB,   0) \
  C(OptText, RequestBody,     request_body,     TEXT,    0) \
  C(OptInt,  ResponseStatus,  response_status,  INTEGER, 0) \
  C(OptJson, ResponseHeaders, response_headers, JSONB,   0) \
  C(OptText, ResponseBody,    response_body,    TEXT,    0) \
  C(OptInt,  LatencyMs,       latency_ms,       INTEGER, 0)

// Webhook: table "webhooks".
#define ORVALIS_COLUMNS_WEBHOOKS(C) \
  C(OptInt,  ID,        id,         INTEGER,   kPrimaryKey) \
  C(Text,    Name,      name,       TEXT,      kNotNull) \
  C(Text,    URL,       url,        TEXT,      kNotNull) \
  C(OptText, Secret,    secret,     TEXT,      0) \
  C(Text,    Events,    events,     TEXT,      kNotNull) \
  C(OptBool, Enabled,   enabled,    BOOL,      kNotNull) \
  C(Time,    CreatedAt, created_at, TIMESTAMP, kNotNull) \
  C(Time,    UpdatedAt, updated_at, TIMESTAMP, kNotNull)

// BugReport: table "bug_reports".
#define ORVALIS_COLUMNS_BUG_REPORTS(C) \
  C(OptInt, ID,          id,          INTEGER,   kPrimaryKey) \
  C(Text,   Summary,     summary,     TEXT,      kNotNull) \
  C(Text,   Description, description, TEXT,      kNotNull) \
  C(Int,    UserID,      user_id,     INTEGER,   kNotNull) \
  C(Time,   CreatedAt,   created_at,  TIMESTAMP, kNotNull) \
  C(Text,   Status,      status,      TEXT,      kNotNull)

// FeatureRequest: table "feature_requests".
#define ORVALIS_COLUMNS_FEATURE_REQUESTS(C) \
  C(OptInt, ID,          id,          INTEGER,   kPrimaryKey) \
  C(Text,   Summary,     summary,     TEXT,      kNotNull) \
  C(Text,   Description, description, TEXT,      kNotNull) \
  C(Int,    UserID,      user_id,     INTEGER,   kNotNull) \
  C(Time,   CreatedAt,   created_at,  TIMESTAMP, kNotNull) \
  C(Text,   Status,      status,      TEXT,      kNotNull)

// FeedbackAttachment: table "feedback_attachments".
#define ORVALIS_COLUMNS_FEEDBACK_ATTACHMENTS(C) \
  C(OptInt, ID,               id,                 INTEGER,   kPrimaryKey) \
  C(OptInt, BugReportID,      bug_report_id,      INTEGER,   0) \
  C(OptInt, FeatureRequestID, feature_request_id, INTEGER,   0) \
  C(Text,   FileName,         file_name,          TEXT,      kNotNull) \
  C(Text,   FilePath,         file_path,          TEXT,      kNotNull) \
  C(Text,   ContentType,      content_type,       TEXT,      kNotNull) \
  C(Int,    FileSize,         file_size,          INTEGER,   kNotNull) \
  C(Time,   CreatedAt,        created_at,         TIMESTAMP, kNotNull)
