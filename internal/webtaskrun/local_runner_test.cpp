/*
 * Drives LocalRunner against loopback test servers and compares two views of an exchange: the
 * result or error that Execute returns, and the request the server recorded. GoogleTest builds a
 * new fixture for each test, so the servers a_ and b_ start with no recorded requests and the
 * counts asserted at the end of a test belong to it alone. A result repeats the request as the
 * caller passed it, while the server's record shows what went over the wire, and many tests check
 * that the two differ in the right way. Error texts begin with "create request", "execute request"
 * or "read response body", which tells how far the exchange got.
 */
#include "internal/webtaskrun/local_runner.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/webtaskrun/request.h"
#include "internal/webtaskrun/testserver.h"

namespace orvalis::webtaskrun {
namespace {

using namespace std::chrono_literals;
using Scheme = TestServer::Scheme;

// Members are destroyed in reverse order, so runner_ and the client it holds go before the servers
// they talked to. Keep runner_ declared last.
class LocalRunnerTest : public ::testing::Test {
 protected:
  // Runs once, ahead of the first fixture, so the environment is changed before the test servers
  // and the runner exist.
  static void SetUpTestSuite() {
    // A proxy from the environment must not sit between us and loopback.
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    // libcurl looks for the lower-case name first and then for this one; overwriting both leaves
    // no inherited value in force.
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  }

  // A runner that trusts the test certificate, and whose body bound can be set.
  static LocalRunner Runner(std::size_t max_body = kDefaultMaxBodyBytes) {
    // The initialisers are positional: ca_pem, then max_body_bytes. Reordering the fields of
    // ClientOptions would break this line; redirects and plain http keep their defaults, which
    // these tests rely on.
    return LocalRunner(std::make_shared<Client>(ClientOptions{TestCert().cert_pem, max_body}));
  }

  static base::Result<WebTaskResult> Get(const WebTaskRunner& runner, const std::string& url,
                                         base::Duration timeout = 10s) {
    return runner.Execute(base::Context::Background(), "GET", url, std::nullopt, std::nullopt, timeout);
  }

  // Uses EXPECT because ASSERT returns without a value and so cannot stand in a function that
  // returns one. A body that does not parse is recorded as a failure and yields a default Json.
  static base::Json Echo(const WebTaskResult& result) {
    auto parsed = base::ParseJson(result.ResponseBody);
    EXPECT_TRUE(parsed.has_value()) << result.ResponseBody;
    return parsed.value_or(base::Json());
  }

  TestServer a_;
  TestServer b_;  // a second origin
  LocalRunner runner_ = Runner();
};

// The server answers 200 or 401 depending on the credential in the path, so the status proves what
// arrived. The password "s3cret:x" holds a colon because Basic splits user and password at the
// first one only, and "BEARER" shows that the type is matched without regard to case.
TEST_F(LocalRunnerTest, EveryAuthenticationKindReachesTheServer) {
  TestServer tls(Scheme::kHttps);
  struct Case {
    std::string type;
    Credentials creds;
    std::string path;  // the server's check for exactly that credential
  };
  const Case cases[] = {
      {"basic", {.username = "ann", .password = "s3cret:x"}, "/auth/basic?user=ann&password=s3cret%3Ax"},
      {"BEARER", {.token = "tok.en-1"}, "/auth/bearer?token=tok.en-1"},
      {"header", {.header_name = "x-api-key", .header_value = "key 42"}, "/auth/header?name=X-Api-Key&value=key%2042"},
  };
  // Both schemes must give the same outcome; the runner trusts the certificate of the https server
  // through its ca_pem.
  for (const TestServer* server : {&a_, &tls}) {
    for (const auto& c : cases) {
      // Built anew for each case because ApplyAuthentication changes the map. The basic and bearer
      // cases must overwrite this value; the header case leaves it beside x-api-key.
      HeaderMap headers{{"Authorization", "from the step"}};
      // The returned name goes on to Execute as the credential header, which is how the runner
      // learns of a custom header that must stay with its origin.
      auto name = ApplyAuthentication(headers, c.type, c.creds);
      auto got = runner_.Execute(base::Context::Background(), "GET", server->URL(c.path), headers, std::nullopt, 10s, name);
      ASSERT_TRUE(got.has_value()) << c.type << ": " << got.error().message();
      EXPECT_EQ(got->StatusCode, 200) << c.type << " " << server->URL();
      EXPECT_EQ(got->RequestHeaders, headers);
    }
  }
  // "none": nothing authenticates.
  HeaderMap headers;
  // A token is present, yet the type decides: the map stays empty, and the server then answers
  // 401.
  EXPECT_EQ(ApplyAuthentication(headers, "none", Credentials{.token = "t"}), "");
  auto got = runner_.Execute(base::Context::Background(), "GET", a_.URL("/auth/bearer?token=t"), headers, std::nullopt, 10s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->StatusCode, 401);
  EXPECT_FALSE(a_.Requests().back().HasHeader("Authorization"));
}

// Covers the methods with and without a body. POST, PUT and PATCH announce length 0 when there is
// no body, while GET, DELETE, HEAD and OPTIONS send no Content-Length at all.
TEST_F(LocalRunnerTest, SendsTheRequestAsPassedAndAddsNoHeaderOfItsOwn) {
  // The length is given because the second byte is NUL; without it the string would end after one
  // byte. The eight bytes are ff, 00, fe, a space and "body".
  const std::string binary("\xff\x00\xfe body", 8);
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string want_method;
    std::string want_length;  // Content-Length header as received; empty: none
  };
  // In the second case the empty method goes out as GET, while the result still reports the empty
  // text that was passed.
  const Case cases[] = {
      {"GET", std::nullopt, "GET", ""},
      {"", std::nullopt, "GET", ""},
      {"POST", std::string("a=1&b=2"), "POST", "7"},
      {"POST", std::nullopt, "POST", "0"},
      {"PUT", binary, "PUT", "8"},
      {"PATCH", std::nullopt, "PATCH", "0"},
      {"DELETE", std::nullopt, "DELETE", ""},
      {"DELETE", std::string("{}"), "DELETE", "2"},
      {"HEAD", std::nullopt, "HEAD", ""},
      {"OPTIONS", std::nullopt, "OPTIONS", ""},
  };
  for (const auto& c : cases) {
    // libcurl takes a header line with nothing after the colon, such as "X-Empty:", as an order to
    // leave that header out, so an empty value needs its own form to reach the server.
    HeaderMap headers{{"x-custom-name", "v1"}, {"X-Empty", ""}};
    auto got = runner_.Execute(base::Context::Background(), c.method, a_.URL("/echo"), headers, c.body, 10s);
    ASSERT_TRUE(got.has_value()) << c.method << ": " << got.error().message();
    EXPECT_EQ(got->StatusCode, 200);
    EXPECT_EQ(got->RequestMethod, c.method);
    EXPECT_EQ(got->RequestHeaders, headers);  // names as passed
    EXPECT_EQ(got->RequestBody, c.body);
    const auto req = a_.Requests().back();
    EXPECT_EQ(req.method, c.want_method);
    EXPECT_EQ(req.body, c.body.value_or("")) << c.method;
    EXPECT_EQ(req.Header("Content-Length"), c.want_length) << c.method;
    // Compares the received spelling exactly: "x-custom-name" must have become "X-Custom-Name" on
    // the way out, though the result keeps the name as passed.
    bool sent_canonical = false;
    for (const auto& [name, value] : req.headers) {
      if (name == "X-Custom-Name" && value == "v1") sent_canonical = true;
    }
    EXPECT_TRUE(sent_canonical) << c.method;
    EXPECT_TRUE(req.HasHeader("X-Empty")) << c.method;
    // libcurl adds some of these unasked, such as Accept, or a form Content-Type on a POST with a
    // body. None may appear unless the step sets it.
    for (const char* own : {"Accept", "Content-Type", "Expect", "User-Agent", "Accept-Encoding"}) {
      EXPECT_FALSE(req.HasHeader(own)) << c.method << " sent " << own;
    }
  }
}

// At 3 MiB and 17 bytes the body is large enough for libcurl to want an Expect: 100-continue round
// trip first, which has to be suppressed. The space in the query travels as "+", but RequestURL
// keeps the text as passed.
TEST_F(LocalRunnerTest, LargeUploadsGoWithoutExpectAndSpacesInURLsAreEncoded) {
  std::string big(3 * 1024 * 1024 + 17, 'z');
  HeaderMap headers{{"content-type", "application/octet-stream"}};
  auto got = runner_.Execute(base::Context::Background(), "POST", a_.URL("/echo?q=a b"), headers, big, 10s);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const auto req = a_.Requests().back();
  EXPECT_EQ(req.body, big);
  EXPECT_EQ(req.target, "/echo?q=a+b");
  EXPECT_EQ(req.Header("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(req.HasHeader("Expect"));
  EXPECT_EQ(got->RequestURL, a_.URL("/echo?q=a b"));
}

// Both keys have the canonical form X-Dup, so a single header may go out, carrying "second". Names
// are lower-cased before counting so that a leftover in another spelling would be counted too.
TEST_F(LocalRunnerTest, LaterHeadersOfTheSameCanonicalNameReplaceEarlierOnes) {
  HeaderMap headers{{"X-Dup", "first"}, {"x-dup", "second"}};
  auto got = runner_.Execute(base::Context::Background(), "GET", a_.URL("/echo"), headers, std::nullopt, 10s);
  ASSERT_TRUE(got.has_value());
  int count = 0;
  const auto req = a_.Requests().back();
  for (const auto& [name, value] : req.headers) {
    if (base::ToLower(name) == "x-dup") {
      ++count;
      EXPECT_EQ(value, "second");
    }
  }
  EXPECT_EQ(count, 1);
}

// An error means that the exchange failed, not that the server disliked the request: 404 and 500
// come back as results with their bodies.
TEST_F(LocalRunnerTest, AnyStatusIsAResult) {
  for (int code : {200, 201, 204, 304, 400, 404, 500}) {
    auto got = Get(runner_, a_.URL("/status/" + std::to_string(code)));
    ASSERT_TRUE(got.has_value()) << code << ": " << got.error().message();
    EXPECT_EQ(got->StatusCode, code);
    // HTTP allows no body with 204 and 304, so an empty text is expected there. 304 is also a 3xx
    // status that must not be treated as a redirect.
    bool bodiless = code == 204 || code == 304;
    EXPECT_EQ(got->ResponseBody, bodiless ? "" : "status " + std::to_string(code));
  }
}

// Keys are stored in canonical spelling only, hence the last check. Repeated headers keep their
// values apart and in order, which matters for Set-Cookie, whose values cannot be joined with
// commas.
TEST_F(LocalRunnerTest, ResponseHeadersAreCanonicalWithEveryValueInOrder) {
  auto got = Get(runner_, a_.URL("/headers"));
  ASSERT_TRUE(got.has_value());
  const auto& h = got->ResponseHeaders;
  EXPECT_EQ(h.at("X-Lower-Case"), std::vector<std::string>{"one"});
  EXPECT_EQ(h.at("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(h.at("X-Spaced"), std::vector<std::string>{"padded"});
  EXPECT_EQ(h.at("Content-Length"), std::vector<std::string>{"7"});
  EXPECT_FALSE(h.contains("x-lower-case"));
}

// All cases send "payload", even GET and HEAD. After 301, 302 and 303 the body is dropped and POST
// or PUT becomes GET, while 307 and 308 repeat both method and body: a 303 to a PUT lands as a
// bare GET, a 308 to a DELETE as a DELETE with "payload".
TEST_F(LocalRunnerTest, FollowsRedirectsAsTheStandardPolicyDoes) {
  struct Case {
    int code;
    std::string method;
    std::string want_method;
    bool keeps_body;
  };
  const Case cases[] = {
      {301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "PUT", "GET", false},
      {302, "GET", "GET", false},  {302, "HEAD", "HEAD", false}, {307, "POST", "POST", true},
      {308, "PUT", "PUT", true},   {308, "DELETE", "DELETE", true},
  };
  for (const auto& c : cases) {
    // The target's own "?" and "=" are escaped so that they stay inside the value of "to"; the
    // server then redirects to /echo?hop=2.
    auto url = a_.URL("/redirect/" + std::to_string(c.code) + "?to=/echo%3Fhop%3D2");
    auto got = runner_.Execute(base::Context::Background(), c.method, url, HeaderMap{{"X-Trace", "t"}},
                               std::string("payload"), 10s);
    ASSERT_TRUE(got.has_value()) << c.code << " " << c.method << ": " << got.error().message();
    EXPECT_EQ(got->StatusCode, 200);
    EXPECT_EQ(got->RequestURL, url);  // the URL as passed, not the final one
    // The last recorded request is the one after the redirect, since a_ serves both hops.
    const auto req = a_.Requests().back();
    EXPECT_EQ(req.target, "/echo?hop=2");
    EXPECT_EQ(req.method, c.want_method) << c.code << " " << c.method;
    EXPECT_EQ(req.body, c.keeps_body ? "payload" : "") << c.code << " " << c.method;
    EXPECT_EQ(req.Header("X-Trace"), "t");
  }
  // A redirect without Location is the result itself.
  auto got = Get(runner_, a_.URL("/status/302"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->StatusCode, 302);
}

// Three headers count as credentials here: Authorization, Cookie and the one named in the last
// argument of Execute. That name is passed as "X-API-KEY" while the map holds "x-api-key", so the
// match must ignore case. X-Trace is an ordinary header and goes along to any origin.
TEST_F(LocalRunnerTest, CredentialsStayWithTheirOrigin) {
  const HeaderMap headers{{"Authorization", "Basic YTpi"},
                          {"x-api-key", "k-1"},
                          {"Cookie", "session=1"},
                          {"X-Trace", "t"}};
  struct Case {
    std::string name;
    std::string start;
    const TestServer* lands_on;
    bool credentials_kept;
  };
  // The last start URL nests two redirects: a_ sends the client to b_, and the escaped inner
  // "?to=" makes b_ send it back to /echo on a_. The request that arrives there must lack the
  // credentials even though its origin is the first one again.
  const Case cases[] = {
      {"same origin, relative", a_.URL("/redirect/302?to=/echo"), &a_, true},
      {"same origin, absolute", a_.URL("/redirect/307?to=" + a_.URL("/echo")), &a_, true},
      {"other origin", a_.URL("/redirect/302?to=" + b_.URL("/echo")), &b_, false},
      {"other origin, 308", a_.URL("/redirect/308?to=" + b_.URL("/echo")), &b_, false},
      // Once dropped, the credential does not come back with a later hop home.
      {"there and back", a_.URL("/redirect/302?to=" + b_.URL("/redirect/302%3Fto%3D") + a_.URL("/echo")), &a_, false},
  };
  for (const auto& c : cases) {
    auto got = runner_.Execute(base::Context::Background(), "GET", c.start, headers, std::nullopt, 10s, "X-API-KEY");
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    ASSERT_EQ(got->StatusCode, 200) << c.name;
    const auto req = c.lands_on->Requests().back();
    EXPECT_EQ(req.target, "/echo") << c.name;
    EXPECT_EQ(req.HasHeader("Authorization"), c.credentials_kept) << c.name;
    EXPECT_EQ(req.HasHeader("X-Api-Key"), c.credentials_kept) << c.name;
    EXPECT_EQ(req.HasHeader("Cookie"), c.credentials_kept) << c.name;
    EXPECT_EQ(req.Header("X-Trace"), "t") << c.name;
    // The result reports the headers as passed, including those withheld after a change of origin.
    EXPECT_EQ(got->RequestHeaders, headers) << c.name;
  }
}

// Pins both sides of the limit: ten redirects still reach the final answer, and the eleventh turns
// the call into an error instead of returning the last 3xx.
TEST_F(LocalRunnerTest, StopsAfterTenRedirects) {
  auto ten = Get(runner_, a_.URL("/chain/10"));
  ASSERT_TRUE(ten.has_value()) << ten.error().message();
  EXPECT_EQ(ten->ResponseBody, "done");
  auto eleven = Get(runner_, a_.URL("/chain/11"));
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error().message(), "execute request: stopped after 10 redirects");
}

// The prefix shows where the scheme was refused: "create request" for the URL passed in, "execute
// request" for one met in a Location header. The ftp and dict URLs name the port of b_, which must
// have recorded no request at the end.
TEST_F(LocalRunnerTest, SpeaksOnlyHttpAndHttpsAlsoOnRedirects) {
  const std::pair<std::string, std::string> cases[] = {
      {a_.URL("/redirect/302?to=file:///etc/passwd"), "execute request: unsupported protocol scheme \"file\""},
      {a_.URL("/redirect/307?to=ftp://127.0.0.1:" + std::to_string(b_.port()) + "/"),
       "execute request: unsupported protocol scheme \"ftp\""},
      {a_.URL("/redirect/302?to=gopher://127.0.0.1/"), "execute request: unsupported protocol scheme \"gopher\""},
      {"file:///etc/passwd", "create request: unsupported protocol scheme \"file\""},
      {"dict://127.0.0.1:" + std::to_string(b_.port()) + "/", "create request: unsupported protocol scheme \"dict\""},
  };
  for (const auto& [url, want] : cases) {
    auto got = Get(runner_, url);
    ASSERT_FALSE(got.has_value()) << url;
    EXPECT_EQ(got.error().message(), want);
  }
  EXPECT_EQ(b_.RequestCount(), 0u);
}

TEST_F(LocalRunnerTest, UnsafeHeadersAreRefusedAndNeverSent) {
  // Covers CR LF, a bare LF and a NUL in the value, then CR LF and a colon in the name. The last
  // pair would go out as "X-A: y: v", which a server reads as header X-A with the value "y: v".
  const HeaderMap cases[] = {
      {{"X-A", "v\r\nX-Injected: 1"}},
      {{"X-A", "v\nGET /other HTTP/1.1"}},
      {{"X-A", std::string("v\0w", 3)}},
      {{"X-A\r\nX-B", "v"}},
      {{"X-A: y", "v"}},
  };
  for (const auto& headers : cases) {
    auto got = runner_.Execute(base::Context::Background(), "GET", a_.URL("/echo"), headers, std::nullopt, 10s);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message().starts_with("create request: ")) << got.error().message();
  }
  // Checked after all five cases: refusal has to come before anything is sent, not after the
  // server has seen part of a request.
  EXPECT_EQ(a_.RequestCount(), 0u);
}

// The prefix depends on the phase in which time ran out: before the response head it is "execute
// request", after it "read response body". A timeout of 0s sets no limit, so the 300 ms answer
// succeeds. 500us is cut to 0 in whole milliseconds, which libcurl would take as no limit, yet the
// call must still end with the deadline error.
TEST_F(LocalRunnerTest, TimeLimitsCoverTheWholeExchange) {
  auto short_ctx = base::WithTimeout(base::Context::Background(), 200ms);
  struct Case {
    std::string name;
    base::Context ctx;
    std::string path;
    base::Duration timeout;
    std::string want;  // empty: success
  };
  const Case cases[] = {
      {"head too late", base::Context::Background(), "/slow?ms=20000", 200ms,
       "execute request: context deadline exceeded"},
      {"body too late", base::Context::Background(), "/slow-body?ms=20000", 300ms,
       "read response body: context deadline exceeded"},
      {"half a millisecond", base::Context::Background(), "/slow?ms=20000", 500us,
       "execute request: context deadline exceeded"},
      {"no limit of its own: the context's bounds it", short_ctx.ctx, "/slow?ms=20000", 0s,
       "execute request: context deadline exceeded"},
      {"no limit at all", base::Context::Background(), "/slow?ms=300", 0s, ""},
      {"within the limit", base::Context::Background(), "/slow-body?ms=100", 5s, ""},
  };
  for (const auto& c : cases) {
    auto got = runner_.Execute(c.ctx, "GET", a_.URL(c.path), std::nullopt, std::nullopt, c.timeout);
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->StatusCode, 200);
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
      // Beyond the exact text, the cause must stay recognisable behind the prefix, so that callers
      // can test for it.
      EXPECT_TRUE(got.error().Is("context deadline exceeded")) << c.name;
    }
  }
}

// The timeout is 0s, so the cancel is what ends these calls before the server's 30-second delay is
// over.
TEST_F(LocalRunnerTest, CancelEndsTheRequestAtOnce) {
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"/slow?ms=30000", "execute request: context canceled"},
      {"/slow-body?ms=30000", "read response body: context canceled"},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The lambda holds its own copy of cancel. A jthread joins when it leaves scope, also when an
    // ASSERT returns early, where a plain joinable thread would end the program.
    std::jthread canceller([cancel = cancel] {
      std::this_thread::sleep_for(150ms);
      cancel();
    });
    auto got = runner_.Execute(ctx, "GET", a_.URL(c.path), std::nullopt, std::nullopt, 0s);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // A context that ended before: nothing is sent.
  TestServer fresh;
  // Uses a server of its own because a_ has already recorded requests from the cases above, and
  // the count has to be zero here.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto got = runner_.Execute(ctx, "GET", fresh.URL("/echo"), std::nullopt, std::nullopt, 10s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "execute request: context canceled");
  EXPECT_EQ(fresh.RequestCount(), 0u);
}

// ResponseBodySize counts what the server sent, ResponseBody holds at most the bound. With a bound
// of 1048576 and 3145733 bytes sent, the size is 3145733 and the first 1048576 bytes are kept;
// reaching the bound is not an error.
TEST_F(LocalRunnerTest, LargeBodiesAreCutAtTheBoundAndCounted) {
  // Repeats sixteen characters by position, the same sequence that /bytes serves, so a lost or
  // repeated piece would shift the rest and show up.
  auto pattern = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "0123456789abcdef"[i % 16];
    return s;
  };
  struct Case {
    std::size_t bound;
    std::size_t size;
  };
  const Case cases[] = {
      {1 << 20, (3 << 20) + 5},       // cut
      {1 << 20, 1 << 20},             // exactly the bound
      {1 << 20, 1000},                // well within
      {kDefaultMaxBodyBytes, kDefaultMaxBodyBytes + 1},
  };
  for (const auto& c : cases) {
    auto runner = Runner(c.bound);
    auto got = Get(runner, a_.URL("/bytes?n=" + std::to_string(c.size)));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->ResponseBodySize, static_cast<std::int64_t>(c.size));
    std::size_t kept = std::min(c.bound, c.size);
    ASSERT_EQ(got->ResponseBody.size(), kept);
    // Compares inside EXPECT_TRUE so that a failure does not print megabytes of body, as EXPECT_EQ
    // would.
    EXPECT_TRUE(got->ResponseBody == pattern(kept)) << "body differs at bound " << c.bound;
  }
}

TEST_F(LocalRunnerTest, BodiesAreBytesAsReceived) {
  auto binary = Get(runner_, a_.URL("/binary"));
  ASSERT_TRUE(binary.has_value());
  // Eleven bytes with a NUL and sequences that are not valid UTF-8, so the body may be neither cut
  // at the NUL nor re-encoded. The explicit length keeps the NUL in the expected text.
  EXPECT_EQ(binary->ResponseBody, std::string("\xff\xfe\x00\x80 \xc3\x28 end", 11));
  EXPECT_EQ(binary->ResponseBodySize, 11);

  auto json = Get(runner_, a_.URL("/json"));
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->ResponseHeaders.at("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(Echo(*json)["nested"]["count"], 2);
}

// The two paths delay different parts: /slow holds back the head, so the wait counts, while
// /slow-body sends the head first and delays the body by a second, which must not count.
TEST_F(LocalRunnerTest, LatencyEndsWhenTheResponseHeadArrives) {
  auto slow_head = Get(runner_, a_.URL("/slow?ms=250"));
  ASSERT_TRUE(slow_head.has_value());
  EXPECT_GE(slow_head->Latency, 250ms);

  auto slow_body = Get(runner_, a_.URL("/slow-body?ms=1000"));
  ASSERT_TRUE(slow_body.has_value());
  EXPECT_EQ(slow_body->ResponseBody, "late body");
  EXPECT_LT(slow_body->Latency, 1000ms);  // reading the body is not part of it
}

TEST_F(LocalRunnerTest, ServerCertificatesAreVerified) {
  TestServer tls(Scheme::kHttps);
  auto trusted = Get(runner_, tls.URL("/status/200"));
  ASSERT_TRUE(trusted.has_value()) << trusted.error().message();
  EXPECT_EQ(trusted->StatusCode, 200);

  // The default client trusts only the system's roots.
  auto untrusted = Get(NewLocalRunner(), tls.URL("/status/200"));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().message().starts_with("execute request: ")) << untrusted.error().message();
  EXPECT_NE(untrusted.error().message().find("certificate"), std::string::npos) << untrusted.error().message();
  // The one request is from the trusted call. Verification fails during the TLS handshake, before
  // an HTTP request could be sent.
  EXPECT_EQ(tls.RequestCount(), 1u);
}

TEST_F(LocalRunnerTest, ConnectionFailuresAreExecuteErrors) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so sin_port is 0 and bind picks a free port; getsockname then reads back
  // which one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // nobody listens on that port now
  auto got = Get(runner_, "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("execute request: ")) << got.error().message();
}

// Thread t sends t * 100 + i with i below 20, so all bodies differ: thread 3 in round 7 sends
// "307". An answer handed to the wrong call would therefore not match.
TEST_F(LocalRunnerTest, OneRunnerServesManyThreadsAtOnce) {
  std::atomic<int> ok{0};
  {
    // The inner scope ends before the count is read; destroying the vector joins the threads, so
    // the total of 8 * 20 is final by then.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      // t is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          auto got = runner_.Execute(base::Context::Background(), "POST", a_.URL("/echo"), std::nullopt,
                                     std::to_string(t * 100 + i), 10s);
          if (got && got->StatusCode == 200 && Echo(*got)["body"] == std::to_string(t * 100 + i)) ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 160);
}

}  // namespace
}  // namespace orvalis::webtaskrun
