#pragma once
// For tests only: a blocking HTTP/1.1 client over a real loopback socket,
// plain or TLS (the certificate is not verified, only reported), with
// keep-alive, raw writes and chunk-by-chunk reading of event streams. Every
// read takes a time-out. One client is used by one thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace orvalis::restframe {

struct ClientResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of a header, or the empty text.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct ClientRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class TestClient {
 public:
  static base::Result<std::unique_ptr<TestClient>> Connect(std::uint16_t port, bool tls,
                                                           std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~TestClient();

  base::Result<ClientResponse> Send(const ClientRequest& request,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
  base::Status SendRaw(const std::string& bytes);
  base::Result<ClientResponse> ReadResponse(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the server ends the connection within the time-out.
  bool WaitClosed(std::chrono::milliseconds timeout);

  // Sends the request and reads the header of a chunked (streamed) answer.
  base::Result<ClientResponse> OpenStream(const ClientRequest& request,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next chunk of the stream; fails with "timeout" or "closed".
  base::Result<std::string> ReadChunk(std::chrono::milliseconds timeout);

  // The PEM of the certificate the server presented (TLS only).
  std::string PeerCertificatePem() const;

  struct Impl;

 private:
  explicit TestClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One request on a new connection.
base::Result<ClientResponse> Fetch(std::uint16_t port, bool tls, const ClientRequest& request);

}  // namespace orvalis::restframe
