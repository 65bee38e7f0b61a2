#include "restframe/testclient.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <deque>
#include <functional>
#include <optional>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace orvalis::restframe {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

std::string ClientResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, name)) return v;
  }
  return {};
}

bool ClientResponse::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, name)) return true;
  }
  return false;
}

struct TestClient::Impl {
  net::io_context ioc;
  ssl::context tls_ctx{ssl::context::tls_client};
  bool tls = false;
  bool head_request = false;  // the answer being read has no body
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  // Beast reads only as much as the buffer has room for, at least 512
  // bytes; the parser empties it as it goes, so an unreserved buffer would
  // read a large answer 512 bytes a call.
  beast::flat_buffer buffer = [] {
    beast::flat_buffer b;
    b.reserve(64 * 1024);
    return b;
  }();
  std::optional<http::response_parser<http::empty_body>> stream_parser;
  std::string partial_chunk;
  std::deque<std::string> chunks;
  // Beast keeps a reference to the callback, so it lives here.
  std::function<std::size_t(std::uint64_t, std::string_view, beast::error_code&)> on_chunk;

  tcp::socket& Socket() {
    return tls ? beast::get_lowest_layer(*secure).socket() : plain->socket();
  }

  // Runs one started operation until it completes or the time-out passes.
  beast::error_code Wait(std::chrono::milliseconds timeout, const bool& done, const beast::error_code& result) {
    ioc.restart();
    ioc.run_for(timeout);
    if (done) return result;
    beast::error_code ignored;
    Socket().cancel(ignored);
    ioc.restart();
    ioc.run_for(std::chrono::seconds(2));
    return beast::error::timeout;
  }

  template <typename Start>
  beast::error_code Run(std::chrono::milliseconds timeout, Start start) {
    bool done = false;
    beast::error_code result;
    start([&](beast::error_code ec, std::size_t = 0) {
      result = ec;
      done = true;
    });
    return Wait(timeout, done, result);
  }

  template <typename Message>
  beast::error_code Write(Message& msg, std::chrono::milliseconds timeout) {
    return Run(timeout, [&](auto handler) {
      if (tls) {
        http::async_write(*secure, msg, handler);
      } else {
        http::async_write(*plain, msg, handler);
      }
    });
  }

  template <typename Parser>
  beast::error_code Read(Parser& parser, bool header_only, std::chrono::milliseconds timeout) {
    return Run(timeout, [&](auto handler) {
      if (tls) {
        if (header_only) http::async_read_header(*secure, buffer, parser, handler);
        else http::async_read(*secure, buffer, parser, handler);
      } else {
        if (header_only) http::async_read_header(*plain, buffer, parser, handler);
        else http::async_read(*plain, buffer, parser, handler);
      }
    });
  }

  beast::error_code ReadSome(http::response_parser<http::empty_body>& parser, std::chrono::milliseconds timeout) {
    return Run(timeout, [&](auto handler) {
      if (tls) http::async_read_some(*secure, buffer, parser, handler);
      else http::async_read_some(*plain, buffer, parser, handler);
    });
  }

  http::request<http::string_body> Build(const ClientRequest& r) {
    http::request<http::string_body> req{http::string_to_verb(r.method), r.target, 11};
    if (req.method() == http::verb::unknown) req.method_string(r.method);
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [k, v] : r.headers) req.set(k, v);
    req.body() = r.body;
    if (!r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH") req.prepare_payload();
    return req;
  }
};

namespace {

template <typename Fields>
void CopyHeaders(const Fields& fields, ClientResponse& out) {
  for (const auto& f : fields) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
}

base::Error Failure(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return base::Error("timeout");
  if (ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
      ec == ssl::error::stream_truncated || ec == http::error::partial_message) {
    return base::Error("closed");
  }
  return base::Error(ec.message());
}

}  // namespace

TestClient::TestClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TestClient::~TestClient() {
  beast::error_code ignored;
  impl_->Socket().close(ignored);
}

base::Result<std::unique_ptr<TestClient>> TestClient::Connect(std::uint16_t port, bool tls,
                                                              std::chrono::milliseconds timeout) {
  auto impl = std::make_unique<Impl>();
  impl->tls = tls;
  impl->tls_ctx.set_verify_mode(ssl::verify_none);
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
  if (tls) {
    impl->secure.emplace(impl->ioc, impl->tls_ctx);
    SSL_set_tlsext_host_name(impl->secure->native_handle(), "localhost");
  } else {
    impl->plain.emplace(impl->ioc);
  }
  auto& tcp_layer = tls ? beast::get_lowest_layer(*impl->secure) : *impl->plain;
  auto ec = impl->Run(timeout, [&](auto handler) {
    tcp_layer.async_connect(ep, [handler](beast::error_code e) mutable { handler(e); });
  });
  if (ec) return base::Fail("connect: " + ec.message());
  if (tls) {
    ec = impl->Run(timeout, [&](auto handler) {
      impl->secure->async_handshake(ssl::stream_base::client, [handler](beast::error_code e) mutable { handler(e); });
    });
    if (ec) return base::Fail("handshake: " + ec.message());
  }
  return std::unique_ptr<TestClient>(new TestClient(std::move(impl)));
}

base::Result<ClientResponse> TestClient::Send(const ClientRequest& request, std::chrono::milliseconds timeout) {
  auto req = impl_->Build(request);
  impl_->head_request = request.method == "HEAD";
  if (auto ec = impl_->Write(req, timeout)) {
    // A server may answer and stop reading before the body is all sent.
    if (auto early = ReadResponse(timeout)) return early;
    return base::Fail(Failure(ec));
  }
  return ReadResponse(timeout);
}

base::Status TestClient::SendRaw(const std::string& bytes) {
  auto ec = impl_->Run(std::chrono::seconds(10), [&](auto handler) {
    if (impl_->tls) net::async_write(*impl_->secure, net::buffer(bytes), handler);
    else net::async_write(*impl_->plain, net::buffer(bytes), handler);
  });
  if (ec) return base::Fail(Failure(ec));
  return base::Ok();
}

base::Result<ClientResponse> TestClient::ReadResponse(std::chrono::milliseconds timeout) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(1u << 30);
  parser.skip(impl_->head_request);
  if (auto ec = impl_->Read(parser, false, timeout)) return base::Fail(Failure(ec));
  ClientResponse out;
  out.status = static_cast<int>(parser.get().result_int());
  CopyHeaders(parser.get(), out);
  out.body = parser.get().body();
  return out;
}

bool TestClient::WaitClosed(std::chrono::milliseconds timeout) {
  char byte[256];
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto ec = impl_->Run(left, [&](auto handler) {
      if (impl_->tls) impl_->secure->async_read_some(net::buffer(byte), handler);
      else impl_->plain->async_read_some(net::buffer(byte), handler);
    });
    if (ec == beast::error::timeout) return false;
    if (ec) return true;
  }
  return false;
}

base::Result<ClientResponse> TestClient::OpenStream(const ClientRequest& request,
                                                    std::chrono::milliseconds timeout) {
  auto req = impl_->Build(request);
  if (auto ec = impl_->Write(req, timeout)) return base::Fail(Failure(ec));
  auto& parser = impl_->stream_parser.emplace();
  parser.body_limit(boost::none);
  impl_->on_chunk = [impl = impl_.get()](std::uint64_t remain, std::string_view body, beast::error_code&) {
    impl->partial_chunk.append(body);
    if (remain == body.size()) {
      impl->chunks.push_back(std::move(impl->partial_chunk));
      impl->partial_chunk.clear();
    }
    return body.size();
  };
  parser.on_chunk_body(impl_->on_chunk);
  if (auto ec = impl_->Read(parser, true, timeout)) return base::Fail(Failure(ec));
  ClientResponse out;
  out.status = static_cast<int>(parser.get().result_int());
  CopyHeaders(parser.get(), out);
  return out;
}

base::Result<std::string> TestClient::ReadChunk(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto& parser = *impl_->stream_parser;
  while (impl_->chunks.empty()) {
    if (parser.is_done()) return base::Fail("closed");
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return base::Fail("timeout");
    auto ec = impl_->ReadSome(parser, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    if (ec && impl_->chunks.empty()) return base::Fail(Failure(ec));
  }
  std::string chunk = std::move(impl_->chunks.front());
  impl_->chunks.pop_front();
  return chunk;
}

std::string TestClient::PeerCertificatePem() const {
  if (!impl_->tls) return {};
  X509* cert = SSL_get1_peer_certificate(impl_->secure->native_handle());
  if (cert == nullptr) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  X509_free(cert);
  return pem;
}

base::Result<ClientResponse> Fetch(std::uint16_t port, bool tls, const ClientRequest& request) {
  auto client = TestClient::Connect(port, tls);
  if (!client) return base::Fail(client.error());
  return (*client)->Send(request);
}

}  // namespace orvalis::restframe
