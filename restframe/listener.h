#pragma once
// The HTTP/1.1 listener behind the frame: accepts plain or TLS connections
// on one address and serves every request through one router. I/O runs on a
// few threads; each request's chain runs on a bounded pool of worker threads
// so handlers may block; event streams stay on the I/O threads.
//
// Listen and Shutdown are called from the frame's own thread (never from a
// handler or an I/O thread); a Listener may be shut down more than once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "restframe/router/router.h"

namespace orvalis::restframe {

// Bounds that keep a client from exhausting the server before any sign-in
// check: header size, connection count and time-outs. Body caps are per
// route (router::RouteOptions).
struct ServerLimits {
  std::size_t max_header_bytes = 32 * 1024;
  std::size_t max_connections = 4096;
  std::chrono::milliseconds header_timeout{15'000};  // TLS handshake, and a request's header once begun
  std::chrono::milliseconds body_timeout{120'000};   // a request's body
  std::chrono::milliseconds idle_timeout{120'000};   // keep-alive wait for the next request
  std::chrono::milliseconds write_timeout{60'000};   // an answer (event streams have none)
};

// The threads every listener of a frame shares.
class IoRuntime {
 public:
  static std::shared_ptr<IoRuntime> Make(int io_threads, int worker_threads);
  virtual ~IoRuntime() = default;
};

struct TlsFiles {
  std::string cert_file;
  std::string key_file;
};

class Listener {
 public:
  virtual ~Listener() = default;
  virtual const std::string& address() const = 0;
  // The bound port (the real one when the address asked for port 0).
  virtual std::uint16_t port() const = 0;
  // Stops accepting; idle keep-alive connections and event streams close at
  // once; busy ones may finish their answer. With a timeout above zero the
  // wait ends at the deadline with "context deadline exceeded", and with
  // `force` the remaining connections are closed first. A timeout of zero or
  // less waits for as long as it takes.
  virtual base::Status Shutdown(std::chrono::milliseconds timeout, bool force) = 0;
};

// Binds `address` ("host:port") and starts serving; `tls` null for plain
// HTTP. TLS material is loaded and checked before binding. Errors name the
// address ("listen tcp 0.0.0.0:5170: bind: address already in use").
base::Result<std::unique_ptr<Listener>> Listen(std::shared_ptr<IoRuntime> runtime, const std::string& address,
                                               const TlsFiles* tls, const router::Router& router,
                                               const ServerLimits& limits);

}  // namespace orvalis::restframe
