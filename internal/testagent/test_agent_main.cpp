// orvalis-test-agent: for tests only. Connects one or more test agents to a
// server's agent port on loopback and prints what happens as JSON lines on
// standard output ("identity", "registered", "approved", "refused",
// "connected", "connect failed", "frame", "closed"). Identities (one key
// and a uuid per agent) are kept in the folder given with --dir, so a second
// start is the same agents. Requests are answered with the server's own
// local runners; agent.update, agent.restart and agent.deleted get
// "<type>.ok" ("agent.deleted.ack" for the last) unless a knob says
// otherwise. Exits 0 once every connection has ended, or on SIGINT/SIGTERM.

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include <CLI/CLI.hpp>

#include "internal/agentmux/manager.h"
#include "internal/base/json.h"
#include "internal/testagent/agent_key.h"
#include "internal/testagent/test_agent.h"
#include "restframe/testclient.h"

// Requests are written with designated initializers naming only what matters.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvalis::testagent {
namespace {

using namespace std::chrono_literals;
using base::Json;

struct Options {
  std::uint16_t port = 0;
  std::string dir;
  std::string name = "test-agent";
  // Limited to 1 through 100000 by the option parser.
  int count = 1;
  bool enrol = false;
  bool identity_only = false;
  std::string version = "1.0.0";
  std::string os = "linux";
  std::vector<std::string> no_reply;
  std::vector<std::string> replies;  // TYPE=REPLYTYPE
  std::vector<std::string> delays;   // TYPE=MS
  int token_lifetime = 60;
};

std::mutex out_mu;
// Zero point of the "atMs" values. It is set before main runs, so every frame's time comes after
// it.
const auto started = std::chrono::steady_clock::now();

// The lock keeps lines from different threads whole. Bytes that aren't valid UTF-8 are replaced,
// because dump would otherwise throw on them, and endl flushes so that a reading process sees each
// line at once.
void Print(Json line) {
  std::lock_guard lock(out_mu);
  std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
}

struct Identity {
  std::string uuid;
  std::string name;
};

// Agent i's uuid lives in <dir>/agent-<i>.uuid; all agents share the key.
std::vector<Identity> Identities(const Options& o) {
  std::vector<Identity> out;
  for (int i = 0; i < o.count; ++i) {
    // The folder must exist by now; Run creates it first. A later start with a smaller count takes
    // the first files and leaves the rest untouched.
    const std::string path = o.dir + "/agent-" + std::to_string(i) + ".uuid";
    std::string uuid;
    if (std::ifstream in(path); in) std::getline(in, uuid);
    // A missing file and one with an empty first line both lead to a new uuid, which is written
    // back for the next start.
    if (uuid.empty()) {
      uuid = agentmux::NewUUID();
      std::ofstream(path) << uuid << "\n";
    }
    // A single agent keeps the plain name. With a count of 3 the default gives test-agent-0,
    // test-agent-1 and test-agent-2.
    out.push_back({uuid, o.count == 1 ? o.name : o.name + "-" + std::to_string(i)});
  }
  return out;
}

Json FrameLine(const Identity& who, const ReceivedFrame& f) {
  // Indexed by ReceivedFrame::Kind, so the order has to follow that enum.
  static const char* kinds[] = {"text", "binary", "ping", "pong", "close"};
  Json line{{"event", "frame"},
            {"uuid", who.uuid},
            {"kind", kinds[f.kind]},
            {"atMs", std::chrono::duration_cast<std::chrono::milliseconds>(f.at - started).count()}};
  // A frame with a type shows its parsed parts in place of the raw text. A close frame shows its
  // code, and others show their data if they have some, so an empty ping is printed with its kind
  // and time alone.
  if (!f.type.empty()) {
    line["type"] = f.type;
    line["id"] = f.id;
    line["payload"] = f.payload;
  } else if (f.kind == ReceivedFrame::kClose) {
    line["code"] = f.close_code;
  } else if (!f.data.empty()) {
    line["data"] = f.data;
  }
  return line;
}

// Registers and polls until the request is decided; true when approved.
bool Enrol(const Options& o, const AgentKey& key, const Identity& who) {
  Json body{{"name", who.name},     {"uuid", who.uuid},
            {"publicKey", key.PublicKeyBase64()}, {"version", o.version},
            {"metadata", {{"os", o.os}}}};
  auto res = restframe::Fetch(o.port, true, {.method = "POST", .target = "/agent/register", .body = body.dump()});
  if (!res || res->status != 200) {
    // The "status" field holds the HTTP status as text when there was a response, and otherwise
    // the error message of the failed call.
    Print({{"event", "refused"}, {"uuid", who.uuid}, {"status", res ? std::to_string(res->status) : res.error().message()}});
    return false;
  }
  const std::string id = Json::parse(res->body, nullptr, false).value("requestId", "");
  Print({{"event", "registered"}, {"uuid", who.uuid}, {"requestId", id}});
  while (true) {
    auto poll = restframe::Fetch(o.port, true, {.target = "/agent/register/status/" + id});
    // A poll that fails or isn't answered with 200 counts as an empty status, which is treated
    // like "pending" and tried again. A short outage of the server therefore doesn't end the
    // enrolment.
    const std::string status =
        poll && poll->status == 200 ? Json::parse(poll->body, nullptr, false).value("status", "") : "";
    if (status == "approved") {
      Print({{"event", "approved"}, {"uuid", who.uuid}});
      return true;
    }
    // Any other non-empty status is taken as a final refusal.
    if (status != "pending" && !status.empty()) {
      Print({{"event", "refused"}, {"uuid", who.uuid}, {"status", status}});
      return false;
    }
    std::this_thread::sleep_for(500ms);
  }
}

// Setting a behaviour replaces the earlier one for that type, so the order here is the precedence.
// The defaults come first, which lets --no-reply agent.update silence a type that would otherwise
// be acknowledged. A spec without "=" stops the setup with an error.
base::Status Knobs(const Options& o, TestAgent& agent) {
  for (const char* type : {"agent.update", "agent.restart"}) {
    agent.SetBehaviour(type, {.kind = Behaviour::kCanned, .reply_type = std::string(type) + ".ok"});
  }
  agent.SetBehaviour("agent.deleted", {.kind = Behaviour::kCanned, .reply_type = "agent.deleted.ack"});
  for (const auto& type : o.no_reply) agent.SetBehaviour(type, {.kind = Behaviour::kNoReply});
  for (const auto& spec : o.replies) {
    // Split at the first "=", so a=b=c answers type a with reply type b=c. The reply's payload
    // stays null.
    auto eq = spec.find('=');
    if (eq == std::string::npos) return base::Fail("--reply wants TYPE=REPLYTYPE: " + spec);
    agent.SetBehaviour(spec.substr(0, eq), {.kind = Behaviour::kCanned, .reply_type = spec.substr(eq + 1)});
  }
  for (const auto& spec : o.delays) {
    auto eq = spec.find('=');
    if (eq == std::string::npos) return base::Fail("--delay wants TYPE=MS: " + spec);
    // Keeps a canned answer canned; otherwise the runners answer late.
    agent.SetBehaviour(spec.substr(0, eq), {.kind = Behaviour::kRespond,
                                            .delay = std::chrono::milliseconds(std::stoll(spec.substr(eq + 1)))});
  }
  return base::Ok();
}

// Written by the signal handler and polled by the loop in Run. It is atomic because the handler
// may run on any thread at any moment.
std::atomic<bool> stop_requested{false};

// Returns the process's exit code: 0 after a normal end, 1 when the key can't be loaded or made,
// and 80 for a malformed knob. An agent that is refused or can't connect is reported and skipped,
// and the others carry on.
int Run(const Options& o) {
  // Comes first because the key and the uuid files are written into this folder.
  std::filesystem::create_directories(o.dir);
  auto key = AgentKey::LoadOrCreate(o.dir + "/agent.key");
  if (!key) {
    std::cerr << key.error().message() << "\n";
    return 1;
  }
  auto who = Identities(o);
  Json agents = Json::array();
  for (const auto& w : who) agents.push_back({{"uuid", w.uuid}, {"name", w.name}});
  // Printed before any network traffic, so with --identity a caller gets the stored key and uuids
  // without a running server.
  Print({{"event", "identity"}, {"publicKey", (*key)->PublicKeyBase64()}, {"agents", agents}});
  if (o.identity_only) return 0;

  // These three lists run in parallel: index i is the same agent in each, and all are extended
  // only after its connection and knobs have succeeded.
  std::vector<std::unique_ptr<TestAgent>> live;
  std::vector<std::size_t> printed;
  // Points into who, which must not change from here on, or the pointers would dangle.
  std::vector<const Identity*> owners;
  for (const auto& w : who) {
    if (o.enrol && !Enrol(o, **key, w)) continue;
    // Made after enrolment, so the time spent waiting for approval doesn't use up the token's
    // lifetime.
    auto claims = AgentKey::Claims(w.uuid, w.name, std::chrono::seconds(o.token_lifetime));
    claims["version"] = o.version;
    claims["os"] = o.os;
    auto agent = TestAgent::Connect({.port = o.port, .token = (*key)->Sign(claims)});
    if (!agent) {
      Print({{"event", "connect failed"}, {"uuid", w.uuid}, {"error", agent.error().message()}});
      continue;
    }
    if (auto st = Knobs(o, **agent); !st) {
      std::cerr << st.error().message() << "\n";
      // Leaving here destroys the agents connected so far, which closes their connections.
      return 80;
    }
    Print({{"event", "connected"}, {"uuid", w.uuid}});
    live.push_back(std::move(*agent));
    printed.push_back(0);
    owners.push_back(&w);
  }

  std::vector<bool> ended(live.size(), false);
  std::size_t open = live.size();
  // With no live agent the loop is skipped and the program ends with 0.
  while (open > 0 && !stop_requested) {
    for (std::size_t i = 0; i < live.size(); ++i) {
      if (ended[i]) continue;
      auto frames = live[i]->Frames();
      // Prints only what is new: with 3 frames printed and 5 recorded, it prints those at index 3
      // and 4 and leaves the counter at 5.
      for (; printed[i] < frames.size(); ++printed[i]) Print(FrameLine(*owners[i], frames[printed[i]]));
      if (live[i]->closed()) {
        ended[i] = true;
        --open;
        Print({{"event", "closed"}, {"uuid", owners[i]->uuid}});
      }
    }
    // Sets the pace of the output and the time a stop signal may wait. The times printed for
    // frames come from their arrival and don't suffer from it.
    std::this_thread::sleep_for(50ms);
  }
  return 0;
}

}  // namespace
}  // namespace orvalis::testagent

int main(int argc, char** argv) {
  using orvalis::testagent::Options;
  Options o;
  CLI::App app{"Test agent: connects to an Orvalis agent port on 127.0.0.1 (for tests only)"};
  app.add_option("--agent-port", o.port, "the server's agent port on 127.0.0.1")->required();
  app.add_option("--dir", o.dir, "folder of the agents' key and uuids (made when missing)")->required();
  app.add_option("--name", o.name, "agent name (with --count: name-0, name-1, ...)");
  app.add_option("--count", o.count, "number of agents to connect")->check(CLI::Range(1, 100000));
  app.add_flag("--enrol", o.enrol, "register first and wait for an administrator's approval");
  app.add_flag("--identity", o.identity_only, "print the identities and exit (to seed agents rows)");
  app.add_option("--version", o.version, "agent version claimed and registered");
  app.add_option("--os", o.os, "operating system claimed and registered");
  app.add_option("--no-reply", o.no_reply, "message type left unanswered (repeatable)");
  app.add_option("--reply", o.replies, "TYPE=REPLYTYPE: answer TYPE with an empty REPLYTYPE (repeatable)");
  app.add_option("--delay", o.delays, "TYPE=MS: run TYPE after MS milliseconds (repeatable)");
  app.add_option("--token-lifetime", o.token_lifetime, "seconds the connect token is valid");
  // Returns from main by itself on a bad option or a request for help, so nothing below runs in
  // those cases.
  CLI11_PARSE(app, argc, argv);
  struct sigaction sa{};
  // Does no more than set the flag, since little else is allowed inside a signal handler; Run
  // leaves its loop when it next looks.
  sa.sa_handler = [](int) { orvalis::testagent::stop_requested = true; };
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Writing to a connection the server has closed would otherwise kill the process; now the write
  // fails with an error instead.
  signal(SIGPIPE, SIG_IGN);
  // A thousand agents need a thousand sockets.
  rlimit files{};
  // Raises the soft limit to the hard one, which needs no special rights. A failure is ignored, as
  // a small number of agents fits in the old limit.
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  return orvalis::testagent::Run(o);
}
