#include "internal/webtaskrun/testserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <csignal>
#include <cstring>
#include <map>
#include <stdexcept>

#include <fmt/core.h>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace orvalis::webtaskrun {

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;

[[noreturn]] void Die(const std::string& what) { throw std::runtime_error("test server: " + what); }

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

TestCertificate MakeCertificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) Die("generate key");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) Die("certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert, key, EVP_sha256()) == 0) Die("sign certificate");
  BIO* cert_bio = BIO_new(BIO_s_mem());
  BIO* key_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cert_bio, cert);
  PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  TestCertificate out{BioText(cert_bio), BioText(key_bio)};
  BIO_free(cert_bio);
  BIO_free(key_bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

SSL_CTX* MakeTlsContext() {
  const auto& pem = TestCert();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cert_bio = BIO_new_mem_buf(pem.cert_pem.data(), static_cast<int>(pem.cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(pem.key_pem.data(), static_cast<int>(pem.key_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  if (cert == nullptr || key == nullptr || SSL_CTX_use_certificate(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    Die("load certificate");
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  return ctx;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

std::map<std::string, std::string> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto item = query.substr(0, amp);
    auto eq = item.find('=');
    out[PercentDecode(item.substr(0, eq))] = eq == std::string_view::npos ? "" : PercentDecode(item.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// Independent of the client's own encoder, so a fault there cannot hide.
std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

const char* Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (base::ToLower(n) == base::ToLower(name)) return v;
  }
  return {};
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (base::ToLower(n) == base::ToLower(name)) return true;
  }
  return false;
}

const TestCertificate& TestCert() {
  static const TestCertificate cert = MakeCertificate();
  return cert;
}

struct TestServer::Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string buffered;
  std::atomic<bool> done{false};
  std::thread thread;

  long Read(char* data, std::size_t n) {
    if (ssl != nullptr) return SSL_read(ssl, data, static_cast<int>(n));
    return ::recv(fd, data, n, 0);
  }
  bool Write(std::string_view data) {
    while (!data.empty()) {
      long n = ssl != nullptr ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                              : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until `buffered` holds at least `n` bytes; false at the end of the stream.
  bool Fill(std::size_t n) {
    char chunk[16384];
    while (buffered.size() < n) {
      long got = Read(chunk, sizeof(chunk));
      if (got <= 0) return false;
      buffered.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  }
  bool ReadHead(std::string& head) {
    char chunk[16384];
    while (true) {
      auto end = buffered.find("\r\n\r\n");
      if (end != std::string::npos) {
        head = buffered.substr(0, end);
        buffered.erase(0, end + 4);
        return true;
      }
      if (buffered.size() > kMaxHead) return false;
      long got = Read(chunk, sizeof(chunk));
      if (got <= 0) return false;
      buffered.append(chunk, static_cast<std::size_t>(got));
    }
  }
};

TestServer::TestServer(Scheme scheme) : scheme_(scheme) {
  std::signal(SIGPIPE, SIG_IGN);  // TLS writes to a peer that left
  if (scheme_ == Scheme::kHttps) tls_ = MakeTlsContext();
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) Die("socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) Die("bind");
  if (::listen(listen_fd_, 128) != 0) Die("listen");
  socklen_t len = sizeof(addr);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TestServer::~TestServer() {
  {
    std::lock_guard lock(stop_lock_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard lock(connections_lock_);
    connections.swap(connections_);
    for (auto& c : connections) ::shutdown(c->fd, SHUT_RDWR);
  }
  for (auto& c : connections) c->thread.join();
  if (tls_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

std::string TestServer::URL(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", scheme_ == Scheme::kHttps ? "https" : "http", port_, path);
}

std::vector<RecordedRequest> TestServer::Requests() const {
  std::lock_guard lock(requests_lock_);
  return requests_;
}

std::size_t TestServer::RequestCount() const {
  std::lock_guard lock(requests_lock_);
  return requests_.size();
}

std::size_t TestServer::RequestCount(std::string_view path) const {
  std::lock_guard lock(requests_lock_);
  return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const RecordedRequest& r) {
    return std::string_view(r.target).substr(0, r.target.find('?')) == path;
  }));
}

void TestServer::SetDocument(const std::string& path, std::string body, std::string content_type) {
  std::lock_guard lock(contents_lock_);
  contents_[path] = Content{std::move(body), std::move(content_type), ""};
}

void TestServer::SetFile(const std::string& path, std::string file) {
  std::lock_guard lock(contents_lock_);
  contents_[path] = Content{"", "application/octet-stream", std::move(file)};
}

bool TestServer::AnswerContent(Connection& conn, const Content& content) {
  if (content.file.empty()) {
    return conn.Write(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n",
                                  content.content_type, content.body.size())) &&
           conn.Write(content.body);
  }
  std::FILE* f = std::fopen(content.file.c_str(), "rb");
  if (f == nullptr) return conn.Write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  std::fseek(f, 0, SEEK_END);
  long size = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  bool ok = conn.Write(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n",
                                   content.content_type, size));
  std::vector<char> chunk(1 << 20);
  while (ok) {
    std::size_t n = std::fread(chunk.data(), 1, chunk.size(), f);
    if (n == 0) break;
    ok = conn.Write(std::string_view(chunk.data(), n));
  }
  std::fclose(f);
  return ok;
}

bool TestServer::Wait(int ms) {
  std::unique_lock lock(stop_lock_);
  return !stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
}

void TestServer::AcceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::lock_guard lock(connections_lock_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Join connections that ended, so long benchmark runs keep few threads.
    std::erase_if(connections_, [](auto& c) {
      if (!c->done) return false;
      c->thread.join();
      return true;
    });
    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    Connection* raw = conn.get();
    connections_.push_back(std::move(conn));
    raw->thread = std::thread([this, raw] {
      Serve(*raw);
      if (raw->ssl != nullptr) SSL_free(raw->ssl);
      ::close(raw->fd);
      raw->done = true;
    });
  }
}

void TestServer::Serve(Connection& conn) {
  try {
    ServeRequests(conn);
  } catch (const std::exception&) {
    // A malformed request ends its connection only.
  }
}

void TestServer::ServeRequests(Connection& conn) {
  if (tls_ != nullptr) {
    conn.ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
    SSL_set_fd(conn.ssl, conn.fd);
    if (SSL_accept(conn.ssl) != 1) return;
  }
  while (!stopping_) {
    RecordedRequest req;
    if (!ReadRequest(conn, req)) return;
    {
      std::lock_guard lock(requests_lock_);
      requests_.push_back(req);
    }
    if (!Answer(conn, req) || base::ToLower(req.Header("Connection")) == "close") return;
  }
}

bool TestServer::ReadRequest(Connection& conn, RecordedRequest& req) {
  std::string head;
  if (!conn.ReadHead(head)) return false;
  auto line_end = head.find("\r\n");
  std::string_view request_line = std::string_view(head).substr(0, line_end);
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = std::string(request_line.substr(0, sp1));
  req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view rest = line_end == std::string::npos ? std::string_view() : std::string_view(head).substr(line_end + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    auto line = rest.substr(0, end);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(base::TrimSpace(line.substr(colon + 1))));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  if (base::ToLower(req.Header("Expect")) == "100-continue" && !conn.Write("HTTP/1.1 100 Continue\r\n\r\n")) return false;
  std::size_t length = req.HasHeader("Content-Length") ? std::stoul(req.Header("Content-Length")) : 0;
  if (!conn.Fill(length)) return false;
  req.body = conn.buffered.substr(0, length);
  conn.buffered.erase(0, length);
  return true;
}

bool TestServer::Answer(Connection& conn, const RecordedRequest& req) {
  auto respond = [&](int status, const std::vector<std::pair<std::string, std::string>>& headers,
                     std::string_view body) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n", status, Reason(status), body.size());
    for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
    out += "\r\n";
    out += body;
    return conn.Write(out);
  };
  std::string_view target = req.target;
  auto qmark = target.find('?');
  std::string path(target.substr(0, qmark));
  auto query = ParseQuery(qmark == std::string_view::npos ? std::string_view() : target.substr(qmark + 1));
  const std::vector<std::pair<std::string, std::string>> text_type = {{"Content-Type", "text/plain"}};
  auto number = [&](const std::string& key) { return query.contains(key) ? std::stoi(query[key]) : 0; };

  std::optional<Content> content;
  {
    std::lock_guard lock(contents_lock_);
    if (auto it = contents_.find(path); it != contents_.end()) content = it->second;
  }
  if (content) return AnswerContent(conn, *content);

  if (path.starts_with("/status/")) {
    int code = std::stoi(path.substr(8));
    return respond(code, text_type, fmt::format("status {}", code));
  }
  if (path.starts_with("/redirect/")) return respond(std::stoi(path.substr(10)), {{"Location", query["to"]}}, "moved");
  if (path.starts_with("/chain/")) {
    int n = std::stoi(path.substr(7));
    return n > 0 ? respond(302, {{"Location", fmt::format("/chain/{}", n - 1)}}, "") : respond(200, text_type, "done");
  }
  if (path == "/slow") return Wait(number("ms")) && respond(200, text_type, "slow");
  if (path == "/slow-body") {
    std::string_view body = "late body";
    return conn.Write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size())) &&
           Wait(number("ms")) && conn.Write(body);
  }
  if (path == "/bytes") {
    std::size_t n = query.contains("n") ? std::stoul(query["n"]) : 0;
    bool ok = conn.Write(
        fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n", n));
    std::string chunk;
    for (std::size_t i = 0; i < 65536; ++i) chunk += "0123456789abcdef"[i % 16];
    for (std::size_t sent = 0; ok && sent < n; sent += chunk.size()) {
      ok = conn.Write(std::string_view(chunk).substr(0, std::min(chunk.size(), n - sent)));
    }
    return ok;
  }
  if (path == "/json") {
    return respond(200, {{"Content-Type", "application/json"}},
                   R"({"id":7,"name":"widget","tags":["a","b"],"nested":{"ok":true,"count":2}})");
  }
  if (path == "/binary") {
    return respond(200, {{"Content-Type", "application/octet-stream"}},
                   std::string_view("\xff\xfe\x00\x80 \xc3\x28 end", 11));
  }
  if (path == "/headers") {
    return respond(200,
                   {{"x-lower-case", "one"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X-Spaced", "  padded  "}},
                   "headers");
  }
  if (path == "/echo") {
    base::OrderedJson headers = base::OrderedJson::array();
    for (const auto& [n, v] : req.headers) headers.push_back({n, v});
    base::OrderedJson echo = {{"method", req.method}, {"target", req.target}, {"headers", headers}, {"body", req.body}};
    return respond(200, {{"Content-Type", "application/json"}}, base::DumpJson(echo));
  }
  if (path.starts_with("/auth/")) {
    bool accepted = false;
    if (path == "/auth/basic") {
      accepted = req.Header("Authorization") == "Basic " + Base64(query["user"] + ":" + query["password"]);
    } else if (path == "/auth/bearer") {
      accepted = req.Header("Authorization") == "Bearer " + query["token"];
    } else if (path == "/auth/header") {
      accepted = req.HasHeader(query["name"]) && req.Header(query["name"]) == query["value"];
    }
    return accepted ? respond(200, text_type, "authorized")
                    : respond(401, {{"WWW-Authenticate", "Basic realm=\"test\""}}, "unauthorized");
  }
  return respond(404, text_type, "not found");
}

}  // namespace orvalis::webtaskrun
