// The only translation unit of the server that sees Beast and Asio.
#include "restframe/listener.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "internal/base/context.h"
#include "internal/log/log.h"
#include "restframe/restresponse/restresponse.h"

// The WebSocket layer closes its next layer through teardown. For our
// upgraded sockets it closes the socket at once: no TLS shutdown is awaited
// from an agent that may be gone, and a refusal (a message too big) keeps
// its own reason instead of the shutdown's.
namespace boost::beast {
template <class Next, class Buffer>
void teardown(role_type, buffered_read_stream<Next, Buffer>& s, error_code& ec) {
  get_lowest_layer(s).socket().close(ec);
  ec = {};
}
template <class Next, class Buffer, class Handler>
void async_teardown(role_type, buffered_read_stream<Next, Buffer>& s, Handler&& handler) {
  error_code ignored;
  get_lowest_layer(s).socket().close(ignored);
  net::post(s.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
}
}  // namespace boost::beast

namespace orvalis::restframe {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);

log::Logger Log() { return log::Logger().With({{"component", "http"}}); }

// An unlinked temporary file (mode 0600, in the system temporary folder):
// nothing is left behind however the request ends.
int OpenTempFile() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = (dir / "orvalis-upload-XXXXXX").string();
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

struct TempFile {
  int fd = -1;
  std::uint64_t size = 0;
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
  }
};

// A request body held in memory up to `memory_limit` bytes; one that grows
// past it, or is declared longer, goes to a temporary file instead, so an
// upload never sits in memory whole.
struct SpillBody {
  struct value_type {
    std::size_t memory_limit = std::numeric_limits<std::size_t>::max();
    std::string text;
    std::shared_ptr<TempFile> file;
    std::string failure;  // why the file could not be written
  };

  static std::uint64_t size(const value_type& v) { return v.file ? v.file->size : v.text.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      if (length && *length > body_.memory_limit) {
        Spill(ec);
      } else if (length) {
        body_.text.reserve(static_cast<std::size_t>(*length));
      }
    }

    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      const std::size_t n = net::buffer_size(buffers);
      if (!body_.file && body_.text.size() + n > body_.memory_limit) Spill(ec);
      for (auto b : beast::buffers_range_ref(buffers)) {
        if (ec) return 0;
        if (body_.file) {
          Append(static_cast<const char*>(b.data()), b.size(), ec);
        } else {
          body_.text.append(static_cast<const char*>(b.data()), b.size());
        }
      }
      return ec ? 0 : n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    void Fail(std::string why, beast::error_code& ec) {
      body_.failure = std::move(why);
      ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
    }
    void Spill(beast::error_code& ec) {
      auto file = std::make_shared<TempFile>();
      file->fd = OpenTempFile();
      if (file->fd < 0) return Fail(std::string("create temporary file: ") + std::strerror(errno), ec);
      body_.file = std::move(file);
      std::string held = std::move(body_.text);
      body_.text = std::string();
      Append(held.data(), held.size(), ec);
    }
    void Append(const char* data, std::size_t n, beast::error_code& ec) {
      while (n > 0) {
        const ssize_t w = ::write(body_.file->fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return Fail(std::string("write temporary file: ") + std::strerror(errno), ec);
        data += w;
        n -= static_cast<std::size_t>(w);
        body_.file->size += static_cast<std::uint64_t>(w);
      }
    }

    value_type& body_;
  };
};

// One single-threaded io_context per I/O thread: a connection lives on one
// of them for its whole life, so its handlers need no strand and posts from
// inside its thread skip the shared queue's lock.
class Runtime final : public IoRuntime {
 public:
  Runtime(int io_threads, int worker_threads) : pool_(static_cast<std::size_t>(worker_threads)) {
    const int n = std::max(io_threads, 1);
    for (int i = 0; i < n; ++i) {
      ios_.push_back(std::make_unique<net::io_context>(1));
      guards_.push_back(net::make_work_guard(*ios_.back()));
    }
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([io = ios_[static_cast<std::size_t>(i)].get()] {
        while (true) {
          try {
            io->run();
            return;
          } catch (...) {
            log::LogUnexpected(Log(), "http i/o thread");
          }
        }
      });
    }
  }
  ~Runtime() override {
    guards_.clear();
    for (auto& io : ios_) io->stop();
    for (auto& t : threads_) t.join();
    pool_.join();
  }

  // Connections are spread over the I/O threads in turn.
  net::io_context& NextIo() { return *ios_[next_.fetch_add(1, std::memory_order_relaxed) % ios_.size()]; }
  net::io_context& FirstIo() { return *ios_.front(); }

  std::vector<std::unique_ptr<net::io_context>> ios_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards_;
  std::atomic<std::size_t> next_{0};
  net::thread_pool pool_;
  std::vector<std::thread> threads_;
};

// What the listener knows of each of its connections, for a stop.
class Connection {
 public:
  virtual ~Connection() = default;
  // Closes the connection when it waits for a request or streams; a busy one
  // is asked to close after its answer.
  virtual void CloseIfIdle() = 0;
  virtual void ForceClose() = 0;
};

// Held by the listener and its connections; the runtime outlives both (the
// Listener handle keeps it), so a connection never drops the last reference
// on an I/O thread.
struct ListenerState {
  Runtime* runtime = nullptr;
  const router::Router* router = nullptr;
  ServerLimits limits;
  std::shared_ptr<ssl::context> tls;
  std::string address;
  std::uint16_t port = 0;
  std::optional<tcp::acceptor> acceptor;
  std::atomic<bool> stopping{false};
  std::atomic<bool> accept_done{false};

  std::mutex connections_mu;
  std::condition_variable connections_cv;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;

  void Add(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(connections_mu);
    connections.emplace(c.get(), c);
  }
  void Remove(Connection* c) {
    std::lock_guard lock(connections_mu);
    connections.erase(c);
    connections_cv.notify_all();
  }
  std::size_t Count() {
    std::lock_guard lock(connections_mu);
    return connections.size();
  }
  std::vector<std::shared_ptr<Connection>> Snapshot() {
    std::lock_guard lock(connections_mu);
    std::vector<std::shared_ptr<Connection>> out;
    for (auto& [_, weak] : connections) {
      if (auto c = weak.lock()) out.push_back(std::move(c));
    }
    return out;
  }
};

template <typename Stream>
constexpr bool kIsTls = !std::is_same_v<Stream, beast::tcp_stream>;

template <typename Stream>
class Session;

// The transport of an event stream; every operation hops onto the
// connection's I/O thread.
template <typename Stream>
class StreamHandle final : public router::ResponseStream {
 public:
  explicit StreamHandle(std::shared_ptr<Session<Stream>> session) : session_(std::move(session)) {}
  void AsyncWrite(std::string bytes, std::function<void(bool)> done) override;
  void StartTicker(std::chrono::milliseconds period, std::function<void()> tick) override;
  void OnClosed(std::function<void()> closed) override;
  void Close() override;

 private:
  std::shared_ptr<Session<Stream>> session_;
};

// A connection after a WebSocket upgrade: one read loop, at most one text
// write and one ping at a time, and timers for the read deadline, the write
// limits and the owner's delayed work. Everything runs on the connection's
// I/O thread; the public members post there.
template <typename Stream>
class WsSession final : public router::WebSocket,
                        public Connection,
                        public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  using Buffered = beast::buffered_read_stream<Stream, beast::flat_buffer>;

  WsSession(Stream stream, std::shared_ptr<ListenerState> listener)
      : ws_(std::move(stream)), listener_(std::move(listener)), deadline_(ws_.get_executor()),
        write_timer_(ws_.get_executor()), ping_timer_(ws_.get_executor()) {}

  // Bytes already read past the handshake request.
  beast::flat_buffer& PreRead() { return ws_.next_layer().buffer(); }

  template <typename Body, typename Handler>
  void Accept(const http::request<Body>& head, Handler&& handler) {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::server);
    t.handshake_timeout = listener_->limits.header_timeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(0);
    ws_.async_accept(head, std::forward<Handler>(handler));
  }

  void Start(Callbacks callbacks) override {
    net::post(ws_.get_executor(), [self = this->shared_from_this(), cb = std::move(callbacks)]() mutable {
      if (self->finished_) return;
      self->cb_ = std::move(cb);
      self->ws_.control_callback([s = self.get()](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping && s->cb_.ping) s->cb_.ping();
        if (kind == websocket::frame_type::pong && s->cb_.pong) s->cb_.pong();
      });
      self->Read();
    });
  }

  void SendText(std::string message, Duration limit, std::function<void(bool)> done) override {
    net::post(ws_.get_executor(), [self = this->shared_from_this(), message = std::move(message), limit,
                                   done = std::move(done)]() mutable {
      if (self->finished_) return done(false);
      auto data = std::make_shared<std::string>(std::move(message));
      self->Limit(self->write_timer_, limit);
      self->ws_.text(true);
      self->ws_.async_write(net::buffer(*data), [self, data, done = std::move(done)](beast::error_code ec, std::size_t) {
        self->write_timer_.cancel();
        done(!ec);
      });
    });
  }

  void SendPing(Duration limit, std::function<void(bool)> done) override {
    net::post(ws_.get_executor(), [self = this->shared_from_this(), limit, done = std::move(done)]() mutable {
      if (self->finished_) return done(false);
      self->Limit(self->ping_timer_, limit);
      self->ws_.async_ping({}, [self, done = std::move(done)](beast::error_code ec) {
        self->ping_timer_.cancel();
        done(!ec);
      });
    });
  }

  void SetReadLimit(std::size_t bytes) override {
    net::post(ws_.get_executor(), [self = this->shared_from_this(), bytes] { self->ws_.read_message_max(bytes); });
  }

  void SetReadDeadline(Duration after) override {
    net::post(ws_.get_executor(), [self = this->shared_from_this(), after] {
      if (self->finished_) return;
      self->deadline_.expires_after(after);
      self->deadline_.async_wait([self](beast::error_code ec) {
        if (!ec) self->EndWith(End::kDeadline);
      });
    });
  }

  void After(Duration delay, std::function<void()> fn) override {
    net::post(ws_.get_executor(), [self = this->shared_from_this(), delay, fn = std::move(fn)]() mutable {
      if (self->finished_) return;
      std::erase_if(self->timers_, [](const auto& t) { return t->expiry() <= net::steady_timer::clock_type::now(); });
      auto timer = std::make_shared<net::steady_timer>(self->ws_.get_executor(), delay);
      self->timers_.push_back(timer);
      timer->async_wait([self, timer, fn = std::move(fn)](beast::error_code ec) {
        if (!ec && !self->finished_) fn();
      });
    });
  }

  void Close() override {
    net::post(ws_.get_executor(), [self = this->shared_from_this()] { self->EndWith(End::kLocal); });
  }
  void CloseIfIdle() override { Close(); }
  void ForceClose() override { Close(); }

 private:
  // A write or ping still under way at its limit ends the socket.
  void Limit(net::steady_timer& timer, Duration limit) {
    timer.expires_after(limit);
    timer.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->EndWith(End::kWriteFailed);
    });
  }

  void Read() {
    ws_.async_read(rbuf_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->Finish(ec == websocket::error::message_too_big ? End::kTooBig : End::kPeer);
        return;
      }
      std::string message = beast::buffers_to_string(self->rbuf_.data());
      self->rbuf_.consume(self->rbuf_.size());
      if (self->cb_.message) self->cb_.message(std::move(message), self->ws_.got_binary());
      if (!self->finished_ && !self->reason_) self->Read();
    });
  }

  // Closes the socket now; the pending read then ends with `reason`.
  void EndWith(End reason) {
    if (!reason_) reason_ = reason;
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    if (!started()) Finish(reason);
  }

  bool started() const { return static_cast<bool>(cb_.closed) || finished_; }

  void Finish(End reason) {
    if (finished_) return;
    finished_ = true;
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    deadline_.cancel();
    write_timer_.cancel();
    ping_timer_.cancel();
    for (auto& t : timers_) t->cancel();
    timers_.clear();
    Callbacks cb = std::move(cb_);
    cb_ = {};
    listener_->Remove(this);
    if (cb.closed) cb.closed(reason_ ? *reason_ : reason);
  }

  websocket::stream<Buffered> ws_;
  std::shared_ptr<ListenerState> listener_;
  beast::flat_buffer rbuf_;
  net::steady_timer deadline_;
  net::steady_timer write_timer_;
  net::steady_timer ping_timer_;
  std::vector<std::shared_ptr<net::steady_timer>> timers_;
  Callbacks cb_;
  std::optional<End> reason_;
  bool finished_ = false;
};

template <typename Stream>
class Session final : public Connection, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Stream stream, std::shared_ptr<ListenerState> listener)
      : stream_(std::move(stream)), executor_(stream_.get_executor()), listener_(std::move(listener)) {}

  void Start() {
    auto& sock = Socket();
    boost::system::error_code ec;
    auto remote = sock.remote_endpoint(ec);
    if (!ec) {
      remote_ip_ = remote.address().to_string();
      remote_port_ = remote.port();
    }
    auto local = sock.local_endpoint(ec);
    if (!ec) local_port_ = local.port();
    net::co_spawn(stream_.get_executor(), Run(this->shared_from_this()), net::detached);
  }

  void CloseIfIdle() override {
    net::post(executor_, [self = this->shared_from_this()] {
      if (self->upgraded_) return;  // the WebSocket session answers for itself
      if (self->phase_ == Phase::kBusy) {
        self->close_after_answer_ = true;
      } else {
        self->CloseSocket();
      }
    });
  }

  void ForceClose() override {
    net::post(executor_, [self = this->shared_from_this()] {
      self->cancel_request_();
      if (!self->upgraded_) self->CloseSocket();
    });
  }

  // Event-stream operations, on the connection's I/O thread.
  void StreamWrite(std::string bytes, std::function<void(bool)> done) {
    if (stream_closed_ || stream_closing_) {
      done(false);
      return;
    }
    writing_ = true;
    auto data = std::make_shared<std::string>(std::move(bytes));
    net::async_write(stream_, http::make_chunk(net::buffer(*data)),
                     [self = this->shared_from_this(), data, done = std::move(done)](beast::error_code ec, std::size_t) {
                       self->writing_ = false;
                       done(!ec);
                       if (self->stream_closing_) self->FinishStream();
                     });
  }
  void StreamTicker(std::chrono::milliseconds period, std::function<void()> tick) {
    if (stream_closed_) return;
    ticker_.emplace(stream_.get_executor());
    ticker_period_ = period;
    tick_ = std::move(tick);
    ArmTicker();
  }
  void StreamOnClosed(std::function<void()> closed) {
    if (stream_closed_) {
      closed();
      return;
    }
    on_closed_ = std::move(closed);
  }
  void StreamClose() {
    if (stream_closed_ || stream_closing_) return;
    stream_closing_ = true;
    // A client that does not read holds a write open; it is dropped at once.
    if (writing_) {
      CloseSocket();
    } else {
      FinishStream();
    }
  }
  auto executor() { return executor_; }

 private:
  using Head = http::request<SpillBody>;

  using UpgradeDone = std::shared_ptr<std::promise<base::Result<std::shared_ptr<router::WebSocket>>>>;

  // On the I/O thread while the chain waits: the read kept open for the
  // request is stopped first, so its bytes (a frame sent right behind the
  // handshake) join the buffer; then the stream, with everything read past
  // the request, goes to a WebSocket session that answers the handshake.
  void Upgrade(const Head& head, UpgradeDone done) {
    if (watching_) {
      after_watch_ = [this, &head, done] { Upgrade(head, done); };
      StopWatching();
      return;
    }
    if (peer_gone_) {
      done->set_value(base::Fail("websocket: the client went away"));
      return;
    }
    upgraded_ = true;
    auto ws = std::make_shared<WsSession<Stream>>(std::move(stream_), listener_);
    auto& pre = ws->PreRead();
    pre.commit(net::buffer_copy(pre.prepare(buffer_.size()), buffer_.data()));
    buffer_.consume(buffer_.size());
    ws->Accept(head, [ws, done, st = listener_](beast::error_code ec) {
      if (ec) {
        done->set_value(base::Fail("websocket: " + ec.message()));
        return;
      }
      st->Add(ws);
      done->set_value(std::shared_ptr<router::WebSocket>(ws));
    });
  }

  router::RequestContext::WebSocketUpgrader Upgrader(const Head& head) {
    return [self = this->shared_from_this(), &head]() -> base::Result<std::shared_ptr<router::WebSocket>> {
      auto done = std::make_shared<std::promise<base::Result<std::shared_ptr<router::WebSocket>>>>();
      auto result = done->get_future();
      net::post(self->executor_, [self, &head, done] { self->Upgrade(head, done); });
      return result.get();
    };
  }

  enum class Phase { kIdle, kBusy, kStream };

  tcp::socket& Socket() { return beast::get_lowest_layer(stream_).socket(); }
  beast::tcp_stream& Tcp() { return beast::get_lowest_layer(stream_); }

  void CloseSocket() {
    boost::system::error_code ec;
    Socket().shutdown(tcp::socket::shutdown_both, ec);
    Socket().close(ec);
  }

  void ArmTicker() {
    ticker_->expires_after(ticker_period_);
    ticker_->async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || self->stream_closed_) return;
      self->tick_();
      self->ArmTicker();
    });
  }

  void FinishStream() {
    writing_ = true;
    net::async_write(stream_, http::make_chunk_last(), [self = this->shared_from_this()](beast::error_code, std::size_t) {
      self->writing_ = false;
      self->CloseSocket();
    });
  }

  void MarkStreamClosed() {
    if (stream_closed_) return;
    stream_closed_ = true;
    if (ticker_) ticker_->cancel();
    if (auto cb = std::move(on_closed_)) cb();
    tick_ = nullptr;
  }

  static net::awaitable<void> Run(std::shared_ptr<Session> self) {
    try {
      co_await self->Serve();
    } catch (...) {
      log::LogUnexpected(Log(), "http connection");
    }
    self->MarkStreamClosed();
    if (!self->upgraded_ && self->Socket().is_open()) {
      if constexpr (kIsTls<Stream>) {
        self->Tcp().expires_after(std::chrono::seconds(1));
        co_await self->stream_.async_shutdown(kNoThrow);
      }
      self->CloseSocket();
    }
    self->listener_->Remove(self.get());
  }

  // Reads the first bytes of the next request (decrypted, for TLS: the TLS
  // layer may already hold them, so the socket's readiness is no guide);
  // false on time-out or close.
  net::awaitable<bool> WaitForRequest(std::chrono::milliseconds timeout) {
    Tcp().expires_after(timeout);
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(8192), kNoThrow);
    if (ec) co_return false;
    buffer_.commit(n);
    co_return true;
  }

  net::awaitable<void> Serve() {
    const ServerLimits& limits = listener_->limits;
    if constexpr (kIsTls<Stream>) {
      Tcp().expires_after(limits.header_timeout);
      auto [ec] = co_await stream_.async_handshake(ssl::stream_base::server, kNoThrow);
      if (ec) co_return;
    }
    bool first = true;
    while (true) {
      if (buffer_.size() == 0) {
        phase_ = Phase::kIdle;
        if (listener_->stopping || close_after_answer_) co_return;
        if (!co_await WaitForRequest(first ? limits.header_timeout : limits.idle_timeout)) co_return;
      }
      first = false;
      phase_ = Phase::kBusy;
      bool keep_going = co_await ServeOne();
      if (!keep_going || listener_->stopping || close_after_answer_) co_return;
    }
  }

  net::awaitable<void> WriteSimple(http::status status, std::string body = {}) {
    http::response<http::string_body> res{status, 11};
    if (!body.empty()) res.set(http::field::content_type, "application/json");
    res.body() = std::move(body);
    res.keep_alive(false);
    res.prepare_payload();
    Tcp().expires_after(listener_->limits.write_timeout);
    co_await http::async_write(stream_, res, kNoThrow);
  }

  // Reads and drops what the client still sends after a refusal, for a
  // moment and a few megabytes at most, so that closing does not reset the
  // connection before the client has read the answer.
  net::awaitable<void> Drain() {
    constexpr std::size_t kDrainBytes = 8 << 20;
    Tcp().expires_after(std::chrono::seconds(1));
    std::size_t total = 0;
    std::vector<char> sink(64 * 1024);
    while (total < kDrainBytes) {
      auto [ec, n] = co_await stream_.async_read_some(net::buffer(sink), kNoThrow);
      if (ec) break;
      total += n;
    }
  }

  // One request and its answer; false when the connection must end.
  net::awaitable<bool> ServeOne() {
    const ServerLimits& limits = listener_->limits;
    http::request_parser<SpillBody> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
    // The route decides the body cap once the header is in; Beast would
    // otherwise judge Content-Length against its own default while parsing it.
    parser.body_limit(boost::none);
    Tcp().expires_after(limits.header_timeout);
    auto [hec, hn] = co_await http::async_read_header(stream_, buffer_, parser, kNoThrow);
    if (hec) {
      if (hec == http::error::header_limit) co_await WriteSimple(http::status::request_header_fields_too_large);
      else if (hec != beast::error::timeout && hec != http::error::end_of_stream && hec != net::error::eof &&
               hec != net::error::operation_aborted)
        co_await WriteSimple(http::status::bad_request);
      co_return false;
    }

    router::Request req;
    auto& head = parser.get();
    req.method = std::string(head.method_string());
    if (!req.SetTarget(head.target())) {
      co_await WriteSimple(http::status::bad_request);
      co_return false;
    }
    for (const auto& f : head) req.headers.Add(f.name_string(), f.value());
    req.remote_ip = remote_ip_;
    req.remote_port = remote_port_;
    req.local_port = local_port_;
    req.tls = kIsTls<Stream>;

    router::Router::Match match = listener_->router->Find(req.method, req.path);
    std::size_t limit = match.options.max_body_bytes;
    auto too_large = [&]() -> net::awaitable<void> {
      co_await WriteSimple(http::status::payload_too_large,
                           restresponse::ErrorEnvelope(restresponse::Code::PayloadTooLarge, "Request body too large"));
      co_await Drain();
    };
    if (head.has_content_length() && *parser.content_length() > limit) {
      co_await too_large();
      co_return false;
    }
    parser.body_limit(limit);
    parser.get().body().memory_limit = match.options.memory_body_bytes;
    if (!parser.is_done()) {
      if (beast::iequals(head[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, head.version()};
        Tcp().expires_after(limits.write_timeout);
        auto [cec, cn] = co_await http::async_write(stream_, cont, kNoThrow);
        if (cec) co_return false;
      }
      Tcp().expires_after(limits.body_timeout);
      auto [bec, bn] = co_await http::async_read(stream_, buffer_, parser, kNoThrow);
      if (bec == http::error::body_limit) {
        co_await too_large();
        co_return false;
      }
      if (bec) {
        if (const auto& failure = parser.get().body().failure; !failure.empty()) {
          Log().Error("store request body", {{"error", failure}, {"path", req.path}});
          co_await WriteSimple(http::status::internal_server_error);
        }
        co_return false;
      }
    }
    Tcp().expires_never();
    req.body = std::move(parser.get().body().text);
    if (auto& spilled = parser.get().body().file) {
      req.body_file = std::make_shared<router::FileBody>(std::exchange(spilled->fd, -1), 0, spilled->size);
      spilled.reset();
    }
    const bool keep_alive = parser.get().keep_alive();
    const bool head_only = req.method == "HEAD";
    const unsigned version = parser.get().version();

    router::Response res;
    co_await RunChain(req, res, std::move(match), parser.get());
    if (upgraded_) co_return false;

    if (res.streaming()) {
      co_await ServeStream(res, version);
      co_return false;
    }
    if (res.file_body) co_return co_await WriteFileAnswer(res, version, keep_alive, head_only);
    http::response<http::string_body> out;
    out.version(version);
    out.result(static_cast<unsigned>(res.status));
    for (const auto& f : res.headers.fields()) {
      if (f.name.find_first_of("\r\n") != std::string::npos || f.value.find_first_of("\r\n") != std::string::npos)
        continue;
      out.insert(f.name, f.value);
    }
    const bool bodiless = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
    if (head_only) {
      out.content_length(res.body.size());
    } else if (!bodiless) {
      out.body() = std::move(res.body);
      out.prepare_payload();
    }
    out.keep_alive(keep_alive && !listener_->stopping && !close_after_answer_);
    Tcp().expires_after(limits.write_timeout);
    http::response_serializer<http::string_body> sr{out};
    if (head_only) sr.split(true);
    beast::error_code wec;
    if (head_only) {
      std::tie(wec, std::ignore) = co_await http::async_write_header(stream_, sr, kNoThrow);
    } else {
      std::tie(wec, std::ignore) = co_await http::async_write(stream_, sr, kNoThrow);
    }
    co_return !wec && out.keep_alive();
  }

  // An answer whose body is read from a file one piece at a time, each
  // piece with its own write time-out, so memory stays flat and a slow
  // reader of a large file is not cut off. A file that ends early (cut
  // short meanwhile) ends the connection: the length was already promised.
  net::awaitable<bool> WriteFileAnswer(const router::Response& res, unsigned version, bool keep_alive,
                                       bool head_only) {
    constexpr std::size_t kPieceBytes = 256 * 1024;
    const router::FileBody& file = *res.file_body;
    http::response<http::empty_body> out{static_cast<http::status>(res.status), version};
    for (const auto& f : res.headers.fields()) {
      if (f.name.find_first_of("\r\n") != std::string::npos || f.value.find_first_of("\r\n") != std::string::npos)
        continue;
      out.insert(f.name, f.value);
    }
    out.content_length(file.length());
    out.keep_alive(keep_alive && !listener_->stopping && !close_after_answer_);
    http::response_serializer<http::empty_body> sr{out};
    Tcp().expires_after(listener_->limits.write_timeout);
    auto [hec, hn] = co_await http::async_write_header(stream_, sr, kNoThrow);
    if (hec) co_return false;
    if (head_only) co_return out.keep_alive();
    std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, file.length())));
    for (std::uint64_t sent = 0; sent < file.length();) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), file.length() - sent));
      const ssize_t n = ::pread(file.fd(), piece.data(), want, static_cast<off_t>(file.offset() + sent));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Log().Warn("file answer ended early", {{"sent", static_cast<std::int64_t>(sent)},
                                               {"length", static_cast<std::int64_t>(file.length())}});
        co_return false;
      }
      Tcp().expires_after(listener_->limits.write_timeout);
      auto [wec, wn] = co_await net::async_write(stream_, net::buffer(piece.data(), static_cast<std::size_t>(n)),
                                                 kNoThrow);
      if (wec) co_return false;
      sent += static_cast<std::uint64_t>(n);
    }
    co_return out.keep_alive();
  }

  // Built outside the coroutine: g++ 12 mishandles lambdas with captured
  // objects inside coroutine bodies.
  std::function<void()> Work(router::Request& req, router::Response& res, const base::Context& ctx,
                             router::Router::Match& match, const Head& head) {
    return [&req, &res, &ctx, &match, upgrader = Upgrader(head)] {
      router::RequestContext c(req, res, ctx);
      c.SetWebSocketUpgrader(upgrader);
      try {
        c.Run(std::move(match.chain), std::move(match.params), std::move(match.full_path));
      } catch (...) {
        log::LogUnexpected(Log(), "http handler");
        res = router::Response();
        res.status = 500;
      }
    };
  }

  // `work` stays in the coroutine's frame until `chain_done` is set; both the
  // chain's end and the read's end are seen on the I/O thread, and the timer
  // only wakes the coroutine.
  void PostChain(const std::function<void()>& work, bool& chain_done, net::steady_timer& wake) {
    net::post(listener_->runtime->pool_, [&work, &chain_done, &wake, home = executor_] {
      work();
      net::post(home, [&chain_done, &wake] {
        chain_done = true;
        wake.cancel();
      });
    });
  }

  // The chain runs on a worker thread; the coroutine resumes on the
  // connection's I/O thread. A plain posted function rather than a spawned
  // coroutine keeps the hand-off to one allocation and one wake-up each way.
  // Meanwhile one read stays open on the connection, so the request's
  // context ends as soon as the client goes away (a dry run then stops its
  // step); bytes of a pipelined next request are kept in the buffer.
  net::awaitable<void> RunChain(router::Request& req, router::Response& res, router::Router::Match match,
                                const Head& head) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_request_ = cancel;
    auto work = Work(req, res, ctx, match, head);
    net::steady_timer wake(executor_, net::steady_timer::time_point::max());
    bool chain_done = false;
    PostChain(work, chain_done, wake);
    watch_wake_ = &wake;
    WatchPeer();
    while (!chain_done) co_await wake.async_wait(kNoThrow);
    if (watching_) {
      StopWatching();
      while (watching_) co_await wake.async_wait(kNoThrow);
    }
    watch_wake_ = nullptr;
    watch_stopped_ = false;
    cancel_request_ = base::CancelFunc();
    if (peer_gone_) close_after_answer_ = true;
  }

  // One read at a time while the chain runs, until the client goes away or
  // the kept bytes reach the header limit (a client then has a whole next
  // request waiting and is not read further until its turn).
  // Cancelling the socket's pending read leaves the TLS layer's state
  // whole: a record begun stays buffered for the next read.
  void StopWatching() {
    watch_stopped_ = true;
    beast::error_code ignored;
    Socket().cancel(ignored);
  }

  void WatchPeer() {
    if (peer_gone_ || buffer_.size() >= listener_->limits.max_header_bytes) return;
    watching_ = true;
    stream_.async_read_some(buffer_.prepare(8192), [self = this->shared_from_this()](beast::error_code ec,
                                                                                       std::size_t n) {
      self->watching_ = false;
      self->buffer_.commit(n);
      if (self->after_watch_) {
        if (ec && ec != net::error::operation_aborted) {
          self->peer_gone_ = true;
          self->cancel_request_();
        }
        auto next = std::move(self->after_watch_);
        self->after_watch_ = nullptr;
        next();
        return;
      }
      if (!ec && !self->watch_stopped_) {
        self->WatchPeer();
        if (self->watching_) return;
      } else if (ec && !self->watch_stopped_) {
        self->peer_gone_ = true;
        self->cancel_request_();
      }
      if (self->watch_wake_ != nullptr) self->watch_wake_->cancel();
    });
  }

  net::awaitable<void> ServeStream(router::Response& res, unsigned version) {
    phase_ = Phase::kStream;
    if (listener_->stopping) co_return;
    http::response<http::empty_body> head{static_cast<http::status>(res.status), version};
    for (const auto& f : res.headers.fields()) {
      if (f.name.find_first_of("\r\n") != std::string::npos || f.value.find_first_of("\r\n") != std::string::npos)
        continue;
      head.insert(f.name, f.value);
    }
    head.chunked(true);
    http::response_serializer<http::empty_body> sr{head};
    Tcp().expires_never();
    auto [ec, n] = co_await http::async_write_header(stream_, sr, kNoThrow);
    if (ec) co_return;
    res.opener()(std::make_shared<StreamHandle<Stream>>(this->shared_from_this()));
    // Nothing is read from a stream; a read ends when the client goes away
    // or the connection is closed from our side.
    char sink[512];
    while (true) {
      auto [rec, rn] = co_await stream_.async_read_some(net::buffer(sink), kNoThrow);
      if (rec) break;
    }
    MarkStreamClosed();
  }

  Stream stream_;
  // Kept apart from the stream, which an upgrade moves away.
  net::any_io_executor executor_;
  std::shared_ptr<ListenerState> listener_;
  beast::flat_buffer buffer_;
  bool upgraded_ = false;
  std::string remote_ip_;
  std::uint16_t remote_port_ = 0;
  std::uint16_t local_port_ = 0;
  Phase phase_ = Phase::kIdle;
  bool close_after_answer_ = false;
  base::CancelFunc cancel_request_;
  // The read kept open while a chain runs, I/O thread only.
  bool watching_ = false;
  bool watch_stopped_ = false;
  bool peer_gone_ = false;
  net::steady_timer* watch_wake_ = nullptr;
  // An upgrade waiting for the kept-open read to end.
  std::function<void()> after_watch_;
  // Event-stream state, I/O thread only.
  bool writing_ = false;
  bool stream_closing_ = false;
  bool stream_closed_ = false;
  std::optional<net::steady_timer> ticker_;
  std::chrono::milliseconds ticker_period_{0};
  std::function<void()> tick_;
  std::function<void()> on_closed_;
};

template <typename Stream>
void StreamHandle<Stream>::AsyncWrite(std::string bytes, std::function<void(bool)> done) {
  net::post(session_->executor(), [s = session_, bytes = std::move(bytes), done = std::move(done)]() mutable {
    s->StreamWrite(std::move(bytes), std::move(done));
  });
}

template <typename Stream>
void StreamHandle<Stream>::StartTicker(std::chrono::milliseconds period, std::function<void()> tick) {
  net::post(session_->executor(),
            [s = session_, period, tick = std::move(tick)]() mutable { s->StreamTicker(period, std::move(tick)); });
}

template <typename Stream>
void StreamHandle<Stream>::OnClosed(std::function<void()> closed) {
  net::post(session_->executor(), [s = session_, closed = std::move(closed)]() mutable {
    s->StreamOnClosed(std::move(closed));
  });
}

template <typename Stream>
void StreamHandle<Stream>::Close() {
  net::post(session_->executor(), [s = session_] { s->StreamClose(); });
}

class ListenerImpl final : public Listener {
 public:
  ListenerImpl(std::shared_ptr<Runtime> runtime, std::shared_ptr<ListenerState> state)
      : runtime_(std::move(runtime)), state_(std::move(state)) {}
  ~ListenerImpl() override { (void)Shutdown(std::chrono::milliseconds(1), true); }

  const std::string& address() const override { return state_->address; }
  std::uint16_t port() const override { return state_->port; }

  base::Status Shutdown(std::chrono::milliseconds timeout, bool force) override {
    auto& st = *state_;
    if (!st.stopping.exchange(true)) {
      std::promise<void> closed;
      net::post(st.acceptor->get_executor(), [&] {
        boost::system::error_code ec;
        st.acceptor->close(ec);
        closed.set_value();
      });
      closed.get_future().wait();
    }
    for (auto& c : st.Snapshot()) c->CloseIfIdle();
    std::unique_lock lock(st.connections_mu);
    auto idle = [&] { return st.connections.empty(); };
    if (timeout.count() <= 0) {
      st.connections_cv.wait(lock, idle);
      return base::Ok();
    }
    if (st.connections_cv.wait_for(lock, timeout, idle)) return base::Ok();
    lock.unlock();
    if (force) {
      for (auto& c : st.Snapshot()) c->ForceClose();
      lock.lock();
      st.connections_cv.wait_for(lock, std::chrono::seconds(5), idle);
    }
    return base::Fail(std::string(base::kDeadlineExceeded));
  }

 private:
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<ListenerState> state_;
};

net::awaitable<void> AcceptLoop(std::shared_ptr<ListenerState> st) {
  while (true) {
    auto [ec, socket] = co_await st->acceptor->async_accept(st->runtime->NextIo(), kNoThrow);
    if (st->stopping) co_return;
    if (ec) {
      if (ec == net::error::operation_aborted || !st->acceptor->is_open()) co_return;
      // Out of descriptors or a transient failure: back off instead of spinning.
      net::steady_timer pause(co_await net::this_coro::executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    if (st->Count() >= st->limits.max_connections) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (st->tls) {
      using TlsStream = beast::ssl_stream<beast::tcp_stream>;
      auto s = std::make_shared<Session<TlsStream>>(TlsStream(beast::tcp_stream(std::move(socket)), *st->tls), st);
      st->Add(s);
      s->Start();
    } else {
      auto s = std::make_shared<Session<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), st);
      st->Add(s);
      s->Start();
    }
  }
}

base::Result<std::shared_ptr<ssl::context>> LoadTls(const TlsFiles& files) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  ctx->use_certificate_chain_file(files.cert_file, ec);
  if (ec) return base::Fail(base::Errorf("tls: load certificate {}: {}", files.cert_file, ec.message()));
  ctx->use_private_key_file(files.key_file, ssl::context::pem, ec);
  if (ec) return base::Fail(base::Errorf("tls: load key {}: {}", files.key_file, ec.message()));
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return base::Fail("tls: private key does not match public key");
  }
  return ctx;
}

base::Result<tcp::endpoint> ParseAddress(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return base::Fail("missing port in address");
  std::string host = address.substr(0, colon);
  std::string port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  try {
    std::size_t used = 0;
    port = static_cast<unsigned>(std::stoul(port_text, &used));
    if (used != port_text.size() || port > 65535) return base::Fail("invalid port " + port_text);
  } catch (...) {
    return base::Fail("invalid port " + port_text);
  }
  boost::system::error_code ec;
  auto ip = host.empty() ? net::ip::address(net::ip::address_v4::any()) : net::ip::make_address(host, ec);
  if (ec) return base::Fail("invalid host " + host);
  return tcp::endpoint(ip, static_cast<unsigned short>(port));
}

}  // namespace

std::shared_ptr<IoRuntime> IoRuntime::Make(int io_threads, int worker_threads) {
  return std::make_shared<Runtime>(io_threads, worker_threads);
}

base::Result<std::unique_ptr<Listener>> Listen(std::shared_ptr<IoRuntime> runtime, const std::string& address,
                                               const TlsFiles* tls, const router::Router& router,
                                               const ServerLimits& limits) {
  auto st = std::make_shared<ListenerState>();
  auto rt = std::static_pointer_cast<Runtime>(runtime);
  st->runtime = rt.get();
  st->router = &router;
  st->limits = limits;
  st->address = address;
  if (tls != nullptr) {
    auto ctx = LoadTls(*tls);
    if (!ctx) return base::Fail(ctx.error());
    st->tls = *ctx;
  }
  auto endpoint = ParseAddress(address);
  if (!endpoint) return base::Fail(base::Wrap(endpoint.error(), "listen tcp " + address));
  st->acceptor.emplace(st->runtime->FirstIo());
  boost::system::error_code ec;
  auto fail = [&](std::string_view op) {
    return base::Fail(base::Errorf("listen tcp {}: {}: {}", address, op, ec.message()));
  };
  st->acceptor->open(endpoint->protocol(), ec);
  if (ec) return fail("socket");
  st->acceptor->set_option(net::socket_base::reuse_address(true), ec);
  st->acceptor->bind(*endpoint, ec);
  if (ec) return fail("bind");
  st->acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  st->port = st->acceptor->local_endpoint(ec).port();
  net::co_spawn(st->acceptor->get_executor(), AcceptLoop(st), net::detached);
  return std::unique_ptr<Listener>(std::make_unique<ListenerImpl>(std::move(rt), st));
}

}  // namespace orvalis::restframe
