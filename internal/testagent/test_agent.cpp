/*
 * Plays the agent's side of a TLS WebSocket to a server on 127.0.0.1. Connect opens it with a
 * coroutine on the shared I/O thread and then starts a read loop, which records each frame and
 * passes text frames with an id to Dispatch. Canned replies are queued from there, while a
 * responder works on a thread of its own and posts its reply back. Once connected, the stream and
 * its write queues are touched on the I/O thread only and need no lock; the frames, behaviours and
 * running requests are shared with callers under one mutex. Pending callbacks own the connection's
 * state, so it can outlive the TestAgent.
 */
#include "internal/testagent/test_agent.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "internal/testagent/runners.h"

namespace orvalis::testagent {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// Makes an awaited operation hand back its error code as a tuple element instead of throwing, so
// Open can turn each failure into a message of its own.
constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);

// The one I/O thread of every test agent in the process; never stopped.
struct Runtime {
  net::io_context io{1};
  // Keeps io.run() from returning while no agent has work pending; without it the thread would end
  // before the first connection or between two.
  net::executor_work_guard<net::io_context::executor_type> guard = net::make_work_guard(io);
  ssl::context tls{ssl::context::tls_client};
  std::thread thread;
  Runtime() {
    tls.set_verify_mode(ssl::verify_none);  // the server's own self-signed pair on loopback
    thread = std::thread([this] { io.run(); });
    thread.detach();
  }
};

Runtime& Rt() {
  // Left allocated on purpose: the detached thread still uses the io_context while the process
  // exits, so a destructor run at that point would pull it away.
  static auto* rt = new Runtime();
  return *rt;
}

// The ordered JSON keeps type, id and payload in this order on the wire. A payload nobody set goes
// out as null.
std::string Envelope(const std::string& type, const std::string& id, const base::Json& payload) {
  base::OrderedJson j;
  j["type"] = type;
  j["id"] = id;
  j["payload"] = payload;
  return base::DumpJson(j);
}

}  // namespace

struct TestAgent::Impl : std::enable_shared_from_this<Impl> {
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws{Rt().io, Rt().tls};
  beast::flat_buffer rbuf;
  bool stop_reading = false;  // I/O thread only
  // Each message with a flag that is true for a binary frame. I/O thread only, like the three
  // members after it.
  std::deque<std::pair<std::string, bool>> writes;
  // The stream allows one message write at a time, so this holds the next one back until the last
  // has completed.
  bool writing = false;
  // Kept apart from the messages because a ping or pong may overlap a message write, though not
  // another ping or pong.
  std::deque<bool> controls;  // true: ping, false: pong
  bool controlling = false;

  mutable std::mutex mu;  // guards everything below
  mutable std::condition_variable cv;
  std::vector<ReceivedFrame> frames;
  // Set by a failed read and by nothing else. An agent that has no read pending therefore doesn't
  // notice the end of the connection.
  bool ended = false;
  // Made per connection, so SQL sessions begun on one agent are unknown to the others.
  Responder responder = RunnerResponder();
  std::map<std::string, Behaviour> behaviours;
  // Requests a responder is working on, by id; ended by "sql.cancel".
  std::map<std::string, base::CancelFunc> inflight;
  // Ends with the connection, and with it every request still running.
  base::WithCancelResult connection = base::WithCancel(base::Context::Background());

  void Record(ReceivedFrame f) {
    std::lock_guard lock(mu);
    frames.push_back(std::move(f));
    cv.notify_all();
  }

  // Outside the coroutine: g++ 12 mishandles lambdas with captured objects
  // inside coroutine bodies.
  void Prepare(const ConnectOptions& o) {
    websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::client);
    t.handshake_timeout = o.timeout;
    // With no pings of its own and no idle limit, the agent stays silent unless a test makes it
    // act, and a quiet connection isn't dropped from this side.
    t.keep_alive_pings = false;
    t.idle_timeout = websocket::stream_base::none();
    ws.set_option(t);
    ws.read_message_max(64 << 20);
    // Runs while the upgrade request is built, so it has to be set before the handshake. The extra
    // headers come after the token, and set replaces, so an Authorization among them wins over the
    // bearer form.
    ws.set_option(websocket::stream_base::decorator([token = o.token, headers = o.headers](websocket::request_type& req) {
      if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
  }

  void InstallControl() {
    // Called from within a running read, so control frames are seen only while the agent reads.
    // They carry no type or id and are never dispatched.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view data) {
      ReceivedFrame f{};
      f.at = Clock::now();
      f.data = std::string(data);
      if (kind == websocket::frame_type::ping) f.kind = ReceivedFrame::kPing;
      if (kind == websocket::frame_type::pong) f.kind = ReceivedFrame::kPong;
      if (kind == websocket::frame_type::close) {
        f.kind = ReceivedFrame::kClose;
        f.close_code = ws.reason().code;
      }
      Record(std::move(f));
    });
  }

  // Takes the options by value because the coroutine keeps using them across suspensions. A
  // failure at any step ends it with a message naming that step.
  net::awaitable<base::Status> Open(ConnectOptions o) {
    auto& lowest = beast::get_lowest_layer(ws);
    // One deadline covers the TCP connect and the TLS handshake together.
    lowest.expires_after(o.timeout);
    auto [cec] = co_await lowest.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), o.port), kNoThrow);
    if (cec) co_return base::Fail("connect: " + cec.message());
    auto [tec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, kNoThrow);
    if (tec) co_return base::Fail("tls handshake: " + tec.message());
    // From here the WebSocket layer's own timeout applies. The lower one has to be off, or it
    // would cut the open connection later.
    lowest.expires_never();
    websocket::response_type res;
    std::string host = "127.0.0.1:" + std::to_string(o.port);
    for (const auto& [name, value] : o.headers) {
      // A Host among the extra headers also replaces the handshake's host argument; if there are
      // several, the last one counts.
      if (beast::iequals(name, "Host")) host = value;
    }
    auto [hec] = co_await ws.async_handshake(res, host, "/agent/connect", kNoThrow);
    if (hec) {
      // A refusal is reported by its status, so a 401 gives "handshake: status 401". When the
      // upgrade was answered with 101 but still failed, the error's own text is used.
      if (res.result_int() != 0 && res.result_int() != 101) {
        co_return base::Fail("handshake: status " + std::to_string(res.result_int()));
      }
      co_return base::Fail("handshake: " + hec.message());
    }
    InstallControl();
    co_return base::Ok();
  }

  void Read() {
    ws.async_read(rbuf, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        std::lock_guard lock(self->mu);
        self->ended = true;
        // Ends the parent of every running request's context, so responders blocked on it can
        // stop. The loop isn't started again after an error.
        self->connection.cancel();
        self->cv.notify_all();
        return;
      }
      ReceivedFrame f{};
      f.at = Clock::now();
      f.kind = self->ws.got_text() ? ReceivedFrame::kText : ReceivedFrame::kBinary;
      f.data = beast::buffers_to_string(self->rbuf.data());
      self->rbuf.consume(self->rbuf.size());
      if (f.kind == ReceivedFrame::kText) {
        // Parsing without exceptions gives a value that isn't an object for bad JSON. Such text is
        // still recorded, with an empty type and id.
        auto j = base::Json::parse(f.data, nullptr, false);
        if (j.is_object()) {
          f.type = j.value("type", "");
          f.id = j.value("id", "");
          f.payload = j.value("payload", base::Json());
        }
      }
      // Recorded before it is answered, so a test that has seen the effect of a reply also finds
      // the request in Frames.
      self->Record(f);
      // A cancel is never dispatched, so no behaviour set for this type takes effect.
      if (f.type == "sql.cancel") {
        self->Cancel(f.id);
      } else if (!f.id.empty()) {
        self->Dispatch(f);
      }
      // Tested after the frame is handled: the read that was pending when StopReading came still
      // has its frame recorded and answered.
      if (!self->stop_reading) self->Read();
    });
  }

  void Cancel(const std::string& id) {
    std::lock_guard lock(mu);
    // An id that isn't there belongs to a request already finished, and is ignored. The entry
    // itself is removed by the request's thread.
    if (auto it = inflight.find(id); it != inflight.end()) it->second();
  }

  // Copies the behaviour and the responder under the lock and works on the copies, so a test may
  // replace them while a request is being answered. A type without an entry gets the default
  // behaviour, the responder without delay.
  void Dispatch(const ReceivedFrame& request) {
    Behaviour b;
    Responder respond;
    {
      std::lock_guard lock(mu);
      if (auto it = behaviours.find(request.type); it != behaviours.end()) b = it->second;
      respond = responder;
    }
    std::vector<std::pair<std::string, bool>> out;
    const std::string canned = Envelope(b.reply_type, request.id, b.reply_payload);
    switch (b.kind) {
      case Behaviour::kNoReply: return;
      case Behaviour::kRespond:
        if (respond) Respond(request, std::move(respond), b.delay);
        return;
      case Behaviour::kCanned: out = {{canned, false}}; break;
      case Behaviour::kTwice: out = {{canned, false}, {canned, false}}; break;
      // Request id "7" is answered under "foreign-7".
      case Behaviour::kForeignId: out = {{Envelope(b.reply_type, "foreign-" + request.id, b.reply_payload), false}}; break;
      case Behaviour::kOtherType: out = {{Envelope("unexpected.type", request.id, b.reply_payload), false}}; break;
      case Behaviour::kNonJson: out = {{"this is not json", false}}; break;
      case Behaviour::kBinary: out = {{canned, true}}; break;
    }
    if (b.delay.count() <= 0) {
      for (auto& [text, binary] : out) Queue(std::move(text), binary);
      return;
    }
    auto timer = std::make_shared<net::steady_timer>(Rt().io, b.delay);
    // The handler holds the timer itself, since destroying it would cancel the wait. Both copies
    // of a doubled reply go out after the one delay.
    timer->async_wait([self = shared_from_this(), timer, out](beast::error_code) {
      for (auto [text, binary] : out) self->Queue(std::move(text), binary);
    });
  }

  // A responder may block (a real statement or command), so it gets a
  // thread of its own.
  void Respond(const ReceivedFrame& request, Responder respond, std::chrono::milliseconds delay) {
    auto [ctx, cancel] = base::WithCancel(connection.ctx);
    {
      std::lock_guard lock(mu);
      // Entered on the I/O thread before the next frame is read, so a cancel that follows the
      // request directly finds it.
      inflight[request.id] = cancel;
    }
    std::thread([self = shared_from_this(), request, respond = std::move(respond), delay, ctx, cancel] {
      // A cancel doesn't cut this sleep short; the responder then starts with a context that has
      // already ended.
      std::this_thread::sleep_for(delay);
      auto reply = respond(ctx, request);
      {
        std::lock_guard lock(self->mu);
        self->inflight.erase(request.id);
      }
      cancel();
      if (reply) self->Send(Envelope(reply->type, request.id, reply->payload), false);
    }).detach();
  }

  void Send(std::string text, bool binary) {
    net::post(Rt().io, [self = shared_from_this(), text = std::move(text), binary]() mutable {
      self->Queue(std::move(text), binary);
    });
  }

  // I/O thread.
  void Queue(std::string text, bool binary) {
    writes.emplace_back(std::move(text), binary);
    Pump();
  }
  void Pump() {
    if (writing || writes.empty()) return;
    writing = true;
    // The write doesn't copy its buffer, so the handler keeps the text alive until it completes.
    auto data = std::make_shared<std::string>(std::move(writes.front().first));
    // Sets the kind of the next message, which is why it is done only when no write is running.
    ws.binary(writes.front().second);
    writes.pop_front();
    ws.async_write(net::buffer(*data), [self = shared_from_this(), data](beast::error_code, std::size_t) {
      // The error is ignored and the queue moves on; a lost connection is noticed by the read
      // loop.
      self->writing = false;
      self->Pump();
    });
  }
  void Control(bool ping) {
    net::post(Rt().io, [self = shared_from_this(), ping] {
      self->controls.push_back(ping);
      self->PumpControl();
    });
  }
  void PumpControl() {
    if (controlling || controls.empty()) return;
    controlling = true;
    bool ping = controls.front();
    controls.pop_front();
    auto done = [self = shared_from_this()](beast::error_code) {
      self->controlling = false;
      self->PumpControl();
    };
    if (ping) {
      ws.async_ping({}, done);
    } else {
      ws.async_pong({}, done);
    }
  }
};

TestAgent::TestAgent(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Only posts the close and returns at once. The posted handler shares the state, so the socket is
// still there when its turn comes.
TestAgent::~TestAgent() { CloseAbruptly(); }

base::Result<std::unique_ptr<TestAgent>> TestAgent::Connect(const ConnectOptions& options) {
  auto impl = std::make_shared<Impl>();
  impl->Prepare(options);
  auto opened = net::co_spawn(Rt().io, impl->Open(options), net::use_future);
  // Blocks the caller until the handshake is settled. On the I/O thread this would wait for
  // itself.
  base::Status st = opened.get();
  if (!st) return base::Fail(st.error());
  if (options.read) net::post(Rt().io, [impl] { impl->Read(); });
  return std::unique_ptr<TestAgent>(new TestAgent(std::move(impl)));
}

// Applies to requests dispatched from now on; those already running keep the responder they
// started with.
void TestAgent::SetResponder(Responder responder) {
  std::lock_guard lock(impl_->mu);
  impl_->responder = std::move(responder);
}

void TestAgent::SetBehaviour(const std::string& type, Behaviour behaviour) {
  std::lock_guard lock(impl_->mu);
  impl_->behaviours[type] = std::move(behaviour);
}

void TestAgent::SendText(std::string message) { impl_->Send(std::move(message), false); }
void TestAgent::SendBinary(std::string message) { impl_->Send(std::move(message), true); }
void TestAgent::SendPing() { impl_->Control(true); }
void TestAgent::SendPong() { impl_->Control(false); }

void TestAgent::StopReading() {
  net::post(Rt().io, [impl = impl_] { impl->stop_reading = true; });
}

void TestAgent::CloseAbruptly() {
  net::post(Rt().io, [impl = impl_] {
    boost::system::error_code ec;
    beast::get_lowest_layer(impl->ws).socket().close(ec);
  });
}

std::vector<ReceivedFrame> TestAgent::Frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}

std::vector<ReceivedFrame> TestAgent::Requests(const std::string& type) const {
  std::lock_guard lock(impl_->mu);
  std::vector<ReceivedFrame> out;
  for (const auto& f : impl_->frames) {
    if (f.kind == ReceivedFrame::kText && f.type == type) out.push_back(f);
  }
  return out;
}

// Looks through all frames since the connection began, so one that came before the call counts and
// the earliest match is returned. The predicate runs with the lock held and must not call this
// agent's methods, which would deadlock. On timeout the result is empty.
std::optional<ReceivedFrame> TestAgent::WaitFor(const std::function<bool(const ReceivedFrame&)>& match,
                                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  std::optional<ReceivedFrame> found;
  impl_->cv.wait_for(lock, timeout, [&] {
    for (const auto& f : impl_->frames) {
      if (match(f)) {
        found = f;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<ReceivedFrame> TestAgent::WaitForType(const std::string& type, std::chrono::milliseconds timeout) const {
  return WaitFor([&](const ReceivedFrame& f) { return f.kind == ReceivedFrame::kText && f.type == type; }, timeout);
}

// Returns true at once when the connection has already ended, and false on timeout.
bool TestAgent::WaitClosed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->ended; });
}

bool TestAgent::closed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ended;
}

}  // namespace orvalis::testagent
