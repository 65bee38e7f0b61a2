/*
 * Turns one received frame into one reply by dispatching on its type, reading the payload
 * leniently and calling a local SQL, shell or web runner. One-shot requests run on the calling
 * thread. A session instead keeps a thread that holds its connection, and later requests hand
 * statements to that thread and block until it answers. A begin must come first, since it issues
 * the id under which later statements and the end find the session. The session table is the state
 * that calls share, and its lock is never held while a statement runs.
 */
#include "internal/testagent/runners.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "internal/base/base64.h"
#include "internal/db/models/models.h"
#include "internal/shellrun/local_runner.h"
#include "internal/shellrun/ssh_runner.h"
#include "internal/sqlrunner/runner.h"
#include "internal/webtaskrun/local_runner.h"

namespace orvalis::testagent {

namespace {

using base::Json;

// A missing key and a value of another type, such as a number or null, both give nullopt, so a
// malformed field is treated as if it were not sent.
std::optional<std::string> OptText(const Json& p, const char* key) {
  auto it = p.find(key);
  if (it == p.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// For fields where absent and empty mean the same to the caller.
std::string Text(const Json& p, const char* key) { return OptText(p, key).value_or(""); }

// Zero stands for missing, so callers can't tell an explicit 0 from no value. A fraction is cut:
// 2.9 gives 2.
std::int64_t Integer(const Json& p, const char* key) {
  auto it = p.find(key);
  return it != p.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

// The request's own limit on top of the cancel the server may send.
base::WithCancelResult Limited(const base::Context& ctx, const Json& p) {
  // With 1500 the context ends after 1.5 seconds. With 0, a negative number or no number, only a
  // cancel or the parent ends it. Callers run the returned cancel once the work is done.
  const std::int64_t ms = Integer(p, "timeoutMs");
  if (ms <= 0) return base::WithCancel(ctx);
  return base::WithTimeout(ctx, std::chrono::milliseconds(ms));
}

// Each SQL failure takes this one shape, with an empty code and detail, so only the message tells
// them apart.
AgentReply SqlError(const base::Error& e) {
  return {"sql.error", Json{{"code", ""}, {"message", e.message()}, {"detail", Json::object()}}};
}

// The array's order becomes the order of the bound arguments. Without an array the statement runs
// with no arguments.
sqlrunner::Args ArgsOf(const Json& p) {
  sqlrunner::Args args;
  if (auto it = p.find("args"); it != p.end() && it->is_array()) {
    for (const auto& a : *it) args.push_back(sqlutil::Value::FromJson(a));
  }
  return args;
}

// An error drops whatever rows came with it. The count is the runner's own and isn't worked out
// from the sample, so the two may differ.
AgentReply QueryReply(const sqlrunner::QueryResult& r) {
  if (r.error) return SqlError(*r.error);
  Json rows = Json::array();
  for (const auto& row : r.rows_sample) {
    Json out = Json::object();
    for (const auto& [name, value] : row) out[name] = value.ToJson();
    rows.push_back(std::move(out));
  }
  return {"sql.query.ok", Json{{"rowsCount", r.rows_count}, {"rowsSample", std::move(rows)}}};
}

AgentReply ExecReply(const base::Result<std::int64_t>& r) {
  if (!r) return SqlError(r.error());
  return {"sql.exec.ok", Json{{"rowsAffected", *r}}};
}

// One open session: its statements run on the thread that holds the
// session's connection, in the order they arrive.
class Session {
 public:
  // Lives on the stack of Submit and is queued by pointer. That holds because Submit doesn't
  // return before the reply is set, which also keeps the context and request it points to alive.
  struct Job {
    const base::Context* ctx;
    const ReceivedFrame* request;
    std::promise<AgentReply> reply;
  };

  // Runs on the session's thread; ends when End is called.
  base::Status Serve(sqlrunner::SessionRunner& runner, std::promise<base::Status>& opened) {
    // Tells Begin that the connection is open, which releases its reply. It must come before the
    // loop, or Begin would wait until the session ended.
    opened.set_value(base::Ok());
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return ended_ || !jobs_.empty(); });
      // Looks at the queue and not at ended_, so jobs queued before End still run. Leaving them
      // would block their Submit calls forever.
      if (jobs_.empty()) return base::Ok();
      Job* job = jobs_.front();
      jobs_.pop_front();
      // Unlocked while the statement runs, so that Submit can queue more and End can be called
      // meanwhile.
      lock.unlock();
      job->reply.set_value(Run(runner, *job));
      lock.lock();
    }
  }

  AgentReply Submit(const base::Context& ctx, const ReceivedFrame& request) {
    Job job{&ctx, &request, {}};
    auto reply = job.reply.get_future();
    {
      std::lock_guard lock(mu_);
      // Checked under the same lock as the push: once ended_ is set the thread may be gone, and a
      // job queued then would never be answered.
      if (ended_) return SqlError(base::Error("session ended"));
      jobs_.push_back(&job);
    }
    cv_.notify_all();
    return reply.get();
  }

  // Doesn't wait for the thread. A statement that is running goes on to its end, and the thread
  // leaves once the queue is empty.
  void End() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }

 private:
  static AgentReply Run(sqlrunner::SessionRunner& runner, const Job& job) {
    const Json& p = job.request->payload;
    // The limit starts here, when the statement's turn comes, so time spent waiting behind other
    // statements doesn't count against timeoutMs.
    auto [ctx, cancel] = Limited(*job.ctx, p);
    AgentReply out = job.request->type == "sql.session.query"
                         ? QueryReply(runner.Query(ctx, Text(p, "sql"), ArgsOf(p), Integer(p, "rowCap")))
                         : ExecReply(runner.Exec(ctx, Text(p, "sql"), ArgsOf(p)));
    cancel();
    return out;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> jobs_;
  bool ended_ = false;
};

class Runners {
 public:
  // Runs on the caller's thread and may block for as long as the work takes. A type that matches
  // no branch gives nullopt, so nothing is sent back.
  std::optional<AgentReply> Answer(const base::Context& ctx, const ReceivedFrame& f) {
    // A payload that isn't an object, null for instance, is read as an empty one, so every lookup
    // finds nothing.
    const Json& p = f.payload.is_object() ? f.payload : empty_;
    if (f.type == "sql.query" || f.type == "sql.exec") return OneShot(ctx, f.type, p);
    if (f.type == "sql.session.begin") return Begin(p);
    if (f.type == "sql.session.query" || f.type == "sql.session.exec") {
      auto session = Find(Text(p, "sessionId"));
      if (!session) return SqlError(base::Error("unknown session"));
      return session->Submit(ctx, f);
    }
    if (f.type == "sql.session.end") return EndSession(Text(p, "sessionId"));
    if (f.type == "shell.run") return Shell(ctx, p);
    if (f.type == "webtask.run") return WebTask(ctx, p);
    return std::nullopt;
  }

 private:
  AgentReply OneShot(const base::Context& parent, const std::string& type, const Json& p) {
    auto [ctx, cancel] = Limited(parent, p);
    sqlrunner::LocalRunner runner;
    AgentReply out =
        type == "sql.query"
            ? QueryReply(runner.Query(ctx, Text(p, "driver"), Text(p, "dsn"), Text(p, "sql"), ArgsOf(p),
                                      Integer(p, "rowCap")))
            : ExecReply(runner.Exec(ctx, Text(p, "driver"), Text(p, "dsn"), Text(p, "sql"), ArgsOf(p)));
    cancel();
    return out;
  }

  // The session outlives the request that began it, so it gets a thread of
  // its own; the reply waits until its connection is open (or failed).
  AgentReply Begin(const Json& p) {
    auto session = std::make_shared<Session>();
    auto opened = std::make_shared<std::promise<base::Status>>();
    auto result = opened->get_future();
    // Driver and dsn are copied into the thread because the request may be gone while the session
    // still runs. The background context keeps the session from ending with the request.
    std::thread([session, opened, driver = Text(p, "driver"), dsn = Text(p, "dsn")] {
      auto ran = sqlrunner::LocalRunner().RunInSession(
          base::Context::Background(), driver, dsn,
          [&](sqlrunner::SessionRunner& runner) { return session->Serve(runner, *opened); });
      // A failure to open comes before Serve told anyone.
      if (!ran) {
        try {
          // If the session opened and failed later, Serve has already set the promise. The second
          // set_value then throws, and the exception is dropped because Begin has its answer.
          opened->set_value(ran);
        } catch (const std::future_error&) {
        }
      }
    }).detach();
    base::Status st = result.get();
    if (!st) return SqlError(st.error());
    // Locked only after the open is settled, so a slow connection doesn't hold up other sessions.
    // The first id is "session-1", and a failed open uses up no number.
    std::lock_guard lock(mu_);
    const std::string id = "session-" + std::to_string(++next_session_);
    sessions_[id] = session;
    return {"sql.session.begin.ok", Json{{"sessionId", id}}};
  }

  // Returns a shared owner, so the session stays valid for the caller even if EndSession removes
  // it from the table right after.
  std::shared_ptr<Session> Find(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
  }

  // Removing the session first makes later lookups fail with "unknown session". A request that had
  // already found it gets "session ended" from Submit. An unknown id is answered with ok as well,
  // so ending twice does no harm.
  AgentReply EndSession(const std::string& id) {
    std::shared_ptr<Session> session;
    {
      std::lock_guard lock(mu_);
      if (auto it = sessions_.find(id); it != sessions_.end()) {
        session = it->second;
        sessions_.erase(it);
      }
    }
    if (session) session->End();
    return {"sql.session.end.ok", nullptr};
  }

  static AgentReply Shell(const base::Context& parent, const Json& p) {
    shellrun::ShellCommand cmd;
    cmd.shell_path = Text(p, "shellPath");
    if (cmd.shell_path.empty()) cmd.shell_path = std::string(shellrun::kDefaultShellPath);
    cmd.run_mode = Text(p, "runMode");
    cmd.command = OptText(p, "command");
    cmd.script_text = OptText(p, "scriptText");
    cmd.working_dir = OptText(p, "workingDir");
    if (auto it = p.find("env"); it != p.end() && it->is_object()) {
      std::map<std::string, std::string> env;
      // A value that isn't a string still sets the variable, to an empty text.
      for (const auto& [name, value] : it->items()) env[name] = value.is_string() ? value.get<std::string>() : "";
      cmd.env = std::move(env);
    }
    cmd.output.max_bytes = 64 << 20;  // the server cuts the output as it cuts its own
    auto [ctx, cancel] = Limited(parent, p);
    shellrun::RunResult r;
    // Only the exact text "ssh" takes the remote path; any other mode, or none, runs the command
    // on this machine.
    if (Text(p, "mode") == "ssh") {
      db::models::ShellConnection hop;
      hop.Mode = "ssh";
      hop.Host = OptText(p, "host");
      // Set only when the key is there, so that a missing port stays distinct from 0.
      if (p.contains("port")) hop.Port = Integer(p, "port");
      hop.SSHUsername = OptText(p, "sshUsername");
      hop.AuthMethod = OptText(p, "authMethod");
      hop.SSHPassword = OptText(p, "sshPassword");
      hop.SSHPrivateKey = OptText(p, "sshPrivateKey");
      hop.SSHKeyPass = OptText(p, "sshKeyPass");
      hop.Sudo = p.value("sudo", false);
      hop.RunAsUser = OptText(p, "runAsUser");
      hop.SudoPassword = OptText(p, "sudoPassword");
      r = shellrun::RunSSH(ctx, &hop, cmd);
    } else {
      shellrun::Privilege priv{p.value("sudo", false), OptText(p, "runAsUser"), OptText(p, "sudoPassword")};
      r = shellrun::RunLocal(ctx, cmd, priv);
    }
    cancel();
    // A command's exit code, zero or not, travels in the ok reply; shell.error is left for runs
    // that the runner itself reports as failed.
    if (r.RunnerFailed()) {
      return {"shell.error", Json{{"code", "run"}, {"message", r.error->message()}, {"detail", Json::object()}}};
    }
    return {"shell.run.ok",
            Json{{"exitCode", r.exit_code}, {"stdout", r.stdout_data.bytes}, {"stderr", r.stderr_data.bytes}}};
  }

  static AgentReply WebTask(const base::Context& ctx, const Json& p) {
    // Unset without a headers object, while an empty object gives an empty map, so the runner
    // receives the two cases differently.
    std::optional<webtaskrun::HeaderMap> headers;
    if (auto it = p.find("headers"); it != p.end() && it->is_object()) {
      headers.emplace();
      for (const auto& [name, value] : it->items()) (*headers)[name] = value.is_string() ? value.get<std::string>() : "";
    }
    std::optional<std::string> body;
    if (auto text = OptText(p, "body")) {
      // The body arrives as Base64 text. One that doesn't decode is answered with an error before
      // any request goes out.
      auto decoded = base::Base64Decode(*text);
      if (!decoded) return {"webtask.error", Json{{"message", decoded.error().message()}}};
      body = std::move(*decoded);
    }
    // Built on first use and shared by all agents of the process.
    static const auto runner = webtaskrun::NewLocalRunner();
    auto r = runner.Execute(ctx, Text(p, "method"), Text(p, "url"), headers, body,
                            std::chrono::milliseconds(Integer(p, "timeoutMs")));
    if (!r) return {"webtask.error", Json{{"message", r.error().message()}}};
    Json response_headers = Json::object();
    // Only the first value of a repeated response header is reported.
    for (const auto& [name, values] : r->ResponseHeaders) response_headers[name] = values.empty() ? "" : values.front();
    return {"webtask.run.ok",
            Json{{"statusCode", r->StatusCode},
                 {"responseHeaders", std::move(response_headers)},
                 {"responseBody", r->ResponseBody},
                 {"latencyMs", std::chrono::duration_cast<std::chrono::milliseconds>(r->Latency).count()}}};
  }

  const Json empty_ = Json::object();
  // Guards sessions_ and next_session_.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::int64_t next_session_ = 0;
};

}  // namespace

// Each call makes its own session table, shared by the copies of the returned function. Ids from
// one responder therefore mean nothing to another.
Responder RunnerResponder() {
  auto runners = std::make_shared<Runners>();
  return [runners](const base::Context& ctx, const ReceivedFrame& request) { return runners->Answer(ctx, request); };
}

}  // namespace orvalis::testagent
