// Feedback attachments under load, run by hand: four 60 MiB uploads at once
// (the server's peak resident growth, goal under 4 x 32 MiB + 16 MiB) and
// the download of a 50 MiB attachment over HTTPS on loopback (goal at
// least 300 MB/s, resident memory not growing with the file). The server
// runs in this process; the clients stream their bodies from and into one
// small buffer each, so what grows is the server.
//
//   build/ovrestapi/feedbackapi/feedback_bench

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "internal/base/time_text.h"
#include "internal/db/db_testing.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "ovrestapi/feedbackapi/feedbackapi.h"
#include "restframe/frame_fixture.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t kMiB = 1 << 20;
constexpr const char* kBoundary = "benchBoundary42";

// Resident and peak resident kB of this process.
long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// POSTs one multipart body with a file of `size` bytes, written in 1 MiB
// pieces; returns the status.
int Upload(std::uint16_t port, std::size_t size) {
  net::io_context io;
  tcp::socket sock(io);
  sock.connect({net::ip::make_address("127.0.0.1"), port});
  const std::string head = std::string("--") + kBoundary +
                           "\r\nContent-Disposition: form-data; name=\"summary\"\r\n\r\nbench\r\n--" + kBoundary +
                           "\r\nContent-Disposition: form-data; name=\"description\"\r\n\r\nload\r\n--" + kBoundary +
                           "\r\nContent-Disposition: form-data; name=\"attachments\"; filename=\"big.bin\"\r\n\r\n";
  const std::string tail = std::string("\r\n--") + kBoundary + "--\r\n";
  const std::string request = "POST /feedback/bug-report HTTP/1.1\r\nHost: bench\r\nX-Bench-User: 1\r\n"
                              "Content-Type: multipart/form-data; boundary=" + std::string(kBoundary) +
                              "\r\nContent-Length: " + std::to_string(head.size() + size + tail.size()) + "\r\n\r\n";
  net::write(sock, net::buffer(request + head));
  std::string piece(kMiB, 'x');
  for (std::size_t sent = 0; sent < size;) {
    const std::size_t n = std::min(piece.size(), size - sent);
    net::write(sock, net::buffer(piece.data(), n));
    sent += n;
  }
  net::write(sock, net::buffer(tail));
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res);
  return static_cast<int>(res.result_int());
}

// GETs `target` over TLS into one reused buffer; returns the bytes read.
std::uint64_t Download(std::uint16_t port, const std::string& target) {
  net::io_context io;
  net::ssl::context ctx(net::ssl::context::tls_client);
  ctx.set_verify_mode(net::ssl::verify_none);
  beast::ssl_stream<beast::tcp_stream> stream(io, ctx);
  beast::get_lowest_layer(stream).connect({net::ip::make_address("127.0.0.1"), port});
  stream.handshake(net::ssl::stream_base::client);
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "bench");
  req.set("X-Bench-User", "1");
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  http::read_header(stream, buf, parser);
  std::vector<char> sink(kMiB);
  std::uint64_t total = 0;
  while (!parser.is_done()) {
    parser.get().body().data = sink.data();
    parser.get().body().size = sink.size();
    beast::error_code ec;
    http::read(stream, buf, parser, ec);
    if (ec && ec != http::error::need_buffer) break;
    total += sink.size() - parser.get().body().size;
  }
  return total;
}

}  // namespace

int main() {
  using namespace orvalis;
  base::FakeClock clock(*base::ParseRFC3339("2026-01-01T00:00:00Z"));
  db::testing::ScratchStore store(&clock);
  testutil::TempDir data;
  restframe::LoopbackFrame lb;
  lb.frame->LogLevel = 100;
  auto& r = lb.frame->router();
  r.Use([](router::RequestContext& c) {
    db::models::OvUser user;
    user.ID = 1;
    user.Admin = true;
    c.Set("user", user);
  });
  feedbackapi::Env env;
  env.q = &store.q();
  env.dataDir = [&] { return data.path(); };
  feedbackapi::Register(r, apiutil::adminFunc(), env);
  lb.Start();

  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ResetPeak();
  const long before = StatusKb("VmRSS:");
  const auto up_start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  std::vector<int> statuses(4);
  for (int i = 0; i < 4; ++i) clients.emplace_back([&, i] { statuses[i] = Upload(lb.http_port, 60 * kMiB); });
  for (auto& t : clients) t.join();
  const double up_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - up_start).count();
  const long peak = StatusKb("VmHWM:");
  std::printf("upload: 4 x 60 MiB at once in %.2f s, statuses %d %d %d %d\n", up_s, statuses[0], statuses[1],
              statuses[2], statuses[3]);
  std::printf("upload: resident before %ld kB, peak %ld kB, peak growth %.1f MiB (goal < %d MiB)\n", before, peak,
              (peak - before) / 1024.0, 4 * 32 + 16);

  // A 50 MiB attachment written straight into the store's folder and rows.
  const std::string name = "bug_1_1.bin";
  {
    std::ofstream out(data.path() + "/feedback/" + name, std::ios::binary);
    std::string piece(kMiB, 'y');
    for (int i = 0; i < 50; ++i) out << piece;
  }
  db::models::FeedbackAttachment a;
  a.BugReportID = 1;
  a.FileName = "big.bin";
  a.FilePath = name;
  a.FileSize = 50 * kMiB;
  a.CreatedAt = clock.Now();
  if (!store.q().FeedbackAttachment.Create(a)) return 1;
  const std::string target = "/feedback/attachments/" + std::to_string(*a.ID);
  Download(lb.https_port, target);  // warm the page cache and the TLS code
  ResetPeak();
  const long dl_before = StatusKb("VmRSS:");
  constexpr int kRounds = 5;
  const auto dl_start = std::chrono::steady_clock::now();
  std::uint64_t bytes = 0;
  for (int i = 0; i < kRounds; ++i) bytes += Download(lb.https_port, target);
  const double dl_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - dl_start).count();
  const long dl_peak = StatusKb("VmHWM:");
  std::printf("download: %d x 50 MiB over HTTPS, %.1f MB/s (goal >= 300)\n", kRounds, bytes / dl_s / 1e6);
  std::printf("download: resident before %ld kB, peak growth %.1f MiB\n", dl_before, (dl_peak - dl_before) / 1024.0);
  return 0;
}
