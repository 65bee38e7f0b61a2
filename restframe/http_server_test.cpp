/*
 * Drives an HttpFrame over loopback sockets and checks what a client gets back, what is logged and
 * how connections end. The usual course is to register routes on the frame's router, call Start,
 * then send requests either through Fetch or, where the exact bytes or the connection's life
 * matter, through a TestClient. FrameTest cases run once plain and once over TLS; the others
 * choose a port themselves. Handlers run on the frame's threads, so what they share with a test is
 * guarded by atomics or a mutex, or read after the answer has arrived. Time-outs come from
 * ShortLimits unless a test sets its own.
 */
#include "restframe/http_server.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/log/log_capture.h"
#include "restframe/frame_fixture.h"
#include "restframe/middlewares/middlewares.h"
#include "restframe/restresponse/restresponse.h"
#include "restframe/router/bind.h"
#include "restframe/router/multipart.h"

// Requests are written with designated initializers naming only what matters.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvalis::restframe {
namespace {

using router::RequestContext;
using testing::HasSubstr;
using testing::Not;

// Answers with the matched pattern followed by the parameters that are set, so a test sees both
// which route won and what it captured. The names are tried in this fixed order, whatever their
// order in the pattern; "/a/b/d" matched by "/a/:x/d" gives "/a/:x/d x=b".
std::string Echo(RequestContext& c) {
  std::string out = c.FullPath();
  for (auto name : {"id", "x", "version", "platform"}) {
    if (!c.Param(name).empty()) out += std::string(" ") + name + "=" + std::string(c.Param(name));
  }
  return out;
}

void EchoHandler(RequestContext& c) {
  c.response().status = 200;
  c.response().body = Echo(c);
}

// The bool parameter selects the TLS port. The frame is built with the fixture but not started,
// since a test first has to register its routes and middlewares and then call lb.Start() itself.
class FrameTest : public testing::TestWithParam<bool> {
 protected:
  bool tls() const { return GetParam(); }
  ClientResponse Get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = Fetch(lb.Port(tls()), tls(), {.method = "GET", .target = target, .headers = std::move(headers)});
    EXPECT_TRUE(r) << r.error().message();
    // A failed fetch is recorded by the EXPECT above, and an empty response goes back, so the
    // caller's checks fail in the ordinary way instead of reading a result that does not exist.
    return r ? *r : ClientResponse{};
  }
  ClientResponse Do(ClientRequest req) {
    auto r = Fetch(lb.Port(tls()), tls(), req);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ClientResponse{};
  }
  LoopbackFrame lb;
};

// Bool() yields false and true; the lambda turns them into the suffixes "Plain" and "Tls", which
// is what a test filter has to name.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, FrameTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST_P(FrameTest, RoutesFixedSegmentsBeforeParameters) {
  auto& r = lb.frame->router();
  // The patterns overlap by design of the test: a fixed segment and a parameter compete at the
  // same depth, as in "/actions/webtask" against "/actions/:id". "/a/b/c" and "/a/:x/d" go
  // further, as the router has to step back from "b" to ":x" when "d" is not found below it.
  for (const char* p : {"/jobs/:id", "/jobs/:id/runs", "/actions/webtask", "/actions/:id", "/actions/webtask/:id",
                        "/a/b/c", "/a/:x/d", "/agent/update/:version/:platform"}) {
    r.GET(p, {EchoHandler});
  }
  // Registered for POST only. The table asks for the same path with GET and wants "/actions/:id"
  // with id=test, which shows that a fixed route of one method does not hide a parameter route of
  // another.
  r.POST("/actions/test", {EchoHandler});
  lb.Start();

  // The targets are sent as written, so "/jobs/a%20b" shows that a parameter reaches the handler
  // decoded. "/ping" is not registered here: the frame answers it by itself.
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/jobs/17", 200, "/jobs/:id id=17"},
      {"GET", "/jobs/17/runs", 200, "/jobs/:id/runs id=17"},
      {"GET", "/actions/webtask", 200, "/actions/webtask"},
      {"GET", "/actions/42", 200, "/actions/:id id=42"},
      {"GET", "/actions/webtask/test", 200, "/actions/webtask/:id id=test"},
      {"GET", "/a/b/c", 200, "/a/b/c"},
      {"GET", "/a/b/d", 200, "/a/:x/d x=b"},  // the fixed branch fails deeper; the parameter still matches
      {"GET", "/agent/update/1.2.3/linux-amd64", 200, "/agent/update/:version/:platform version=1.2.3 platform=linux-amd64"},
      {"GET", "/jobs/a%20b", 200, "/jobs/:id id=a b"},
      {"POST", "/actions/test", 200, "/actions/test"},
      {"GET", "/actions/test", 200, "/actions/:id id=test"},
      {"PUT", "/jobs/17", 404, R"({"message":"Not Found"})"},  // a wrong method takes the not-found chain
      {"GET", "/jobs", 404, R"({"message":"Not Found"})"},
      {"GET", "/jobs/17/runs/9", 404, R"({"message":"Not Found"})"},
      {"GET", "/ping", 200, R"({"message":"pong"})"},
  };
  for (const auto& c : cases) {
    auto res = Do({.method = c.method, .target = c.target});
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
  }
  auto ping = Get("/ping");
  EXPECT_EQ(ping.Header("Content-Type"), "application/json; charset=utf-8");
}

// A conflict is reported at registration, with an exception, not at the first request. The same
// method and pattern twice is one; so is a second parameter name at the same position, ":uuid"
// after ":id", even though the longer path is new. POST may reuse the pattern because methods are
// kept apart.
TEST(RouterTest, RejectsConflictingRoutes) {
  router::Router r;
  r.GET("/jobs/:id", {EchoHandler});
  EXPECT_THROW(r.GET("/jobs/:id", {EchoHandler}), std::logic_error);
  EXPECT_THROW(r.GET("/jobs/:uuid/x", {EchoHandler}), std::logic_error);
  EXPECT_NO_THROW(r.POST("/jobs/:id", {EchoHandler}));
}

TEST_P(FrameTest, MiddlewareOrderSnapshotAndAbort) {
  auto& r = lb.frame->router();
  // Uses Add rather than Set, so each middleware leaves its own X-Trace line and their order in
  // the answer is the order in which they ran.
  auto trace = [](std::string name) {
    return [name](RequestContext& c) { c.response().headers.Add("X-Trace", name); };
  };
  r.Use(trace("first"));
  r.GET("/early", {EchoHandler});
  // Calling Next runs the rest of the chain inside this function. The "around-after" line is
  // therefore added when the handler has finished, and it must come last in the traces below.
  r.Use([](RequestContext& c) {
    c.response().headers.Add("X-Trace", "around-before");
    c.Next();
    c.response().headers.Add("X-Trace", "around-after");
  });
  // Does not call Next: returning without an abort simply lets the chain go on. With X-Stop set,
  // the abort keeps the group's and the route's functions from running.
  r.Use([](RequestContext& c) {
    if (c.request().headers.Has("X-Stop")) {
      c.response().body = "stopped";
      c.AbortWithStatus(403);
    }
  });
  auto group = r.Group("/g", {trace("group")});
  group.GET("/late", {trace("route"), EchoHandler});
  // Comes after both routes, so neither of them runs it; it appears only in the trace of the
  // not-found chain.
  r.Use(trace("after-routes"));
  lb.Start();

  auto traces = [](const ClientResponse& res) {
    std::vector<std::string> out;
    for (const auto& [k, v] : res.headers) {
      if (k == "X-Trace") out.push_back(v);
    }
    return out;
  };
  using V = std::vector<std::string>;
  auto early = Get("/early");
  EXPECT_EQ(traces(early), V({"first"}));  // globals installed after a route do not apply to it
  auto late = Get("/g/late");
  EXPECT_EQ(late.body, "/g/late");
  EXPECT_EQ(traces(late), V({"first", "around-before", "group", "route", "around-after"}));
  auto stopped = Get("/g/late", {{"X-Stop", "1"}});
  EXPECT_EQ(stopped.status, 403);
  EXPECT_EQ(stopped.body, "stopped");
  // "group" and "route" are absent because of the abort, yet "around-after" is there: an abort
  // skips what has not started, while a middleware already waiting in Next still finishes its own
  // work.
  EXPECT_EQ(traces(stopped), V({"first", "around-before", "around-after"}));
  // The not-found chain runs every global middleware installed so far.
  auto missing = Get("/nowhere");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(traces(missing), V({"first", "around-before", "after-routes", "around-after"}));
}

TEST_P(FrameTest, ErrorEnvelopeForEveryCode) {
  using restresponse::Code;
  lb.frame->router().GET("/code/:n", {[](RequestContext& c) {
    // The path carries the numeric value of the code, which lets the test reach values that have
    // no enumerator, such as 30.
    auto code = static_cast<Code>(std::stoul(std::string(c.Param("n"))));
    if (c.request().Query("detail")) {
      restresponse::RestErrorRespond(c, code, "Failed <here> & there", base::Error("store: disk full"));
    } else {
      restresponse::RestErrorRespond(c, code, "Failed <here> & there");
    }
  }});
  lb.frame->router().GET("/list", {[](RequestContext& c) { restresponse::RestSuccess(c, base::Json::array({1, "a<b"})); }});
  lb.Start();

  // The position in the table is the numeric value of the code, so the order must follow the
  // enumeration. Index 4 requests "/code/4" and expects InvalidArgument with 400; index 17 is
  // Unauthenticated with 401, used again further down. A new code belongs at the place its value
  // gives it.
  const std::pair<const char*, int> table[] = {
      {"OK", 200},           {"OKNoContent", 204},     {"Canceled", 499},
      {"Unknown", 500},      {"InvalidArgument", 400}, {"DeadlineExceeded", 504},
      {"NotFound", 404},     {"AlreadyExists", 409},   {"PermissionDenied", 403},
      {"ResourceExhausted", 429}, {"FailedPrecondition", 400}, {"Aborted", 409},
      {"OutOfRange", 400},   {"Unimplemented", 501},   {"Internal", 500},
      {"Unavailable", 503},  {"DataLoss", 500},        {"Unauthenticated", 401},
      {"BadRequest", 400},   {"UnsupportedMediaType", 415}, {"NotAcceptable", 406},
      {"PayloadTooLarge", 413}, {"TooManyRequests", 429}, {"UnprocessableContent", 422},
  };
  for (unsigned i = 0; i < std::size(table); ++i) {
    auto res = Get("/code/" + std::to_string(i));
    EXPECT_EQ(res.status, table[i].second) << table[i].first;
    EXPECT_EQ(res.Header("Content-Type"), "application/json");
    // A 204 answer carries no body, so only its status and content type are compared.
    if (table[i].second != 204) {
      EXPECT_EQ(res.body, std::string(R"({"code":")") + table[i].first +
                              R"(","details":null,"message":"Failed \u003chere\u003e \u0026 there"})");
    }
  }
  // 30 lies beyond the table. Such a code still yields a well-formed answer, with status 500 and
  // its number in place of a name.
  auto beyond = Get("/code/30");
  EXPECT_EQ(beyond.status, 500);
  EXPECT_THAT(beyond.body, HasSubstr(R"x("code":"Code(30)")x"));
  auto detailed = Get("/code/17?detail=1");
  EXPECT_EQ(detailed.status, 401);
  EXPECT_THAT(detailed.body, HasSubstr(R"("details":["store: disk full"])"));
  auto list = Get("/list");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.Header("Content-Type"), "application/json");
  EXPECT_EQ(list.body, R"([1,"a\u003cb"])");
}

TEST_P(FrameTest, JsonBindingErrors) {
  lb.frame->router().POST("/bind", {[](RequestContext& c) {
    // Two stages can fail: text that is no JSON object stops here, and a field of the wrong type
    // is reported by the binder below. Both answer with the same code and message, so a client
    // tells them apart by the details only.
    auto obj = router::ParseJsonBody(c.request());
    if (!obj) return restresponse::RestErrorRespond(c, restresponse::Code::InvalidArgument, "Invalid JSON", obj.error());
    std::string name;
    std::int64_t age = 0;
    std::vector<std::string> tags;
    std::optional<bool> admin;
    router::JsonBinder b(*obj);
    // The calls are chained without a check in between; status() is asked once afterwards. The
    // variables keep their initial values where a field is absent, which is how "tags" comes out
    // as [] and "admin" as null.
    b.Field("name", name).Field("age", age).Field("tags", tags).Field("admin", admin);
    if (!b.status()) {
      return restresponse::RestErrorRespond(c, restresponse::Code::InvalidArgument, "Invalid JSON", b.status().error());
    }
    restresponse::RestSuccess(c, {{"name", name}, {"age", age}, {"tags", tags}, {"admin", admin ? base::Json(*admin) : nullptr}});
  }});
  lb.Start();

  // The accepted rows show that names match without regard to case, unknown fields are ignored,
  // the last of two equal names wins and null leaves the variable alone (age stays 0). The refused
  // rows show that nothing is converted: "41" is not taken as a number, nor 1.5 as an integer. The
  // last row nests 300 arrays to go past the depth limit.
  struct Case {
    std::string body;
    int status;
    std::string expect;  // a part of the answer
  } cases[] = {
      {R"({"name":"ann","age":41,"tags":["a"],"admin":true})", 200, R"("age":41)"},
      {R"({"NAME":"ann","Age":7,"unknown":{"x":1}})", 200, R"({"admin":null,"age":7,"name":"ann","tags":[]})"},
      {R"({"name":"ann","name":"bob"})", 200, R"("name":"bob")"},
      {R"({"age":null})", 200, R"("age":0)"},
      {R"({"age":"41"})", 400, "cannot unmarshal string into field age of type int64"},
      {R"({"age":1.5})", 400, "cannot unmarshal number into field age of type int64"},
      {R"({"tags":[1]})", 400, "field tags of type []string"},
      {R"({"admin":"yes"})", 400, "field admin of type bool"},
      {R"([1,2])", 400, "not an object"},
      {"", 400, "empty request body"},
      {R"({"name":)", 400, R"("code":"InvalidArgument")"},
      {std::string(300, '[') + std::string(300, ']'), 400, "nesting deeper"},
  };
  for (const auto& c : cases) {
    auto res = Do({.method = "POST", .target = "/bind", .headers = {{"Content-Type", "application/json"}}, .body = c.body});
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_THAT(res.body, HasSubstr(c.expect)) << c.body;
    if (c.status == 400) {
      EXPECT_THAT(res.body, HasSubstr(R"("message":"Invalid JSON")"));
    }
  }
}

// A body at the cap made of many small objects is parsed at once; the
// parser's depth guard once made it cost a minute per request, well past
// the client's read time-out.
TEST(JsonBodyTest, ManySmallObjectsAtTheBodyCap) {
  LoopbackFrame lb;
  lb.frame->router().POST("/items", {[](RequestContext& c) {
    auto obj = router::ParseJsonBody(c.request());
    if (!obj) return restresponse::RestErrorRespond(c, restresponse::Code::InvalidArgument, "Invalid JSON", obj.error());
    restresponse::RestSuccess(c, {{"items", obj->at("items").size()}});
  }});
  lb.Start();

  std::string body = R"({"items":[{})";
  std::size_t items = 1;
  // The 5 is made up of 3 bytes for ",{}" and 2 for the closing "]}". With them counted in
  // advance, the finished text cannot exceed the cap, and the resize below can only lengthen it.
  while (body.size() + 5 <= router::kDefaultBodyBytes) {
    body += ",{}";
    ++items;
  }
  body += "]}";
  // Blanks behind the document are valid JSON white space; they bring the body to exactly the cap,
  // the largest size that must still be accepted.
  body.resize(router::kDefaultBodyBytes, ' ');
  auto res = Fetch(lb.Port(false), false,
                   {.method = "POST", .target = "/items", .headers = {{"Content-Type", "application/json"}}, .body = body});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_THAT(res->body, HasSubstr(fmt::format(R"("items":{})", items)));
}

// Builds a form with a text field "note" and a file "big.bin". The line break before a boundary
// belongs to the delimiter, not to the content, so the parser must return "hello" and the file
// without a trailing "\r\n".
std::string MultipartBody(const std::string& boundary, const std::string& file) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" +
         file + "\r\n--" + boundary + "--\r\n";
}

TEST_P(FrameTest, MultipartLargeFileAndBodyCaps) {
  // Reports what the parser found instead of judging it, so the same handler serves the routes
  // with different limits and the test compares the numbers on its own side.
  auto upload = [](RequestContext& c) {
    auto form = router::ParseMultipart(c.request());
    if (!form) return restresponse::RestErrorRespond(c, restresponse::Code::BadRequest, "Invalid form", form.error());
    const auto* file = form->File("file");
    const auto* note = form->Value("note");
    if (file == nullptr || note == nullptr) return restresponse::RestErrorRespond(c, restresponse::Code::BadRequest, "missing");
    auto bytes = file->Bytes();
    if (!bytes) return restresponse::RestErrorRespond(c, restresponse::Code::Internal, "read", bytes.error());
    std::uint64_t sum = 0;
    // Multiplying before adding makes the sum depend on the order of the bytes and not only on
    // their values. Unsigned arithmetic wraps at 2^64 in the same way here and in the test's own
    // loop.
    for (unsigned char ch : *bytes) sum = sum * 31 + ch;
    restresponse::RestSuccess(c, {{"size", file->size}, {"name", file->filename}, {"note", note->value},
                                  {"sum", sum}, {"type", file->content_type},
                                  {"spilled", c.request().body_file != nullptr}});
  };
  auto& r = lb.frame->router();
  // Raises only the body cap and leaves the memory limit at its default; the 20 MiB upload is
  // expected to stay in memory on this route.
  r.Group("/up").WithOptions({.max_body_bytes = router::kUploadBodyBytes}).POST("/file", {upload});
  // Bodies past 1 MiB wait in a temporary file.
  r.Group("/spill").WithOptions({.max_body_bytes = router::kUploadBodyBytes, .memory_body_bytes = 1 << 20})
      .POST("/file", {upload});
  // Has the default limits, so it serves for the refusal of a body that is too large and for the
  // parse error of a small one.
  r.POST("/small", {upload});
  lb.Start();
  log::CaptureLog capture;
  lb.frame->LogLevel = 0;

  std::string file(20 << 20, '\0');
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < file.size(); ++i) {
    // Bytes that look like a boundary start must not end the part early.
    file[i] = static_cast<char>(i % 251 == 0 ? '-' : (i * 7) & 0xFF);
    sum = sum * 31 + static_cast<unsigned char>(file[i]);
  }
  const std::string boundary = "XyZ123boundary";
  // Both routes get the identical body and must report the same size and sum; only "spilled" may
  // differ. Where the body is stored must make no difference to what a handler reads.
  for (const char* target : {"/up/file", "/spill/file"}) {
    auto res = Do({.method = "POST", .target = target,
                   .headers = {{"Content-Type", "multipart/form-data; boundary=\"" + boundary + "\""}},
                   .body = MultipartBody(boundary, file)});
    ASSERT_EQ(res.status, 200) << res.body;
    auto got = base::ParseJson(res.body);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["size"], file.size()) << target;
    EXPECT_EQ((*got)["sum"], sum) << target;
    EXPECT_EQ((*got)["name"], "big.bin");
    EXPECT_EQ((*got)["note"], "hello");
    EXPECT_EQ((*got)["type"], "application/octet-stream");
    EXPECT_EQ((*got)["spilled"], std::string(target) == "/spill/file") << target;
  }

  // A chunked body moves to the file when it crosses the memory limit.
  std::string chunked = "POST /spill/file HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                        "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n\r\n";
  // 3 MiB is well above the 1 MiB memory limit of "/spill". As a chunked request announces no
  // total length, the server cannot choose the file at the start and has to move over while
  // reading.
  const std::string whole = MultipartBody(boundary, file.substr(0, 3 << 20));
  for (std::size_t at = 0; at < whole.size(); at += 100000) {
    const std::string piece = whole.substr(at, 100000);
    // A chunk is its length in hex, a line break, the data and another line break. A full piece of
    // 100000 bytes starts with "186a0"; the last one is shorter and gets its own length.
    chunked += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
  }
  // The chunk of length zero ends the body; without it the server would go on waiting for more.
  chunked += "0\r\n\r\n";
  auto client = TestClient::Connect(lb.Port(tls()), tls());
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->SendRaw(chunked));
  auto streamed = (*client)->ReadResponse();
  ASSERT_TRUE(streamed) << streamed.error().message();
  EXPECT_EQ(streamed->status, 200) << streamed->body;
  EXPECT_THAT(streamed->body, HasSubstr(fmt::format(R"("size":{})", 3 << 20)));
  EXPECT_THAT(streamed->body, HasSubstr(R"("spilled":true)"));
  // The log record shows the media type in place of the form's content.
  EXPECT_TRUE(capture.Contains(R"(body=multipart/form-data)")) << capture.lines().back();

  // The same upload to an ordinary route is refused before the body is read.
  auto refused = Do({.method = "POST", .target = "/small",
                     .headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                     .body = MultipartBody(boundary, std::string(2 << 20, 'a'))});
  // The status is 413 and not 400, so the size check comes before the form is parsed, and the
  // answer is the same JSON envelope the handlers use.
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, R"({"code":"PayloadTooLarge","details":null,"message":"Request body too large"})");

  // The closing "--b--" is missing while the Content-Length fits what is sent, so the request
  // itself is complete and it is the form parser that reports the early end.
  auto broken = Do({.method = "POST", .target = "/small", .headers = {{"Content-Type", "multipart/form-data; boundary=b"}},
                    .body = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\nno end"});
  EXPECT_EQ(broken.status, 400);
  EXPECT_THAT(broken.body, HasSubstr("unexpected end of body"));
}

TEST_P(FrameTest, ChunkedBodyOverTheCapIsRefused) {
  lb.frame->router().POST("/small", {EchoHandler});
  lb.Start();
  auto client = TestClient::Connect(lb.Port(tls()), tls());
  ASSERT_TRUE(client);
  std::string chunk(256 * 1024, 'x');
  std::string raw = "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Five chunks of 256 KiB make 1.25 MiB, more than the default cap. With no Content-Length to
  // compare, the excess shows only as the chunks are counted up.
  for (int i = 0; i < 5; ++i) raw += fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
  raw += "0\r\n\r\n";
  ASSERT_TRUE((*client)->SendRaw(raw));
  auto res = (*client)->ReadResponse();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 413);
}

TEST_P(FrameTest, HeaderLimitAndTimeouts) {
  lb.frame->router().GET("/x", {EchoHandler});
  lb.Start();
  // An oversized header is refused.
  auto big = Get("/x", {{"X-Big", std::string(40 * 1024, 'h')}});
  EXPECT_EQ(big.status, 431);

  // A client that connects and sends nothing is dropped after the header time-out.
  auto silent = TestClient::Connect(lb.Port(tls()), tls());
  ASSERT_TRUE(silent);
  // The wait is far longer than the 400 ms header time-out of ShortLimits, which leaves slack for
  // a busy machine; what is checked is that the close happens, not exactly when.
  EXPECT_TRUE((*silent)->WaitClosed(std::chrono::seconds(3)));

  // A header that trickles in too slowly is dropped as well.
  auto slow = TestClient::Connect(lb.Port(tls()), tls());
  ASSERT_TRUE(slow);
  // The blank line that ends a header is left out, so the server has part of a request and keeps
  // waiting for the rest until the header time-out strikes.
  ASSERT_TRUE((*slow)->SendRaw("GET /x HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_TRUE((*slow)->WaitClosed(std::chrono::seconds(3)));

  // A kept-alive connection serves several requests, then idles out.
  auto kept = TestClient::Connect(lb.Port(tls()), tls());
  ASSERT_TRUE(kept);
  // Three answers over one TestClient show that the connection is reused. After the last one
  // nothing more is sent, and the 600 ms idle time-out should close it.
  for (int i = 0; i < 3; ++i) {
    auto res = (*kept)->Send({.target = "/x"});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, "/x");
  }
  EXPECT_TRUE((*kept)->WaitClosed(std::chrono::seconds(3)));
}

// A handler waiting on its request's context sees it end when the client
// closes its socket, long before the handler's own wait would.
TEST_P(FrameTest, RequestContextEndsWhenTheClientGoesAway) {
  std::atomic<bool> started{false}, ended_early{false}, returned{false};
  lb.frame->router().GET("/wait", {[&](RequestContext& c) {
    started = true;
    // SleepFor yields false when the context ends before the time is up, so ended_early separates
    // a cancelled wait from one that ran its full 20 seconds.
    ended_early = !base::SleepFor(c.context(), std::chrono::seconds(20));
    returned = true;
  }});
  lb.Start();
  auto client = TestClient::Connect(lb.Port(tls()), tls());
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->SendRaw("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Polls for up to 200 times 10 ms, about two seconds. The client must not leave before the
  // handler is running, or the test would say nothing about a context in use.
  for (int i = 0; i < 200 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(started);
  EXPECT_FALSE(returned) << "the context must stay live while the client waits";
  // Destroys the client and so closes its socket, without reading an answer first.
  client->reset();
  // Waits about five seconds at most. That is far below the handler's own 20 seconds, so a return
  // within this time can only come from the context.
  for (int i = 0; i < 500 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(returned);
  EXPECT_TRUE(ended_early);
}

// Bytes of a next request that arrive while a slow one runs are kept and
// answered in turn; they do not end the first request's context.
TEST_P(FrameTest, PipelinedRequestBehindASlowOneIsAnswered) {
  std::atomic<bool> slow_canceled{false};
  lb.frame->router().GET("/slow", {[&](RequestContext& c) {
    slow_canceled = !base::SleepFor(c.context(), std::chrono::milliseconds(400));
    c.response().body = "slow";
  }});
  lb.frame->router().POST("/echo", {[](RequestContext& c) { c.response().body = "echo:" + c.request().body; }});
  lb.Start();
  auto client = TestClient::Connect(lb.Port(tls()), tls());
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->SendRaw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Gives the slow handler time to start, so the bytes sent next arrive in the middle of its 400
  // ms wait and not together with the first request.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string body(20000, 'b');
  // One write carries a request with a body and a further request right behind it. The server has
  // to stop at the Content-Length and keep the remaining bytes for the third request.
  ASSERT_TRUE((*client)->SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\n\r\n" + body + "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Answers must come in the order of the requests, although "/echo" would be ready at once. An
  // exact match of the bodies also shows that no byte was lost or given to the wrong request.
  for (const std::string& want : {std::string("slow"), "echo:" + body, std::string("slow")}) {
    auto res = (*client)->ReadResponse();
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, want);
  }
  EXPECT_FALSE(slow_canceled);
  // The connection is still kept alive after the pipelined requests.
  auto again = (*client)->Send({.method = "POST", .target = "/echo", .body = "x"});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->body, "echo:x");
}

// A client's first WebSocket frame, masked as a client must send it.
std::string ClientTextFrame(const std::string& text) {
  // 0x81 marks a final text frame; 0x80 in the second byte says that a mask follows, and its low
  // seven bits hold the length. For "first" that byte is 0x85. Lengths above 125 need a longer
  // header, so the text must stay within 125 bytes. The mask is repeated every four bytes: "f"
  // (0x66) is sent as 0x66 ^ 0x12 = 0x74.
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  std::string out{static_cast<char>(0x81), static_cast<char>(0x80 | text.size())};
  out.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < text.size(); ++i) out += static_cast<char>(text[i] ^ mask[i % 4]);
  return out;
}

// A frame that follows the handshake at once is not lost when the upgrade
// takes the connection over: whether it came with the request's own bytes
// or arrived while the handler ran (read by the connection's kept-open
// read, which the upgrade stops first).
TEST_P(FrameTest, UpgradeKeepsAFrameSentRightBehindTheHandshake) {
  // same_write decides on which of two ways the early frame comes in: in one write with the
  // handshake, or on its own while the handler is held back.
  struct Case {
    const char* name;
    bool same_write;
  };
  for (const Case& tc : {Case{"with the request", true}, Case{"while the handler runs", false}}) {
    SCOPED_TRACE(tc.name);
    // Guards entered, release and received, which the handler, the message callback and the test
    // touch from different threads. The condition variable serves both directions: the handler
    // announces itself, and the test lets it go on.
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, release = false;
    std::vector<std::string> received;
    LoopbackFrame frame;  // stops before the state its handler uses goes
    std::shared_ptr<router::WebSocket> kept;  // let go of before the frame's I/O context
    frame.frame->router().GET("/ws", {[&](RequestContext& c) {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      // Holds the handler before the upgrade until the test has sent what it wants to send, so the
      // order of events does not depend on timing alone.
      cv.wait(lock, [&] { return release; });
      // The message callback takes the same mutex, so it must be free before the socket is started
      // and the first frame can be delivered.
      lock.unlock();
      auto ws = c.UpgradeWebSocket();
      ASSERT_TRUE(ws) << ws.error().message();
      (*ws)->Start({.message = [&](std::string m, bool) {
        std::lock_guard l(mu);
        received.push_back(std::move(m));
        cv.notify_all();
      }});
      std::lock_guard l(mu);
      // Keeps the socket alive after the handler returns, so that the second message can still
      // arrive.
      kept = *ws;
    }});
    frame.Start();
    auto client = TestClient::Connect(frame.Port(tls()), tls());
    ASSERT_TRUE(client);
    const std::string handshake =
        "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ASSERT_TRUE((*client)->SendRaw(tc.same_write ? handshake + ClientTextFrame("first") : handshake));
    {
      std::unique_lock lock(mu);
      // Waits for the handler to be inside the route; only then does sending the frame below count
      // as "while the handler runs".
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return entered; }));
    }
    if (!tc.same_write) {
      ASSERT_TRUE((*client)->SendRaw(ClientTextFrame("first")));
      // Leaves time for the frame to reach the server before the handler is released and performs
      // the upgrade.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    {
      std::lock_guard lock(mu);
      release = true;
      cv.notify_all();
    }
    auto res = (*client)->ReadResponse();
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 101);
    // The accept value is derived from the key in the handshake above, so the two literals have to
    // change together.
    EXPECT_EQ(res->Header("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // A second frame after the answer shows that normal reading goes on behind the early one. The
    // comparison below demands both messages, in the order sent and without repeats.
    ASSERT_TRUE((*client)->SendRaw(ClientTextFrame("second")));
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return received.size() >= 2; }));
    EXPECT_EQ(received, (std::vector<std::string>{"first", "second"}));
    // The callbacks use this mutex, so it is released before the socket is closed.
    lock.unlock();
    if (kept) kept->Close();
  }
}

TEST(FrameLimitsTest, ConnectionCountIsBounded) {
  FrameOptions o = ShortLimits();
  o.limits.max_connections = 2;
  // Raised from 400 ms to 5 s on purpose: the third connection sends nothing, and with the short
  // value its closing within 2 s could be the header time-out instead of the connection limit.
  o.limits.header_timeout = std::chrono::seconds(5);
  LoopbackFrame lb(o);
  lb.frame->router().GET("/x", {EchoHandler});
  lb.Start();
  auto a = TestClient::Connect(lb.http_port, false);
  auto b = TestClient::Connect(lb.http_port, false);
  ASSERT_TRUE(a && b);
  // A full exchange on both connections proves that the server has accepted and counted them
  // before the third one tries.
  ASSERT_TRUE((*a)->Send({.target = "/x"}));
  ASSERT_TRUE((*b)->Send({.target = "/x"}));
  auto c = TestClient::Connect(lb.http_port, false);
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->WaitClosed(std::chrono::seconds(2)));
  // Closes the first connection. The server learns of it a little later, which is why the loop
  // below tries up to 50 times, 20 ms apart, and returns at the first success.
  a->reset();
  // Once one leaves, a new connection is served.
  for (int i = 0; i < 50; ++i) {
    auto r = Fetch(lb.http_port, false, {.target = "/x"});
    if (r && r->status == 200) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  FAIL() << "no connection served after one left";
}

TEST_P(FrameTest, RecoveryFromHandlerFailure) {
  lb.frame->router().GET("/boom", {[](RequestContext& c) {
    c.response().headers.Set("Content-Type", "application/json");
    c.response().body = "partial";
    // Thrown after a header and part of a body have been set, to show that a half-built answer is
    // dropped: the client must get a bare 500 with an empty body.
    throw std::runtime_error("handler exploded");
  }});
  lb.frame->router().GET("/x", {EchoHandler});
  lb.Start();
  // The failure report is read from standard error, so capturing starts just before the request
  // and ends right after it.
  testing::internal::CaptureStderr();
  auto res = Get("/boom", {{"Cookie", "ovtoken=secret-cookie"}, {"Authorization", "Bearer secret-bearer"}});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "");
  EXPECT_THAT(err, HasSubstr("handler exploded"));
  EXPECT_THAT(err, HasSubstr("/boom"));
  // The report names the error and the path, but the values of the Cookie and Authorization
  // headers must not be in it.
  EXPECT_THAT(err, Not(HasSubstr("secret-cookie")));
  EXPECT_THAT(err, Not(HasSubstr("secret-bearer")));
  // The frame goes on serving after the exception.
  EXPECT_EQ(Get("/x").body, "/x");
}

TEST_P(FrameTest, CrossOriginAndNoCacheHeaders) {
  std::atomic<bool> saw_conditional{false};
  lb.frame->router().GET("/x", {[&](RequestContext& c) {
    // Records whether the conditional headers reach the handler. The request below sends both, and
    // they are expected to be gone by then, so the handler gives a full answer rather than a "not
    // modified".
    saw_conditional = c.request().headers.Has("If-None-Match") || c.request().headers.Has("If-Modified-Since");
    EchoHandler(c);
  }});
  lb.Start();
  // Written without a port although the frame listens on one chosen by the system; the checks
  // below want this origin accepted all the same.
  const std::string own = std::string(tls() ? "https" : "http") + "://127.0.0.1";

  // No route exists for "/anything": the pre-flight request is answered by the cross-origin step
  // itself, before routing matters. The requested header names come back as they were sent.
  auto pre = Do({.method = "OPTIONS", .target = "/anything", .headers = {{"Origin", own}, {"Access-Control-Request-Headers", "X-A, X-B"}}});
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Origin"), own);
  EXPECT_EQ(pre.Header("Access-Control-Allow-Headers"), "X-A, X-B");
  EXPECT_EQ(pre.Header("Access-Control-Max-Age"), "600");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Methods"), "POST, GET, PUT, DELETE, PATCH");
  EXPECT_EQ(pre.Header("Access-Control-Expose-Headers"), "*");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Credentials"), "true");
  EXPECT_FALSE(pre.HasHeader("Expires"));  // answered before no-cache

  // A foreign origin is still served with 200. It just gets no Access-Control-Allow-Origin, and
  // that absence is what makes a browser withhold the answer from the page.
  auto foreign = Get("/x", {{"Origin", "https://evil.example"}, {"If-None-Match", "\"abc\""},
                            {"If-Modified-Since", "Thu, 01 Jan 2099 00:00:00 GMT"}});
  EXPECT_EQ(foreign.status, 200);
  EXPECT_FALSE(foreign.HasHeader("Access-Control-Allow-Origin"));
  EXPECT_EQ(foreign.Header("Access-Control-Allow-Headers"), "*");
  EXPECT_FALSE(saw_conditional);
  for (auto* res : {&foreign}) {
    EXPECT_EQ(res->Header("Cache-Control"), "no-cache, no-store, no-transform, must-revalidate, private, max-age=0");
    EXPECT_EQ(res->Header("Pragma"), "no-cache");
    EXPECT_EQ(res->Header("X-Accel-Expires"), "0");
    EXPECT_EQ(res->Header("Expires"), "Thu, 01 Jan 1970 00:00:00 GMT");
  }
  // The no-cache headers belong to the not-found answer too, not only to registered routes.
  EXPECT_EQ(Get("/missing").Header("Expires"), "Thu, 01 Jan 1970 00:00:00 GMT");
  // The other scheme on the same host is another origin.
  auto other_scheme = Get("/x", {{"Origin", std::string(tls() ? "http" : "https") + "://127.0.0.1"}});
  EXPECT_FALSE(other_scheme.HasHeader("Access-Control-Allow-Origin"));
}

TEST(CorsTest, AllowedOriginsList) {
  FrameOptions o = ShortLimits();
  o.allowed_origins = {"https://ui.example:8443"};
  LoopbackFrame lb(o);
  lb.frame->router().GET("/x", {EchoHandler});
  lb.Start();
  auto ok = Fetch(lb.http_port, false, {.target = "/x", .headers = {{"Origin", "https://ui.example:8443"}}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Header("Access-Control-Allow-Origin"), "https://ui.example:8443");
  auto near = Fetch(lb.http_port, false, {.target = "/x", .headers = {{"Origin", "https://ui.example"}}});
  ASSERT_TRUE(near);
  EXPECT_FALSE(near->HasHeader("Access-Control-Allow-Origin"));
}

TEST(RequestLoggerTest, RecordsMaskSecretsAndFollowTheConfig) {
  LoopbackFrame lb;
  std::string seen_body;
  lb.frame->router().POST("/login", {[&](RequestContext& c) {
    seen_body = c.request().body;
    c.response().status = 204;
  }});
  lb.frame->router().GET("/x", {EchoHandler});
  lb.Start();
  // Capturing begins after Start, so the lines written while the listeners come up are not among
  // those examined.
  log::CaptureLog capture;
  lb.frame->LogLevel = static_cast<int>(log::Level::kDebug);
  lb.frame->LogGetRequests = false;

  // Places secrets at different depths and under different spellings: a plain field, one inside a
  // nested object, one in a list, a password within a connection URL, and header values. "email"
  // and "name" are there to show that ordinary fields stay readable.
  const std::string body =
      R"({"email":"a@b.c","password":"hunter2","nested":{"apiKey":"k1","list":[{"client_secret":"s1"}]},)"
      R"("dsn":"postgres://u:pw@h/db","headers":{"X-Custom":"hv1"},"header_value":"hv2","name":"ok"})";
  auto res = Fetch(lb.http_port, false, {.method = "POST", .target = "/login?q=1",
                                          .headers = {{"Content-Type", "application/json"}, {"User-Agent", "ua/1"}, {"Referer", "http://r/"}},
                                          .body = body});
  ASSERT_TRUE(res);
  // Masking must work on a copy for the log; the handler has to see the original text.
  EXPECT_EQ(seen_body, body);  // the handler reads the body as sent
  ASSERT_TRUE(Fetch(lb.http_port, false, {.target = "/x"}));
  // Sent without a JSON content type. The logger then has no fields to pick from and replaces the
  // whole body, as the check on records[1] shows.
  ASSERT_TRUE(Fetch(lb.http_port, false, {.method = "POST", .target = "/login", .body = "token=abc&user=x"}));

  std::vector<std::string> records;
  for (const auto& l : capture.lines()) {
    if (l.find("msg=\"HTTP request\"") != std::string::npos) records.push_back(l);
  }
  // ASSERT rather than EXPECT, since records[0] and records[1] are used below.
  ASSERT_EQ(records.size(), 2u) << "one record per POST, none for the GET";
  const std::string& rec = records[0];
  EXPECT_THAT(rec, HasSubstr("level=DEBUG"));
  // "status" follows directly on "/login", so the query "?q=1" is not part of the logged path. The
  // length is that of the request body, as the 204 answer has none.
  EXPECT_THAT(rec, HasSubstr("method=POST path=/login status=204 length=" + std::to_string(body.size())));
  EXPECT_THAT(rec, HasSubstr("referrer=http://r/ useragent=ua/1"));
  EXPECT_THAT(rec, HasSubstr("a@b.c"));
  EXPECT_THAT(rec, HasSubstr("ok"));
  for (const char* secret : {"hunter2", "k1", "s1", "pw@h", "hv1", "hv2"}) EXPECT_THAT(rec, Not(HasSubstr(secret))) << secret;
  EXPECT_THAT(records[1], HasSubstr("body=<redacted>"));

  // GET requests are logged once asked for; level 100 switches the logger off.
  lb.frame->LogGetRequests = true;
  ASSERT_TRUE(Fetch(lb.http_port, false, {.target = "/x"}));
  EXPECT_TRUE(capture.Contains("method=GET path=/x status=200"));
  // An admin login code travels in the path and never reaches the log.
  ASSERT_TRUE(Fetch(lb.http_port, false, {.target = "/auth/settings/ab12%20cd34%20ef56"}));
  EXPECT_TRUE(capture.Contains("path=/auth/settings/<redacted> status=404"));
  EXPECT_FALSE(capture.Contains("ab12"));
  // Changed while the frame is running: the setting takes effect for the next request without a
  // restart. Comparing the number of captured lines shows that the request added none.
  lb.frame->LogLevel = middlewares::kRequestLogOff;
  std::size_t before = capture.lines().size();
  ASSERT_TRUE(Fetch(lb.http_port, false, {.method = "POST", .target = "/login", .body = "{}"}));
  EXPECT_EQ(capture.lines().size(), before);
}

TEST(GracefulStopTest, IdleClosesAtOnceBusyFinishesWithinTheDeadline) {
  LoopbackFrame lb;
  lb.frame->router().GET("/slow", {[](RequestContext& c) {
    // An ordinary sleep that ignores the request's context, so the handler is busy for the full
    // 500 ms whatever the shutdown does.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    c.response().body = "done";
  }});
  lb.frame->router().GET("/x", {EchoHandler});
  lb.Start();
  auto idle = TestClient::Connect(lb.http_port, false);
  ASSERT_TRUE(idle);
  // One finished exchange turns this into a kept-alive connection waiting for its next request,
  // the state in which a stop may close it at once.
  ASSERT_TRUE((*idle)->Send({.target = "/x"}));
  auto busy = TestClient::Connect(lb.http_port, false);
  ASSERT_TRUE(busy);
  ASSERT_TRUE((*busy)->SendRaw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Lets the server begin with "/slow" before the stop, so that connection counts as busy.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  auto start = std::chrono::steady_clock::now();
  // The shutdown blocks until the busy request is finished, so it runs on its own thread while the
  // test watches both connections.
  std::thread stopper([&] { EXPECT_TRUE(lb.frame->ShutdownHttpServerWithTimeout(std::chrono::seconds(5), true)); });
  // 300 ms is shorter than the time "/slow" still needs, about 400 ms, and shorter than the rest
  // of the 600 ms idle time-out. A close within it must come from the stop.
  EXPECT_TRUE((*idle)->WaitClosed(std::chrono::milliseconds(300)));  // long before the busy answer
  auto res = (*busy)->ReadResponse();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "done");
  // The last answer tells the client that the connection will not be kept.
  EXPECT_EQ(res->Header("Connection"), "close");
  stopper.join();
  // Below the five-second deadline, which shows that the stop returns once the work is done and
  // does not sit out its time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // Stopped listeners accept nothing; a second stop is harmless.
  EXPECT_FALSE(Fetch(lb.http_port, false, {.target = "/x"}));
  EXPECT_TRUE(lb.frame->ShutdownHttpServerWithTimeout(std::chrono::seconds(1), true));
}

TEST(GracefulStopTest, ForcedCloseAfterTheDeadlineReportsIt) {
  LoopbackFrame lb;
  std::atomic<bool> canceled{false};
  lb.frame->router().GET("/stuck", {[&](RequestContext& c) {
    // The handler waits on its context, so it can end early when the forced close cancels it;
    // canceled tells that from a wait that ran to its end.
    canceled = !base::SleepFor(c.context(), std::chrono::seconds(5));
  }});
  lb.Start();
  auto busy = TestClient::Connect(lb.https_port, true);
  ASSERT_TRUE(busy);
  ASSERT_TRUE((*busy)->SendRaw("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  // 300 ms is much less than the handler's five seconds, so the deadline must pass with the
  // request still open. The call then reports an error instead of success, and the connection is
  // closed all the same.
  auto st = lb.frame->ShutdownHttpsServerWithTimeout(std::chrono::milliseconds(300), true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE((*busy)->WaitClosed(std::chrono::seconds(2)));
  // The handler notices the cancellation on its own thread, possibly after the shutdown has
  // returned, so the flag is polled for up to about a second.
  for (int i = 0; i < 100 && !canceled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(canceled) << "the handler's context ends with the forced close";
}

TEST(ListenerErrorTest, PortInUseNamesTheAddressAndOthersKeepServing) {
  LoopbackFrame first;
  first.frame->router().GET("/x", {EchoHandler});
  first.Start();
  // A bare HttpFrame, because LoopbackFrame::Start would set its own addresses and assert that the
  // start succeeds.
  HttpFrame second(ShortLimits());
  second.router().GET("/x", {EchoHandler});
  std::string taken = "127.0.0.1:" + std::to_string(first.http_port);
  // The first address is held by the other frame, the second is free. The order matters: the
  // failure comes first, and the listener after it must still be opened.
  second.SetListeningAddresses({taken, "127.0.0.1:0"});
  log::CaptureLog capture;
  auto st = second.StartHttpServer();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("listen tcp " + taken + ": bind: "));
  EXPECT_TRUE(capture.Contains("error occurred while setting up the HTTP server. listen tcp " + taken));
  // The start reports an error, yet one port is open: a failed address does not undo the others.
  // ASSERT protects the access to element 0 below.
  ASSERT_EQ(second.HttpPorts().size(), 1u);
  auto res = Fetch(second.HttpPorts()[0], false, {.target = "/x"});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

}  // namespace
}  // namespace orvalis::restframe
