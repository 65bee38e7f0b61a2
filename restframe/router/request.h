#pragma once
// Request and Response: the plain records a handler sees. The server fills a
// Request from the connection (headers, decoded path, query, the whole body,
// peer and local endpoint) and writes back the Response the chain produced.
// A Request and its Response belong to one request and are used by one
// thread at a time (the worker running the chain).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace orvalis::router {

struct HeaderField {
  std::string name;
  std::string value;
};

// Header fields with case-insensitive names, in arrival (or setting) order.
class HeaderList {
 public:
  // The first value of `name`, or the empty text when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name with one field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);
  const std::vector<HeaderField>& fields() const { return fields_; }

 private:
  std::vector<HeaderField> fields_;
};

// A byte range of an open file: an answer's body that the listener reads
// in pieces while it writes (a large file never sits in memory whole), or
// a request body kept on disk. It owns
// the descriptor and closes it when the last response holding it is gone.
class FileBody {
 public:
  FileBody(int fd, std::uint64_t offset, std::uint64_t length) : fd_(fd), offset_(offset), length_(length) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  int fd() const { return fd_; }
  std::uint64_t offset() const { return offset_; }
  std::uint64_t length() const { return length_; }

 private:
  int fd_;
  std::uint64_t offset_;
  std::uint64_t length_;
};

class Request {
 public:
  std::string method;      // "GET", "POST", ...
  std::string target;      // the request-target as sent
  std::string path;        // percent-decoded path, without the query
  std::string raw_query;   // the query as sent, without "?"
  HeaderList headers;
  std::string body;
  // The body of an upload route that was too large for memory, in an
  // unlinked temporary file; `body` is then empty.
  std::shared_ptr<const FileBody> body_file;
  std::string remote_ip;   // the connection's peer; forwarding headers are never trusted
  std::uint16_t remote_port = 0;
  std::uint16_t local_port = 0;
  bool tls = false;

  // Fills target, path and raw_query from a request-target; fails on a target
  // that is not an origin form ("/path?query") or decodes badly.
  base::Status SetTarget(std::string_view request_target);

  // The first decoded value of a query parameter.
  std::optional<std::string> Query(std::string_view name) const;
  std::optional<std::string> Cookie(std::string_view name) const;
  // The declared Content-Length, or -1 when none is declared.
  std::int64_t ContentLength() const;
};

// The transport half of a long-lived response (event streams) after the
// handler handed the connection over. Every member may be called from any
// thread; callbacks run on the connection's own I/O strand, one at a time.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // Writes `bytes` as one chunk and flushes; `done(ok)` runs once it left or
  // failed. Callers keep at most one write outstanding.
  virtual void AsyncWrite(std::string bytes, std::function<void(bool ok)> done) = 0;
  // Calls `tick` every `period` until the stream ends.
  virtual void StartTicker(std::chrono::milliseconds period, std::function<void()> tick) = 0;
  // `closed` runs once when the stream ends: client gone, server stopping or
  // Close. Set it before the first write.
  virtual void OnClosed(std::function<void()> closed) = 0;
  // Ends the stream and its connection.
  virtual void Close() = 0;
};

// A WebSocket that a handler took over from its request (see
// RequestContext::UpgradeWebSocket). Every member may be called from any
// thread and never blocks; callbacks run on the connection's I/O thread,
// one at a time. After Start, `closed` runs exactly once, whoever ends the
// socket, and no callback runs after it.
class WebSocket {
 public:
  enum class End { kPeer, kLocal, kDeadline, kTooBig, kWriteFailed };
  using Duration = std::chrono::milliseconds;
  struct Callbacks {
    std::function<void(std::string message, bool binary)> message;
    std::function<void()> ping;  // after the pong with the same data went out
    std::function<void()> pong;
    std::function<void(End)> closed;
  };

  virtual ~WebSocket() = default;
  // Starts reading.
  virtual void Start(Callbacks callbacks) = 0;
  // One text message; a write unfinished after `limit` fails and ends the
  // socket. At most one text write is outstanding at a time.
  virtual void SendText(std::string message, Duration limit, std::function<void(bool ok)> done) = 0;
  // A ping with empty data, under the same rule.
  virtual void SendPing(Duration limit, std::function<void(bool ok)> done) = 0;
  // A message above `bytes` is answered with a close frame 1009 and ends
  // the socket with kTooBig.
  virtual void SetReadLimit(std::size_t bytes) = 0;
  // Ends the socket with kDeadline once `after` has passed; each call
  // replaces the previous deadline.
  virtual void SetReadDeadline(Duration after) = 0;
  // Runs `fn` on the I/O thread after `delay`, unless the socket ended.
  virtual void After(Duration delay, std::function<void()> fn) = 0;
  // Closes the socket at once, without a close handshake.
  virtual void Close() = 0;
};

class Response {
 public:
  using StreamOpener = std::function<void(std::shared_ptr<ResponseStream>)>;

  int status = 200;
  HeaderList headers;
  std::string body;
  // When set, the answer's body comes from the file instead of `body`.
  std::shared_ptr<const FileBody> file_body;

  // Turns this response into a stream: the status and headers go out with
  // chunked framing once the chain has returned, then `opener` is called on
  // the connection's strand with the stream.
  void StartStream(StreamOpener opener) { opener_ = std::move(opener); }
  bool streaming() const { return static_cast<bool>(opener_); }
  const StreamOpener& opener() const { return opener_; }

 private:
  StreamOpener opener_;
};

}  // namespace orvalis::router
