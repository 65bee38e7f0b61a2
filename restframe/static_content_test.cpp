/*
 * Checks content serving at two levels. The type and date functions, and the conditional headers,
 * are called directly with hand-built input, so each rule is seen without a server between.
 * Ranges, HEAD, large files and failures go through a running frame instead, over a plain and a
 * TLS connection. For those, the fixture writes its files, registers the routes and then starts
 * the frame, while the tests fetch through it and compare the answers with the same bytes kept in
 * memory.
 */
#include "restframe/static_content.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "restframe/frame_fixture.h"

// Requests are written with designated initializers naming only what matters.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvalis::restframe {
namespace {

using namespace std::string_literals;
using router::RequestContext;

// Each row goes through the same two steps: the extension first, then the bytes if the extension
// gave nothing. Rows named "x" have no extension and so test detection alone, while "x.bin" shows
// that an extension outside the table also falls through to the bytes.
TEST(StaticContentTypes, ByExtensionThenByFirstBytes) {
  struct Case {
    std::string name;
    // Rows with a NUL inside need the s suffix, since a plain literal turned into a std::string
    // ends at its first NUL. Some literals are split in two because a hex escape takes every hex
    // digit after it: "\x7F" followed directly by "ELF" would swallow the E.
    std::string bytes;
    std::string type;
  } cases[] = {
      {"app.js", "x", "text/javascript; charset=utf-8"},
      {"assets/APP.JS", "x", "text/javascript; charset=utf-8"},
      {"a.css", "x", "text/css; charset=utf-8"},
      {"index.html", "\x89PNG", "text/html; charset=utf-8"},  // the table wins over the bytes
      {"a.json", "x", "application/json"},
      {"a.svg", "x", "image/svg+xml"},
      {"a.png", "x", "image/png"},
      {"favicon.ico", "x", "image/x-icon"},
      {"f.woff", "x", "font/woff"},
      {"f.woff2", "x", "font/woff2"},
      {"manifest.webmanifest", "x", "application/manifest+json"},
      {"app.js.map", "x", "application/json"},
      {"dir.png/file", "plain words", "text/plain; charset=utf-8"},  // only the last element's dot counts
      {"page.htm", "  \n<!DOCTYPE html><p>", "text/html; charset=utf-8"},
      {"x", "<html>", "text/html; charset=utf-8"},
      {"x", "<HtMl ", "text/html; charset=utf-8"},
      {"x", "<htmlx", "text/plain; charset=utf-8"},  // a tag must end
      {"x", "<!-- c -->", "text/html; charset=utf-8"},
      {"x", "<script>alert(1)</script>", "text/html; charset=utf-8"},
      {"x", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"x.bin", "%PDF-1.7\n", "application/pdf"},
      {"x", "%!PS-Adobe-3.0", "application/postscript"},
      {"x", "\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"x", "\xFE\xFF\x00h", "text/plain; charset=utf-16be"},
      {"x", "\xFF\xFEh\x00", "text/plain; charset=utf-16le"},
      {"x", "\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
      {"x", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"x", "GIF89a...", "image/gif"},
      {"x", "BM....", "image/bmp"},
      {"x", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"x", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"x", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"x", "RIFF\x10\x00\x00\x00" "AVI LIST"s, "video/avi"},
      {"x", "ID3\x03", "audio/mpeg"},
      {"x", "OggS\x00\x02"s, "application/ogg"},
      {"x", "\x1A\x45\xDF\xA3\x01", "video/webm"},
      {"x", "\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom"s, "video/mp4"},
      {"x", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"x", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"x", "Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"x", "", "text/plain; charset=utf-8"},
      {"x", "line one\r\nline two\t\f", "text/plain; charset=utf-8"},
      {"x", "text then \x01 binary", "application/octet-stream"},
      {"x", "\x7F" "ELF\x02\x01"s, "application/octet-stream"},
      {"x", std::string(600, 'a') + "\x00"s, "text/plain; charset=utf-8"},  // past the first 512 bytes
  };
  for (const auto& tc : cases) {
    std::string_view type = ContentTypeForName(tc.name);
    // Detection must stay behind this test. Run unconditionally, it would turn the index.html row,
    // whose bytes begin like a PNG, into an image.
    if (type.empty()) type = SniffContentType(tc.bytes);
    // The bytes are printed in escaped form because many rows share the name "x" and hold
    // unprintable characters.
    EXPECT_EQ(type, tc.type) << tc.name << " " << testing::PrintToString(tc.bytes);
  }
}

TEST(StaticContentDates, FormatsAndReadsTheThreeForms) {
  // The extra 250 milliseconds show that formatting drops the fraction: the text still ends in
  // 08:49:37.
  const base::Time t = std::chrono::sys_days{std::chrono::year{1994} / 11 / 6} + std::chrono::hours(8) +
                       std::chrono::minutes(49) + std::chrono::seconds(37) + std::chrono::milliseconds(250);
  EXPECT_EQ(FormatHttpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  // None of the three text forms carries a fraction, so parsing can give back no more than the
  // whole second.
  const base::Time whole = std::chrono::floor<std::chrono::seconds>(t);
  // The same instant in IMF-fixdate, RFC 850 and asctime form. The second has a two-digit year,
  // where 94 must become 1994, and the third pads a one-digit day with a second space.
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    auto parsed = ParseHttpDate(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, whole) << text;
  }
  // In turn: no text, no date at all, a zone other than GMT, an unknown month, and an hour past
  // 23. Each must give an empty result rather than a guessed time.
  for (const char* bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Foo 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 25:49:37 GMT"}) {
    EXPECT_FALSE(ParseHttpDate(bad)) << bad;
  }
}

// The conditional rules, on the function itself: the frame's no-cache
// middleware strips these headers before any route, so no route sees them.
TEST(StaticContentConditions, FollowTheValidatorsInOrder) {
  // The half second matters. HTTP dates hold whole seconds, so 12:00:00.500 has to be compared as
  // 12:00:00. Compared unrounded, the file would look newer than the date in `at`, and the "IMS
  // same second" row would answer 200 instead of 304.
  const base::Time modified = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(12) +
                              std::chrono::milliseconds(500);
  const std::string at = "Wed, 01 May 2024 12:00:00 GMT";
  const std::string before = "Wed, 01 May 2024 11:59:59 GMT";
  const std::string after = "Wed, 01 May 2024 12:00:01 GMT";
  // The rows fix both the outcome and the precedence. If-None-Match compares weakly, so W/"v1"
  // matches "v1", while If-Match and If-Range need a strong match. A matching If-None-Match gives
  // 304 on GET but 412 on PUT. When an entity-tag header is present, the date header paired with
  // it is not consulted: "v2" with a later If-Modified-Since still answers 200.
  struct Case {
    std::string label;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool etag;  // the response carries ETag "v1"
    int status;
  } cases[] = {
      {"plain", "GET", {}, true, 200},
      {"IMS same second", "GET", {{"If-Modified-Since", at}}, false, 304},
      {"IMS later", "GET", {{"If-Modified-Since", after}}, false, 304},
      {"IMS earlier", "GET", {{"If-Modified-Since", before}}, false, 200},
      {"IMS unreadable", "GET", {{"If-Modified-Since", "soon"}}, false, 200},
      {"IMS on HEAD", "HEAD", {{"If-Modified-Since", at}}, false, 304},
      {"IMS on POST", "POST", {{"If-Modified-Since", at}}, false, 200},
      {"INM match", "GET", {{"If-None-Match", "\"v1\""}}, true, 304},
      {"INM weak match", "GET", {{"If-None-Match", "W/\"v1\""}}, true, 304},
      {"INM in a list", "GET", {{"If-None-Match", "\"a\", \"v1\""}}, true, 304},
      {"INM star", "GET", {{"If-None-Match", "*"}}, true, 304},
      {"INM other wins over IMS", "GET", {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", after}}, true, 200},
      {"INM match on PUT", "PUT", {{"If-None-Match", "\"v1\""}}, true, 412},
      {"IM match", "GET", {{"If-Match", "\"v1\""}}, true, 200},
      {"IM star", "GET", {{"If-Match", "*"}}, true, 200},
      {"IM other", "GET", {{"If-Match", "\"v2\""}}, true, 412},
      {"IM weak never matches", "GET", {{"If-Match", "W/\"v1\""}}, true, 412},
      {"IM without an ETag", "GET", {{"If-Match", "\"v1\""}}, false, 412},
      {"IUS same second", "GET", {{"If-Unmodified-Since", at}}, false, 200},
      {"IUS earlier", "GET", {{"If-Unmodified-Since", before}}, false, 412},
      {"IM match overrides IUS", "GET", {{"If-Match", "\"v1\""}, {"If-Unmodified-Since", before}}, true, 200},
      {"If-Range date equal", "GET", {{"Range", "bytes=0-1"}, {"If-Range", at}}, false, 206},
      {"If-Range date older", "GET", {{"Range", "bytes=0-1"}, {"If-Range", before}}, false, 200},
      {"If-Range etag equal", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}}, true, 206},
      {"If-Range etag other", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"v2\""}}, true, 200},
      {"If-Range weak etag", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "W/\"v1\""}}, true, 200},
  };
  for (const auto& tc : cases) {
    router::Request req;
    req.method = tc.method;
    for (const auto& [k, v] : tc.headers) req.headers.Add(k, v);
    router::Response res;
    // The tag has to be on the response before the call, because ServeContent compares the
    // request's tags with the one it finds there.
    if (tc.etag) res.headers.Set("ETag", "\"v1\"");
    RequestContext c(req, res, base::Context::Background());
    ServeContent(c, "a.txt", "hello world", modified);
    EXPECT_EQ(res.status, tc.status) << tc.label;
    // A 304 tells the client to use its stored copy, so neither a body nor a Content-Type may go
    // with it.
    if (tc.status == 304) {
      EXPECT_TRUE(res.body.empty()) << tc.label;
      EXPECT_FALSE(res.headers.Has("Content-Type")) << tc.label;
    }
    if (tc.status == 206) {
      // Both ends of a range are inclusive, so bytes=0-1 is two bytes of "hello world".
      EXPECT_EQ(res.body, "he") << tc.label;
    }
    if (tc.status == 200) {
      EXPECT_EQ(res.body, "hello world") << tc.label;
    }
  }

  // Without a modification time there is no Last-Modified and no date rule.
  router::Request req;
  req.method = "GET";
  // With a known time this same header gives 304, as the "IMS later" row shows, so the 200 below
  // proves that the condition was skipped.
  req.headers.Add("If-Modified-Since", after);
  router::Response res;
  RequestContext c(req, res, base::Context::Background());
  ServeContent(c, "a.txt", "hello", std::nullopt);
  EXPECT_EQ(res.status, 200);
  EXPECT_FALSE(res.headers.Has("Last-Modified"));
}

// Files on disk and bytes in memory through real sockets: the ranges, HEAD,
// the headers, and a file larger than one written piece, byte for byte.
class StaticContentServeTest : public testing::TestWithParam<bool> {
 protected:
  // The order counts: files are written before their times are set, and the routes are in place
  // before the frame starts.
  void SetUp() override {
    small = std::string(1000, '\0');
    // The repeating alphabet makes a wrong offset visible. Byte 900 is 'q', since 900 % 26 is 16,
    // so a slice that starts one byte off differs at once.
    for (std::size_t i = 0; i < small.size(); ++i) small[i] = static_cast<char>('a' + i % 26);
    // A fixed seed gives the same bytes on every run, so the type detected for large.bin cannot
    // change between runs.
    std::mt19937 rng(7);
    // The 17 extra bytes make the length odd, 3145745, so no even piece size divides it and the
    // last piece is a short one.
    large.resize(3 * 1024 * 1024 + 17);
    for (auto& ch : large) ch = static_cast<char>(rng());
    Write("small.txt", small);
    Write("large.bin", large);
    Write("page.html", "<p>hi</p>");
    Write("empty", "");
    std::filesystem::create_directory(lb.dir.Join("folder"));
    // A known modification time, to see it in Last-Modified.
    struct timeval times[2] = {{1714564800, 0}, {1714564800, 0}};
    // 1714564800 is 2024-05-01 12:00:00 UTC. It is set after the write, which would otherwise
    // replace it with the current time.
    ASSERT_EQ(utimes(lb.dir.Join("small.txt").c_str(), times), 0);

    auto& r = lb.frame->router();
    for (const char* method : {"GET", "HEAD"}) {
      r.Handle(method, "/files/:name", {[this](RequestContext& c) { ServeFile(c, lb.dir.Join(std::string(c.Param("name")))); }});
      r.Handle(method, "/memory", {[this](RequestContext& c) { ServeContent(c, "small.txt", small, std::nullopt); }});
    }
    lb.Start();
  }
  void Write(const std::string& name, const std::string& bytes) {
    // The stream is a temporary, so the file is flushed and closed when this statement ends and is
    // complete for whatever follows.
    std::ofstream(lb.dir.Join(name), std::ios::binary) << bytes;
  }
  // Sends one request to the plain or the TLS port, as the test parameter says. A failed fetch is
  // recorded and yields a default response, so the caller carries on and its own checks run
  // against that. ASSERT_TRUE could not be used here, as it needs a function returning void.
  ClientResponse Do(const std::string& method, const std::string& target,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = Fetch(lb.Port(GetParam()), GetParam(), {.method = method, .target = target, .headers = std::move(headers)});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ClientResponse{};
  }

  LoopbackFrame lb;
  std::string small;
  std::string large;
};

// Each TEST_P below runs twice, with false named Plain and true named Tls.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, StaticContentServeTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST_P(StaticContentServeTest, RangesOnDiskAndInMemory) {
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    // The slice of `small` expected as the body. "bytes=-100" means the last 100 bytes, so it
    // starts at 1000 - 100 = 900, and "bytes=990-5000" is cut at the last byte, 999, leaving 10.
    // Rows expecting 416 leave both at zero, and they are not read.
    std::size_t start, length;
  } cases[] = {
      {"", 200, "", 0, 1000},
      {"bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
      {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=100-", 206, "bytes 100-999/1000", 100, 900},
      {"bytes=990-5000", 206, "bytes 990-999/1000", 990, 10},
      {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=5000-6000", 416, "bytes */1000", 0, 0},
      {"bytes=9-3", 416, "bytes */1000", 0, 0},
      {"bytes=abc", 416, "bytes */1000", 0, 0},
      {"bytes=0-9, 20-29", 200, "", 0, 1000},
      {"bytes=0-9, 5000-", 206, "bytes 0-9/1000", 0, 10},  // the range past the end is dropped
      {"items=0-9", 200, "", 0, 1000},                   // another unit is ignored
  };
  // Both targets serve the same 1000 bytes, so one table holds for the disk and the memory path
  // alike.
  for (const char* target : {"/files/small.txt", "/memory"}) {
    for (const auto& tc : cases) {
      std::vector<std::pair<std::string, std::string>> headers;
      // An empty range means that no Range header is sent at all, not one with an empty value.
      if (!tc.range.empty()) headers.emplace_back("Range", tc.range);
      auto res = Do("GET", target, headers);
      SCOPED_TRACE(std::string(target) + " " + tc.range);
      EXPECT_EQ(res.status, tc.status);
      EXPECT_EQ(res.Header("Content-Range"), tc.content_range);
      if (tc.status == 416) {
        EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
        // A 416 carries no part of the content, so the checks on body and length below do not
        // apply to it.
        continue;
      }
      EXPECT_EQ(res.Header("Accept-Ranges"), "bytes");
      EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res.body, small.substr(tc.start, tc.length));
      EXPECT_EQ(res.Header("Content-Length"), std::to_string(tc.length));
    }
  }
  EXPECT_EQ(Do("GET", "/files/small.txt").Header("Last-Modified"), "Wed, 01 May 2024 12:00:00 GMT");
  EXPECT_FALSE(Do("GET", "/memory").HasHeader("Last-Modified"));
  // The frame's no-cache headers still apply.
  EXPECT_EQ(Do("GET", "/files/small.txt").Header("Expires"), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST_P(StaticContentServeTest, LargeFileGoesOutWholeAndInRanges) {
  auto whole = Do("GET", "/files/large.bin");
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.Header("Content-Type"), "application/octet-stream");
  // Compared inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of random
  // bytes.
  EXPECT_TRUE(whole.body == large) << "body differs, size " << whole.body.size();

  // A range across the listener's piece boundaries.
  auto part = Do("GET", "/files/large.bin", {{"Range", "bytes=200000-1300000"}});
  ASSERT_EQ(part.status, 206);
  // Both ends count, so the length is 1300000 - 200000 + 1 = 1100001.
  EXPECT_TRUE(part.body == large.substr(200000, 1100001));

  // Keep-alive survives a file answer: two on one connection.
  auto client = TestClient::Connect(lb.Port(GetParam()), GetParam());
  ASSERT_TRUE(client);
  for (int i = 0; i < 2; ++i) {
    // The second round is the real check: if the first answer had sent more or fewer bytes than it
    // announced, the next one on this connection would be misread.
    auto r = (*client)->Send({.method = "GET", .target = "/files/large.bin"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body.size(), large.size());
  }
}

TEST_P(StaticContentServeTest, HeadAndFailures) {
  for (const char* target : {"/files/large.bin", "/memory"}) {
    // The GET answer is the yardstick: HEAD must announce the length of the body that GET really
    // delivered.
    auto get = Do("GET", target);
    auto head = Do("HEAD", target);
    EXPECT_EQ(head.status, 200) << target;
    EXPECT_TRUE(head.body.empty()) << target;
    EXPECT_EQ(head.Header("Content-Length"), std::to_string(get.body.size())) << target;
    EXPECT_EQ(head.Header("Content-Type"), get.Header("Content-Type")) << target;
    EXPECT_EQ(head.Header("Accept-Ranges"), "bytes") << target;
  }
  auto head_range = Do("HEAD", "/files/large.bin", {{"Range", "bytes=0-9"}});
  // A range applies to HEAD too: the status and length are those of the ten-byte part.
  EXPECT_EQ(head_range.status, 206);
  EXPECT_EQ(head_range.Header("Content-Length"), "10");

  EXPECT_EQ(Do("GET", "/files/page.html").Header("Content-Type"), "text/html; charset=utf-8");
  auto empty = Do("GET", "/files/empty");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.Header("Content-Length"), "0");
  // An empty file has no byte 0, so even the widest open range cannot be satisfied.
  EXPECT_EQ(Do("GET", "/files/empty", {{"Range", "bytes=0-"}}).status, 416);

  struct Case {
    std::string target;
    int status;
    std::string body;
  } failures[] = {
      {"/files/missing", 404, "404 page not found\n"},
      {"/files/folder", 404, "404 page not found\n"},
  };
  for (const auto& tc : failures) {
    auto res = Do("GET", tc.target);
    EXPECT_EQ(res.status, tc.status) << tc.target;
    EXPECT_EQ(res.body, tc.body) << tc.target;
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8") << tc.target;
  }
  // Root may read a file whatever its mode, so the 403 could not be provoked there. This comes
  // last because small.txt stays unreadable afterwards.
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(lb.dir.Join("small.txt").c_str(), 0), 0);
    EXPECT_EQ(Do("GET", "/files/small.txt").status, 403);
  }
}

}  // namespace
}  // namespace orvalis::restframe
