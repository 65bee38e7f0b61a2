#include "cmd/app/setup_daemon.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "cmd/app/app.h"
#include "cmd/app/rpc/rpc.h"
#include "cmd/app/settings_registration.h"
#include "cmd/app/systemdata/agent_reg_cleanup.h"
#include "cmd/app/systemdata/log_retention.h"
#include "cmd/app/systemdata/systemdata.h"
#include "internal/activity/activity.h"
#include "ovrestapi/agentsapi/agentsapi.h"
#include "internal/base/text.h"
#include "pkg/buildinfo/buildinfo.h"
#include "internal/connhealth/checker.h"
#include "internal/db/db_sqlite.h"
#include "internal/db/gen.h"
#include "internal/db/sync.h"
#include "internal/jobrun/jobrun.h"
#include "internal/log/log.h"
#include "internal/notify/dispatch.h"
#include "internal/notify/notifications.h"
#include "internal/ovsettings/ovsettings.h"
#include "internal/progress/progress.h"
#include "internal/scheduler/loop.h"
#include "internal/secret/secret.h"
#include "internal/serverruntime/server.h"
#include "internal/serverruntime/server_status.h"
#include "internal/serverruntime/spa_middleware.h"
#include "internal/sqlrunner/client.h"
#include "internal/sshutil/known_hosts.h"
#include "internal/svc/manager.h"
#include "internal/svc/service.h"
#include "internal/updater/background.h"
#include "internal/updater/restart.h"
#include "pkg/buildinfo/buildinfo.h"
#include "ovrestapi/activityapi/activityapi.h"
#include "ovrestapi/agentsapi/agentsapi.h"
#include "ovrestapi/actionsapi/actionsapi.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "ovrestapi/dashboardapi/dashboardapi.h"
#include "ovrestapi/helpapi/helpapi.h"
#include "ovrestapi/notificationsapi/notificationsapi.h"
#include "ovrestapi/authkeys/authkeys.h"
#include "ovrestapi/connections.h"
#include "ovrestapi/feedbackapi/feedbackapi.h"
#include "ovrestapi/jobs.h"
#include "ovrestapi/shell_connections.h"
#include "ovrestapi/webtaskactionsapi/webtaskactionsapi.h"
#include "ovrestapi/shellactionsapi/shellactionsapi.h"
#include "ovrestapi/server.h"
#include "ovrestapi/settings.h"
#include "ovrestapi/signin.h"
#include "ovrestapi/updater_routes.h"
#include "ovrestapi/webhooks.h"
#include "ovrestapi/usersapi/usersapi.h"
#include "ovrestapi/webtaskconnectionsapi/webtaskconnectionsapi.h"
#include "restframe/http_server.h"
#include "ssebroker/addressing.h"
#include "ssebroker/broker.h"

namespace orvalis::app {

namespace {

// The stop signal: any thread may trigger it any number of times; the first
// trigger releases the waiting main thread.
class StopSignal {
 public:
  void Trigger() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return stopped_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

StopSignal& Stop() {
  static auto* stop = new StopSignal();
  return *stop;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGQUIT: return "quit";
    case SIGHUP: return "hangup";
    default: return "signal";
  }
}


// The stop signals are blocked in every thread (Main blocks them before any
// thread starts); this thread takes them with sigwait.
void StartSignalWatch() {
  std::thread([] {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&set, sig);
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    log::Info("Shutdown signal received", {{"signal", SignalName(sig)}});
    Stop().Trigger();
    for (;;) {
      if (sigwait(&set, &sig) != 0) continue;  // later signals are ignored
    }
  }).detach();
}

// Another instance holds the control socket: stop it or give up. Runs
// before the signal-watch thread exists, so a stop signal here simply ends
// the process.
void CheckSingleInstance(bool service_running) {
  if (!rpc::Client()) return;
  if (service_running) {
    log::Error("Orvalis is already running. Service instance exiting.");
    ExitProcess(1);
  }
  UnblockStopSignals();
  std::fputs("Orvalis is already running. Would you like to stop the existing instance and start this one instead? (y/N): ",
             stdout);
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  std::string word(base::TrimSpace(line));
  if (auto blank = word.find_first_of(" \t"); blank != std::string::npos) word.resize(blank);
  if (base::ToLower(word) != "y") {
    std::puts("Exiting.");
    ExitProcess(0);
  }
  if (auto stopped = rpc::Call("Server.StopServer"); !stopped) {
    std::printf("Failed to stop existing instance: %s\n", stopped.error().message().c_str());
    ExitProcess(1);
  }
  std::puts("Existing instance stopped. Waiting 2 seconds for ports to release...");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // The old instance may still be shutting down: wait (bounded) until its
  // control socket is gone so this one does not find it again.
  for (int i = 0; i < 50 && rpc::Client(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // From here on the signal-watch thread takes the stop signals.
  BlockStopSignals();
}

// A server address is stored and an enabled administrator exists.
base::Result<bool> SetupComplete() {
  std::string url = ovsettings::ReadOvSettings().ServerURL.value_or("");
  if (url.empty()) return false;
  auto admins = db::Q.OvUser.Where(db::Q.OvUser.Admin.Is(true), db::Q.OvUser.Enabled.Is(true)).Count();
  if (!admins) return base::Fail(admins.error());
  return *admins > 0;
}

// The HTTP layer: built once the settings row is loaded, lives for the process.
ovrestapi::ApiServer* api = nullptr;

// Sign-in: the session signing key, the session-key registry with its sync
// loop, the admin codes and the first-run setup; lives for the process.
struct SignIn {
  ovrestapi::Auth* auth = nullptr;
  ovrestapi::AdminCodes* codes = nullptr;
  ovrestapi::Initializer* init = nullptr;
} sign_in;

ovrestapi::ListenerSettings CurrentListenerSettings() {
  auto row = ovsettings::ReadOvSettings();
  return {row.HTTPEnabled, row.HTTPPort, row.HTTPSEnabled, row.HTTPSPort, row.AgentEnabled,
          row.AgentPort,   row.HTTPSMode, row.HTTPSCertPem, row.HTTPSKeyPem};
}

// An activity row of the job runner or the admin codes: no client address
// and no user agent; a failure is the activity log's to report.
void RecordSystemActivity(std::int64_t user, const std::string& action, const std::string& details) {
  (void)activity::RecordUserActivity(user, action, details, "", "");
}

// Every change the API records goes to the activity log in the store.
void WireActivityLog() {
  apiutil::SetActivityRecorder([](std::int64_t user, const std::string& action, const std::string& details,
                                  const std::string& ip, const std::string& agent) {
    return activity::RecordUserActivity(user, action, details, ip, agent);
  });
}

// The web application's files and its index fallback, the help guide, the
// start page's summary, the activity feed with its exports and the
// notification inbox, on the process-wide store, agent registry and
// notifications.
void WireWebFront(ovrestapi::RouteGroups& routes) {
  routes.SPAServeIndexIfHTML =
      serverruntime::SPAServeIndexIfHTML(serverruntime::spaFS(), serverruntime::IndexFallbackAlwaysPass(),
                                         serverruntime::IndexFallbackSkipPrefixes());
  routes.AnonymousServerRouter = [](router::Router& r) { serverruntime::AnonymousServerRouter(r); };
  routes.help = helpapi::getHelpMarkdown();
  routes.dashboardSummary = dashboardapi::getDashboardSummary();
  routes.activityRouter = [](router::Router& r) { activityapi::activityRouter(r); };
  routes.notificationsRouter = [](router::Router& r) { notificationsapi::notificationsRouter(r); };
}

// The job and run resources, on the process-wide store, runner and progress.
void WireJobAndRunRoutes(ovrestapi::RouteGroups& routes) {
  routes.jobsRouter = [](router::Router& r) { ovrestapi::jobsRouter(r); };
  routes.runsRouter = [](router::Router& r) { ovrestapi::runsRouter(r); };
  routes.shellConnectionsRouter = [](router::Router& r) { ovrestapi::shellConnectionsRouter(r); };
}

// What the job runner, the scheduler loop and the HTTP layer raise becomes a
// stored, pushed and dispatched notification; creators never pass an origin.
void RaiseNotification(const std::string& category, const std::string& severity, const std::string& subject,
                       const base::Json& data) {
  notify::TryCreateNotification(category, severity, subject, std::nullopt, data);
}

// The connection resources, on the process-wide store and agent registry.
void WireConnectionRoutes(ovrestapi::RouteGroups& routes) {
  routes.connectionsRouter = [](router::Router& r) { ovrestapi::connectionsRouter(r); };
  routes.webtaskConnectionsRouter = [](router::Router& r) { webtaskconnectionsapi::Register(r); };
}

// Web-task actions, and feedback with its attachments under the data directory.
void WireWebtaskActionAndFeedbackRoutes(ovrestapi::RouteGroups& routes) {
  routes.webtaskActionsRouter = [](router::Router& r) { webtaskactionsapi::Register(r); };
  routes.feedbackRouter = [](router::Router& r, const router::HandlerFunc& adminFunc) {
    feedbackapi::Env env;
    env.dataDir = [] { return DataDir(); };
    feedbackapi::Register(r, adminFunc, env);
  };
}

// The account routes, on the sign-in's sessions.
void WireUserRoutes(ovrestapi::RouteGroups& routes) {
  routes.userRouter = [](router::Router& r) {
    usersapi::Hooks hooks;
    hooks.WrapAdmin = [](router::HandlerFunc f) { return apiutil::adminFunc(std::move(f)); };
    hooks.RefreshAuthCookie = [](router::RequestContext& c, const db::models::OvUser& user) {
      return sign_in.auth->refreshAuthCookie(c, user, ovrestapi::CurrentAuthKey(c));
    };
    hooks.FullLogout = [](router::RequestContext& c) { sign_in.auth->fullLogout(c); };
    hooks.RevokeUserAuthKeys = [](std::int64_t id) { authkeys::Default().RevokeUserAuthKeys(id); };
    hooks.getAllUserActivity = activityapi::getAllUserActivity();
    hooks.getMyActivity = activityapi::getMyActivity();
    usersapi::Register(r, std::move(hooks));
  };
}

// The server-settings routes: test sends on the real network, the control
// actions on this server's listeners and stop signal.
void WireSettingsRoutes(ovrestapi::RouteGroups& routes) {
  routes.settingsRouter = [](router::Router& r) {
    ovrestapi::SettingsEnv env;
    env.restartNetwork = [] { return api->restartNetworkListenersFromSettings(); };
    env.restart = [] { return updater::Restart(""); };
    env.stop = [] { serverruntime::TriggerStop(); };
    ovrestapi::settingsRouter(r, std::move(env));
  };
}

// The webhook routes; tests are sent on the real network.
void WireWebhookRoutes(ovrestapi::RouteGroups& routes) {
  routes.webhooksRouter = [](router::Router& r) { ovrestapi::webhooksRouter(r); };
}

// What the updater calls back: the agent update requests and its activity
// rows; set before the background updater starts.
void WireUpdaterHooks() {
  updater::SetTriggerAgentUpdate([](const std::string& version) { ovrestapi::TriggerAgentUpdate(version); });
  updater::SetRecordActivityHook(
      [](const std::string& action, const std::string& details) { ovrestapi::RecordActivityHook(action, details); });
}

// The updater routes on the process's updater, and the agents' download of
// their executables behind the agent token check.
void WireUpdaterRoutes(ovrestapi::RouteGroups& routes) {
  routes.updaterRouter = [](router::Router& r) {
    ovrestapi::UpdaterRoutesEnv env;
    env.version = std::string(buildinfo::Version);
    env.dataDir = DataDir();
    env.applyUpdate = [](std::shared_ptr<const updater::VersionManifest> manifest) -> base::Status {
      if (!manifest) return base::Fail("no update available");
      return updater::ApplyUpdate(*manifest, true, buildinfo::Version);
    };
    env.ensureAgentBinaryCached = [](const updater::VersionManifest& manifest, const std::string& platform) {
      return updater::EnsureAgentBinaryCached(manifest, platform);
    };
    ovrestapi::updaterRouter(r, std::move(env));
  };
  routes.agentUpdaterRouter = [](router::Router& r) {
    ovrestapi::agentUpdaterRouter(r, agentsapi::AgentAuthMiddleware());
  };
}

// The SQL and shell action resources, on the process-wide store.
void WireActionRoutes(ovrestapi::RouteGroups& routes) {
  routes.actionsRouter = [](router::Router& r) { actionsapi::Register(r); };
  routes.shellActionsRouter = [](router::Router& r) { shellactionsapi::Register(r); };
}

// The agent endpoint, enrolment and approval, on the process-wide registry,
// store and settings row; the agent port in effect follows the command line.
void WireAgentRoutes(ovrestapi::RouteGroups& routes, const ParsedCommand& command) {
  agentsapi::AgentsEnv env;
  env.forced_agent_port = command.http.ForceAgentPort;
  env.broadcastAdmin = [](const std::string& event, const base::Json& payload) {
    (void)ssebroker::BroadcastAdminEvent(event, payload);
  };
  env.notify = RaiseNotification;
  env.systemActivity = [](const std::string& action, const std::string& details) {
    RecordSystemActivity(0, action, details);
  };
  routes.agentWSRouter = [env](router::Router& r) { agentsapi::agentWSRouter(r, env); };
  routes.agentsAnonymousRouter = [env](router::Router& r) { agentsapi::agentsAnonymousRouter(r, env); };
  routes.agentSelfRouter = [env](router::Router& r) { agentsapi::agentSelfRouter(r, env); };
  routes.agentsAdminRouter = [env](router::Router& r, const router::HandlerFunc& admin) {
    agentsapi::agentsAdminRouter(r, admin, env);
  };
}

void StartHTTPLayer(const ParsedCommand& command) {
  ovrestapi::ServerDeps deps;
  deps.DataDir = DataDir();
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  deps.devCertDir = ec ? "dev/certs" : (exe.parent_path() / "dev" / "certs").string();
  deps.settings = CurrentListenerSettings;
  deps.defaultHTTPSMode = [] {
    std::unique_lock lock(ovsettings::OvSettingsLock());
    ovsettings::OvSettings().HTTPSMode = "selfsigned";
  };
  deps.serverStatus = [] { return serverruntime::CurrentServerStatus(); };
  deps.CLIHTTPConfig = command.http;
  deps.startFailure = [](const std::string& message) {
    log::Error("HTTP server failed to start", {{"error", message}});
    RaiseNotification("system", "error", "HTTP server failed to start", base::Json{{"message", message}});
  };
  WireJobAndRunRoutes(deps.routes);
  ovrestapi::WireSignIn(deps, *sign_in.auth, *sign_in.codes, *sign_in.init);
  WireConnectionRoutes(deps.routes);
  WireWebFront(deps.routes);
  WireWebtaskActionAndFeedbackRoutes(deps.routes);
  WireUserRoutes(deps.routes);
  WireSettingsRoutes(deps.routes);
  WireWebhookRoutes(deps.routes);
  WireUpdaterRoutes(deps.routes);
  WireActionRoutes(deps.routes);
  WireAgentRoutes(deps.routes, command);
  api = new ovrestapi::ApiServer(restframe::DefaultFrame(), ssebroker::DefaultBroker(), std::move(deps));
  if (auto started = api->Start(); !started) {
    log::Error("start http server", {{"error", started.error()}});
    // A failed listener is survivable while another serves; none is not.
    if (!api->Serving()) {
      rpc::Shutdown();
      ExitProcess(1);
    }
  }
}

// The self-updater: the agent cache in the data directory, and a restart
// that stops the HTTP layer and the control socket first and brings both
// back when the new process cannot start.
void WireUpdater() {
  updater::SetDataDir(DataDir());
  updater::RestartHooks hooks;
  hooks.pre_restart = [] {
    if (api != nullptr) api->ShutdownServer();
  };
  hooks.close_control_socket = [] { rpc::Shutdown(); };
  hooks.restore = [] {
    if (api != nullptr) {
      if (auto restarted = api->restartNetworkListenersFromSettings(); !restarted) {
        log::Error("restart network listeners", {{"error", restarted.error()}});
      }
    }
    if (auto started = rpc::StartServer(); !started) log::Error("rpc start server", {{"error", started.error()}});
  };
  if (svc::Svc() != nullptr) hooks.restart_service = [] { return svc::Svc()->Restart("orvalis"); };
  updater::SetRestartHooks(std::move(hooks));
}

// The housekeeping workers, once the settings row is loaded; never stopped.
void StartHousekeeping() {
  systemdata::StartSystemDataUpdates();
  systemdata::StartAgentRegistrationCleanup();
  systemdata::StartLogRetentionWorker([] { return Runtime().log_retention_days.load(); });
}

scheduler::Scheduler* job_scheduler = nullptr;

// The job runner (queue and workers), then the scheduler; neither is ever
// cancelled: they end with the process.
void StartJobs() {
  jobrun::Hooks hooks;
  hooks.activity = RecordSystemActivity;
  hooks.notify = [](const jobrun::Notification& n) { RaiseNotification(n.category, n.severity, n.subject, n.data); };
  jobrun::SetJobRunnerHooks(std::move(hooks));
  if (auto closed = jobrun::FinishOrphanedRuns(); !closed) {
    log::Error("finish runs left by the last stop", {{"error", closed.error()}});
  } else if (*closed > 0) {
    log::Warn("Runs left unfinished by the last stop were closed", {{"count", *closed}});
  }
  jobrun::SetupJobRunner(base::Context::Background());

  scheduler::LoopOptions options;
  options.dispatch = [](std::int64_t job_id, std::int64_t triggered_by) -> base::Status {
    auto queued = jobrun::EnqueueJobRun(job_id, triggered_by);
    if (!queued) return base::Fail(queued.error());
    return base::Ok();
  };
  options.notify = [](const scheduler::Notice& n) { RaiseNotification(n.category, n.severity, n.subject, n.data); };
  job_scheduler = new scheduler::Scheduler(std::move(options));
  job_scheduler->Start(base::Context::Background());
}

// The connection health checker, after the scheduler; never cancelled.
void StartConnectionHealth() {
  connhealth::Options options;
  options.notify = RaiseNotification;
  options.broadcast = [](std::string_view event, const base::Json& payload) {
    return ssebroker::BroadcastEvent(event, payload);
  };
  connhealth::Start(base::Context::Background(), std::move(options));
}

void SetupSignIn() {
  auto key = ovrestapi::LoadOrCreateSessionKey(DataDir());
  if (!key) {
    log::Error("session signing key setup failed", {{"error", key.error()}});
    ExitProcess(1);
  }
  authkeys::Default().SetupAuthKeys();
  ovrestapi::AuthDeps auth;
  auth.signingKey = std::move(*key);
  auth.serverURL = [] { return ovsettings::ReadOvSettings().ServerURL.value_or(""); };
  sign_in.auth = new ovrestapi::Auth(std::move(auth));
  ovrestapi::AdminCodeDeps codes;
  codes.auth = sign_in.auth;
  codes.activity = RecordSystemActivity;
  codes.notify = [](const std::string& category, const std::string& severity, const std::string& subject,
                    const base::Json& data) { RaiseNotification(category, severity, subject, data); };
  sign_in.codes = new ovrestapi::AdminCodes(std::move(codes));
  ovrestapi::InitializeDeps init;
  init.auth = sign_in.auth;
  init.updateServerStatus = [] { serverruntime::UpdateServerStatus(); };
  init.restartListeners = [] {
    if (api != nullptr) (void)api->restartNetworkListenersFromSettings();
  };
  sign_in.init = new ovrestapi::Initializer(std::move(init));
  ovrestapi::SetAdminCodeGenerator([] { return sign_in.codes->GenerateAdminCode(); });
}

// An uninitialised server tells the operator where to go and how to sign in.
void PrintAdminCodeIfUninitialized(const ParsedCommand& command) {
  std::string status = serverruntime::CurrentServerStatus();
  if (status != "uninitialized") return;
  std::string code = sign_in.codes->GenerateAdminCode();
  std::string url = ovrestapi::GetServerUIURL(ovsettings::ReadOvSettings(), status, command.http);
  std::printf(
      "System uninitialized\nGo to %s\nAdmin login code: %s\nUse this temporary admin code to login to "
      "Orvalis.\nThis code is good for 10 minutes.\n",
      url.c_str(), code.c_str());
  std::fflush(stdout);
}

void SetupDaemon() {
  log::Debug("Orvalis app daemon setup");
  // Run progress and the server status reach every open event stream.
  progress::Default().SetBroadcaster([](const std::string& event, const base::Json& payload) {
    (void)ssebroker::BroadcastEvent(event, payload);
  });
  serverruntime::SetStatusBroadcaster(
      [](const std::string& event, const base::Json& data) { return ssebroker::BroadcastEvent(event, data); });
  if (auto key = secret::InitMasterKey(DataDir()); !key) {
    log::Error("master key setup failed", {{"error", key.error()}});
    ExitProcess(1);
  }
  const std::string db_path = DataDir() + "/orvalis.db";
  WireUpdater();
  sshutil::SetKnownHostsFile(sshutil::KnownHostsPath(DataDir()));
  // SQLite connections, their tests and ATTACH must never reach the store.
  sqlrunner::SetStorePath(db_path);
  db::DbInit(db_path);
  if (auto synced = db::SyncSchema(*db::DB); !synced) {
    log::Error("Database schema sync failed", {{"error", synced.error()}});
  }
  (void)db::DB->Exec("PRAGMA journal_mode=WAL;");
  (void)db::DB->ExecOnEveryConnection("PRAGMA synchronous=NORMAL;");
  // From here on every write goes through the store's one writer; the
  // journal mode above cannot change inside its transactions.
  if (auto writer = db::DB->StartWriter(); !writer) {
    log::Error("start store writer", {{"error", writer.error()}});
    ExitProcess(1);
  }
  // A store that cannot be read must not look like a fresh server: the
  // first-run setup would overwrite every setting.
  if (auto loaded = ovsettings::LoadOvSettings(); !loaded) {
    log::Error("load server settings failed", {{"error", loaded.error()}});
    ExitProcess(1);
  }
  WireActivityLog();
  StartHousekeeping();
  WireUpdaterHooks();
  updater::StartBackgroundUpdater(std::string(buildinfo::Version));
  serverruntime::SetSetupCompleteSource(SetupComplete);
  serverruntime::UpdateServerStatus();
  notify::StartAlertDispatch();
  StartJobs();
  StartConnectionHealth();
  SetupSignIn();
  if (auto started = rpc::StartServer(); !started) {
    log::Error("rpc start server", {{"error", started.error()}});
  }
  log::Debug("Setup complete");
  log::Info("Data directory: " + DataDir());
}

[[noreturn]] void ShutdownSequence() {
  log::Info("Shutdown initiated");
  svc::NotifyStopping();
  log::Info("Shutting down RPC server");
  rpc::Shutdown();
  log::Info("Syncing auth keys");
  if (auto synced = authkeys::Default().SyncAuthKeys(); !synced) log::Warn("sync auth keys", {{"error", synced.error()}});
  if (api != nullptr) api->ShutdownServer();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  log::Info("orvalis is shut down.");
  Stop().Trigger();
  ExitProcess(0);
}

}  // namespace

void SetPreRestartHook() {
  updater::SetPreRestart([] {
    if (api != nullptr) api->ShutdownServer();
  });
}

void RunServer(const ParsedCommand& command) {
  // A reader that went away (`orvalis run | head`) must not kill the server:
  // writes to it fail instead, and the log carries on without it.
  signal(SIGPIPE, SIG_IGN);
  bool service_running = svc::RunIfService("orvalis");
  log::Info("Run command called. Starting orvalis as a daemon.");
  CheckSingleInstance(service_running);
  SetupDaemon();
  StartHTTPLayer(command);
  log::Info("orvalis is running.");
  PrintAdminCodeIfUninitialized(command);
  svc::NotifyReady();
  serverruntime::SetOnStop([] { Stop().Trigger(); });
  StartSignalWatch();
  Stop().Wait();
  ShutdownSequence();
}

}  // namespace orvalis::app
