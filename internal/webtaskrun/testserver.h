#pragma once
// TestServer: a small HTTP/1.1 server on 127.0.0.1 for tests and benchmarks
// of HTTP clients, plain or TLS (with a certificate made for the process at
// first use). It records every request it reads and answers these routes:
//
//   /status/<code>                 that status, body "status <code>"
//   /redirect/<code>?to=<url>      that status with Location: <url>
//   /chain/<n>                     302 to /chain/<n-1>; /chain/0 answers "done"
//   /slow?ms=<n>                   waits n ms before the response head
//   /slow-body?ms=<n>              sends the head at once, the body after n ms
//   /bytes?n=<n>                   a body of n bytes (a repeating pattern)
//   /json                          a small JSON document
//   /binary                        a body that is not UTF-8
//   /headers                       repeated and lower-case response headers
//   /echo                          the request as JSON (method, target, headers, body)
//   /auth/basic?user=&password=    200 when Authorization is that Basic credential, else 401
//   /auth/bearer?token=            200 when Authorization is "Bearer <token>", else 401
//   /auth/header?name=&value=      200 when header <name> has exactly <value>, else 401
//   a path given to SetDocument or SetFile   200 with that content
//   anything else                  404
//
// Two servers are two origins. All members may be called from any thread;
// the destructor stops the server and waits for its threads.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace orvalis::webtaskrun {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;

  // The first value of the header, its name compared without regard to
  // case; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// A self-signed certificate for 127.0.0.1 and localhost, made once per process.
struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};
const TestCertificate& TestCert();

class TestServer {
 public:
  enum class Scheme { kHttp, kHttps };

  explicit TestServer(Scheme scheme = Scheme::kHttp);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https) followed by `path`.
  std::string URL(std::string_view path = "") const;

  std::vector<RecordedRequest> Requests() const;
  std::size_t RequestCount() const;
  // Requests whose path (the target without its query) is `path`.
  std::size_t RequestCount(std::string_view path) const;

  // Answers `path` with 200 and `body` from now on (replacing what the path
  // served before).
  void SetDocument(const std::string& path, std::string body, std::string content_type = "application/json");
  // Answers `path` with 200 and the bytes of the file at `file`, read from
  // disk in pieces at each request.
  void SetFile(const std::string& path, std::string file);

 private:
  struct Connection;
  void AcceptLoop();
  void Serve(Connection& conn);
  void ServeRequests(Connection& conn);
  bool ReadRequest(Connection& conn, RecordedRequest& req);
  // Writes the route's response; false when the connection should end.
  bool Answer(Connection& conn, const RecordedRequest& req);
  // Sleeps unless the server stops first; false when it stopped.
  bool Wait(int ms);

  const Scheme scheme_;
  int listen_fd_ = -1;
  int port_ = 0;
  void* tls_ = nullptr;  // SSL_CTX*

  std::atomic<bool> stopping_{false};
  std::mutex stop_lock_;
  std::condition_variable stop_cv_;

  mutable std::mutex requests_lock_;
  std::vector<RecordedRequest> requests_;

  struct Content {
    std::string body;
    std::string content_type;
    std::string file;  // when set, the body comes from this file
  };
  mutable std::mutex contents_lock_;
  std::map<std::string, Content, std::less<>> contents_;
  bool AnswerContent(Connection& conn, const Content& content);

  std::mutex connections_lock_;
  std::vector<std::unique_ptr<Connection>> connections_;

  std::thread acceptor_;
};

}  // namespace orvalis::webtaskrun
