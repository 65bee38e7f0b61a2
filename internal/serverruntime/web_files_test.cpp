// The web files and the index fallback through real sockets, registered as
// the server registers them: the fallback first, an anonymous route, the
// web files with GET /server/status, then a session check in front of API
// routes (a request with the cookie "ovtoken=ok" passes it).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/time_text.h"
#include "internal/log/log_capture.h"
#include "internal/serverruntime/server.h"
#include "internal/serverruntime/spa_middleware.h"
#include "restframe/frame_fixture.h"

namespace orvalis::serverruntime::testing {
const embedfs::Tree& FixtureFS();  // testdata/webfiles under "dist"
}

namespace orvalis::serverruntime {
namespace {

using ::testing::HasSubstr;

// The tree is built once, by the first call, and then lives for the whole process, so servers and
// tests can hold the reference. The result of Sub is dereferenced unchecked: the fixture must have
// a "dist" folder.
const embedfs::Tree& Files() {
  static const embedfs::Tree tree = *testing::FixtureFS().Sub("dist");
  return tree;
}

// The path is absolute within "dist" and must name an existing file, because the result of Open is
// not checked. The text is returned as a copy.
std::string FileText(const std::string& path) { return std::string(Files().Open(path)->Text()); }

// Each test gets its own server on a loopback port. clock_ is declared before lb_, so lb_ is
// destroyed first and the clock outlives the frame whose middleware points at it.
class WebFilesTest : public ::testing::Test {
 protected:
  // The time is fixed so that a test can compare the fallback's Last-Modified with an exact text.
  WebFilesTest() : clock_(*base::ParseRFC3339("2026-07-01T12:00:00Z")) {}

  void SetUp() override {
    auto& r = lb_.frame->router();
    // The fallback has to come before the session check: a navigation to /jobs without a cookie
    // must get index.html, not a 401. It is given a pointer to the test's clock, not a copy.
    r.Use(SPAServeIndexIfHTML(Files(), IndexFallbackAlwaysPass(), IndexFallbackSkipPrefixes(), &clock_));
    // Registered before the session check, so it answers without a cookie.
    r.POST("/auth/login", {[](router::RequestContext& c) { c.JSON(200, {{"route", "login"}}); }});
    AnonymousServerRouter(r, Files());
    // The whole Cookie header is compared, so "ovtoken=ok" must be the only cookie sent. Abort
    // ends the chain after the 401; without it the request would go on to the route behind the
    // check.
    r.Use([](router::RequestContext& c) {
      if (c.request().headers.Get("Cookie") != "ovtoken=ok") {
        c.JSON(401, {{"code", "Unauthenticated"}});
        c.Abort();
      }
    });
    // Each route answers with its own pattern, so a body shows which route was reached. /jobs is
    // open to the fallback, /guide shares its name with a folder of web files, and the others are
    // paths the fallback must leave alone.
    for (std::string path : {"/jobs", "/activity/export", "/feedback/attachments/:id", "/agent/update/:v/:p",
                             "/sse", "/logout", "/healthz", "/ready", "/guide"}) {
      // The path is captured by value because the loop variable is gone by the time a request
      // arrives.
      r.GET(path, {[path](router::RequestContext& c) { c.JSON(200, {{"route", path}}); }});
    }
    // Starts only after everything is registered; Do then reads the port from lb_.
    lb_.Start();
  }

  // A request that fails on the way is reported here and yields an empty response, so the caller's
  // own checks still run and fail too, without a crash. Redirects come back as they are, which
  // lets tests check a 301 and its Location.
  restframe::ClientResponse Do(const std::string& method, const std::string& target,
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto res = restframe::Fetch(lb_.http_port, false, {method, target, std::move(headers), ""});
    EXPECT_TRUE(res) << method << " " << target << ": " << res.error().message();
    return res.value_or(restframe::ClientResponse{});
  }

  base::FakeClock clock_;
  restframe::LoopbackFrame lb_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;
// Used whole as a header list, or through [0] as one entry of a longer list.
const Headers kNavigate = {{"Sec-Fetch-Mode", "navigate"}};
const Headers kCookie = {{"Cookie", "ovtoken=ok"}};

// The body shows who answered: the index text, a file's text, a route's JSON or the session
// check's refusal. For example, /jobs with a cookie and "text/html,application/json" reaches the
// route, while the same path as a navigation gets index.html even with the cookie.
TEST_F(WebFilesTest, RequestsReachIndexFilesOrRoutesAsTheirHeadersSay) {
  const std::string index = FileText("/index.html");
  const std::string route_jobs = R"({"route":"/jobs"})";
  const std::string refused = R"({"code":"Unauthenticated"})";
  struct Case {
    std::string what;
    std::string method;
    std::string target;
    Headers headers;
    int status;
    std::string body;
    // Left empty where the case does not check the type.
    std::string type;
  } cases[] = {
      {"bundle without cookie", "GET", "/assets/app-3f9a.js", {}, 200, FileText("/assets/app-3f9a.js"),
       "text/javascript; charset=utf-8"},
      {"bundle by POST", "POST", "/assets/app-3f9a.js", {}, 200, FileText("/assets/app-3f9a.js"), ""},
      {"manifest", "GET", "/manifest.json", {}, 200, FileText("/manifest.json"), "application/json"},
      {"root, any type", "GET", "/", {{"Accept", "*/*"}}, 200, index, "text/html; charset=utf-8"},
      {"root, navigation", "GET", "/", kNavigate, 200, index, "text/html; charset=utf-8"},
      {"client path, document", "GET", "/jobs", {{"Sec-Fetch-Dest", "DOCUMENT"}}, 200, index, "text/html; charset=utf-8"},
      {"client path, navigation with cookie", "GET", "/jobs", {{"Sec-Fetch-Mode", "Navigate"}, kCookie[0]}, 200, index, ""},
      {"client path wanting HTML", "GET", "/runs/abc", {{"Accept", "text/html,*/*"}}, 200, index, ""},
      {"script asking JSON", "GET", "/jobs", {{"Accept", "application/json"}}, 401, refused, ""},
      {"script asking JSON, signed in", "GET", "/jobs", {{"Accept", "application/json"}, kCookie[0]}, 200, route_jobs, ""},
      {"HTML and JSON is no HTML", "GET", "/jobs", {{"Accept", "text/html,application/json"}, kCookie[0]}, 200, route_jobs, ""},
      {"HTML with an extension", "GET", "/some/page.html", {{"Accept", "text/html"}}, 401, refused, ""},
      {"HTML with an extension, signed in", "GET", "/some/page.html", {{"Accept", "text/html"}, kCookie[0]}, 404,
       R"({"message":"Not Found"})", ""},
      {"a submitted form", "POST", "/jobs", kNavigate, 401, refused, ""},
      {"HEAD navigation", "HEAD", "/runs/abc", kNavigate, 401, "", ""},
      {"folder navigation", "GET", "/assets", kNavigate, 200, index, ""},
      {"folder by script", "GET", "/assets", {}, 401, refused, ""},
      {"anonymous route", "POST", "/auth/login", {}, 200, R"({"route":"login"})", ""},
      {"unknown path", "GET", "/nothing", {}, 401, refused, ""},
      {"unknown path, signed in", "GET", "/nothing", kCookie, 404, R"({"message":"Not Found"})", ""},
      {"status without session", "GET", "/server/status", kNavigate, 200, R"({"status":"startingup"})", ""},
  };
  for (const auto& c : cases) {
    auto res = Do(c.method, c.target, c.headers);
    EXPECT_EQ(res.status, c.status) << c.what;
    EXPECT_EQ(res.body, c.body) << c.what;
    if (!c.type.empty()) {
      EXPECT_EQ(res.Header("Content-Type"), c.type) << c.what;
    }
  }
}

// Each path is asked twice as a navigation. With the cookie its route answers; without it the
// session check refuses. A 200 in the second request would mean that the fallback had stepped in.
TEST_F(WebFilesTest, ExemptPathsReachTheirRoutesEvenWhenNavigated) {
  for (std::string path : {"/activity/export", "/feedback/attachments/3", "/agent/update/1.0/linux-amd64", "/sse",
                           "/logout", "/healthz", "/ready"}) {
    // Both signs of a page request are sent together, the navigation mode and an Accept of HTML,
    // so that either would bring index.html on a path that is not exempt.
    auto res = Do("GET", path, {kNavigate[0], kCookie[0], {"Accept", "text/html"}});
    EXPECT_EQ(res.status, 200) << path;
    // Only the key is compared, because the route reports its pattern: /feedback/attachments/3
    // answers with "/feedback/attachments/:id".
    EXPECT_THAT(res.body, HasSubstr("\"route\":")) << path;
    EXPECT_EQ(Do("GET", path, kNavigate).status, 401) << path << ": never index.html";
  }
}

TEST_F(WebFilesTest, FilesCarryNoCacheAndNoDateWhileTheFallbackIsDatedNow) {
  auto file = Do("GET", "/assets/app-3f9a.js");
  EXPECT_EQ(file.Header("Cache-Control"), "no-cache, no-store, no-transform, must-revalidate, private, max-age=0");
  EXPECT_EQ(file.Header("Accept-Ranges"), "bytes");
  EXPECT_FALSE(file.HasHeader("Last-Modified"));
  // A HEAD answer must carry the length and type of the GET, with no body.
  auto head = Do("HEAD", "/assets/app-3f9a.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(FileText("/assets/app-3f9a.js").size()));
  EXPECT_EQ(head.Header("Content-Type"), "text/javascript; charset=utf-8");
  // No route has this path and no cookie is sent, so the answer can come only from the fallback,
  // dated by clock_.
  auto fallback = Do("GET", "/jobs/list", kNavigate);
  EXPECT_EQ(fallback.Header("Last-Modified"), "Wed, 01 Jul 2026 12:00:00 GMT");
  EXPECT_EQ(fallback.Header("Cache-Control"), file.Header("Cache-Control"));
}

// A request for an index page is sent to its folder and keeps its query. Targets with dot
// segments, a doubled slash or a trailing slash are not tidied into a file name: they fall through
// to the session check, so 401 here means that no file was opened.
TEST_F(WebFilesTest, IndexPagesRedirectToTheirFolderAndOddPathsNeverOpen) {
  struct Case {
    std::string target;
    int status;
    // Relative to the page asked for: "./" from /guide/index.html leads to /guide/. Empty where no
    // redirect is expected.
    std::string location;
  } cases[] = {
      {"/index.html", 301, "./"},
      {"/guide/index.html", 301, "./"},
      {"/index.html?x=1", 301, "./?x=1"},
      {"/assets/../index.html", 401, ""},
      {"/assets//app-3f9a.js", 401, ""},
      {"/./manifest.json", 401, ""},
      {"/assets/app-3f9a.js/", 401, ""},
      {"/assets/", 401, ""},
  };
  for (const auto& c : cases) {
    auto res = Do("GET", c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.Header("Location"), c.location) << c.target;
  }
  // The folder's own route still answers behind the session check.
  EXPECT_EQ(Do("GET", "/guide", kCookie).body, R"({"route":"/guide"})");
}

// The expected ranges follow from the size of 1000: "bytes=-100" means the last 100 bytes and
// starts at 1000 - 100 = 900, while "bytes=2000-" starts past the end and gets 416 with only the
// size. Two ranges in one header give the whole file with 200.
TEST_F(WebFilesTest, OneRangeIsPartialAndOthersAreWholeOrUnsatisfiable) {
  const std::string data = FileText("/assets/data.txt");
  // Stops the test at once, since the offsets below hold only for this size.
  ASSERT_EQ(data.size(), 1000u);
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"bytes=0-99", 206, data.substr(0, 100), "bytes 0-99/1000"},
      {"bytes=-100", 206, data.substr(900), "bytes 900-999/1000"},
      {"bytes=100-", 206, data.substr(100), "bytes 100-999/1000"},
      {"bytes=2000-", 416, "", "bytes */1000"},
      {"bytes=0-9,20-29", 200, data, ""},
  };
  for (const auto& c : cases) {
    // The file comes before the session check, so the answer must be the same with and without the
    // cookie.
    for (const Headers& session : {Headers{}, kCookie}) {
      Headers headers = session;
      headers.emplace_back("Range", c.range);
      auto res = Do("GET", "/assets/data.txt", headers);
      EXPECT_EQ(res.status, c.status) << c.range;
      // The body of a 416 is left open; only its status and Content-Range are fixed.
      if (c.status != 416) {
        EXPECT_EQ(res.body, c.body) << c.range;
      }
      EXPECT_EQ(res.Header("Content-Range"), c.content_range) << c.range;
    }
  }
  // The fallback's index.html honours a range as well.
  auto part = Do("GET", "/jobs", {kNavigate[0], {"Range", "bytes=0-14"}});
  // Both ends of a range count, so 0-14 is 15 bytes.
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, FileText("/index.html").substr(0, 15));
}

// With a tree that has no index.html, a navigation must still reach its route, leaving a warning
// in the log.
TEST(IndexFallback, WithoutIndexWarnsAndGoesOn) {
  static const embedfs::Tree assets = *testing::FixtureFS().Sub("dist/assets");
  restframe::LoopbackFrame lb;
  lb.frame->router().Use(SPAServeIndexIfHTML(assets, {}, {}));
  lb.frame->router().GET("/jobs", {[](router::RequestContext& c) { c.JSON(200, {{"route", "jobs"}}); }});
  lb.Start();
  // Capturing begins after the middleware is installed and the server started, so the warning
  // found below was logged while the request was served.
  log::CaptureLog logs;
  auto res = restframe::Fetch(lb.http_port, false, {"GET", "/jobs", {kNavigate[0]}, ""});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"route":"jobs"})");
  EXPECT_TRUE(logs.Contains("level=WARN msg=\"spa middleware: index.html not found\""));
}

}  // namespace
}  // namespace orvalis::serverruntime
