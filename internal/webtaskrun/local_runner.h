#pragma once
// LocalRunner sends web-task requests from this server through an HTTP
// client over libcurl. The client speaks only http and https, verifies
// server certificates against the system's trusted roots (or a given
// bundle), honours the environment's proxy settings and sets no overall
// time limit of its own; it follows at most ten redirects in a row itself so
// that credentials stay with the origin they were meant for.
//
// A Client may be shared by any number of threads and runners: each call
// takes an idle transfer handle (connections are reused along with it) or
// makes a new one.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/webtaskrun/web_task_runner.h"

namespace orvalis::webtaskrun {

struct ClientOptions {
  // Trusted roots as PEM text; empty: the system's trusted roots.
  std::string ca_pem;
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  // False: a redirect answer is the result, as senders of signed posts need
  // (a followed 301 would turn a POST into a GET).
  bool follow_redirects = true;
  // Only https, for the first request and for every redirect.
  bool https_only = false;
};

// Receives the body of the final response piece by piece, with that
// response's status. An error ends the exchange and is what the call returns.
using BodySink = std::function<base::Status(int status, std::string_view chunk)>;

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const { return options_; }

  struct Handles;

 private:
  friend class LocalRunner;
  std::unique_ptr<Handles> Take();
  void Give(std::unique_ptr<Handles> handles);

  const ClientOptions options_;
  std::mutex idle_lock_;
  std::vector<std::unique_ptr<Handles>> idle_;
};

class LocalRunner : public WebTaskRunner {
 public:
  explicit LocalRunner(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  const std::shared_ptr<webtaskrun::Client>& client() const { return client_; }

  // A GET of `url` whose body goes to `sink` instead of the result (which
  // then has an empty body), so a large download never sits in memory.
  // `timeout` bounds the whole exchange, redirects and body included.
  base::Result<WebTaskResult> Stream(const base::Context& ctx, std::string_view url, base::Duration timeout,
                                     const BodySink& sink) const;

 protected:
  base::Result<WebTaskResult> Send(const base::Context& ctx, std::string_view method, std::string_view url,
                                   const std::optional<HeaderMap>& headers, const std::optional<std::string>& body,
                                   base::Duration timeout, std::string_view credential_header) const override;

 private:
  base::Result<WebTaskResult> Exchange(const base::Context& ctx, std::string_view method, std::string_view url,
                                       const std::optional<HeaderMap>& headers, const std::optional<std::string>& body,
                                       base::Duration timeout, std::string_view credential_header,
                                       const BodySink* sink) const;

  std::shared_ptr<webtaskrun::Client> client_;
};

// A runner with a new client that has the default options.
LocalRunner NewLocalRunner();

}  // namespace orvalis::webtaskrun
