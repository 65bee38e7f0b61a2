#include "internal/webtaskrun/request.h"

#include <gtest/gtest.h>

namespace orvalis::webtaskrun {
namespace {

TEST(JoinBaseURL, JoinsRelativeStepURLs) {
  struct Case {
    std::string base, url, want;
  };
  const Case cases[] = {
      {"https://h/api/", "/items/7", "https://h/api/items/7"},
      {"https://h/api", "items/7", "https://h/api/items/7"},
      {"https://h/api//", "//x", "https://h/api///x"},  // one slash off each side
      {"https://h", "", "https://h/"},
      {"https://h/api", "HTTPS://other/x", "HTTPS://other/x"},
      {"https://h/api", "http://other/x", "http://other/x"},
      {"https://h/api", "httpdocs/get", "httpdocs/get"},  // begins with "http": not joined
      {"", "/items/7", "/items/7"},
      {"", "https://h/x", "https://h/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinBaseURL(c.base, c.url), c.want) << c.base << " + " << c.url;
  }
}

TEST(ApplyAuthentication, SetsTheHeaderOfEachKind) {
  const Credentials creds{"user", "p:ss wörd", "tok-123", "X-Api-Key", "key-456"};
  struct Case {
    std::string type;
    std::optional<Credentials> creds;
    std::string want_name;   // empty: nothing set
    std::string want_value;
  };
  const Case cases[] = {
      {"basic", creds, "Authorization", "Basic dXNlcjpwOnNzIHfDtnJk"},
      {"Basic", creds, "Authorization", "Basic dXNlcjpwOnNzIHfDtnJk"},
      {"bearer", creds, "Authorization", "Bearer tok-123"},
      {"BEARER", creds, "Authorization", "Bearer tok-123"},
      {"header", creds, "X-Api-Key", "key-456"},
      {"HEADER", creds, "X-Api-Key", "key-456"},
      {"header", Credentials{"", "", "", "", "v"}, "", ""},  // no header name
      {"none", creds, "", ""},
      {"NONE", creds, "", ""},
      {"digest", creds, "", ""},
      {"basic", std::nullopt, "", ""},
      {"bearer", std::nullopt, "", ""},
      {"header", std::nullopt, "", ""},
      {"basic", Credentials{}, "Authorization", "Basic Og=="},  // undecryptable secrets arrive empty
  };
  for (const auto& c : cases) {
    HeaderMap headers{{"Accept", "application/json"}};
    auto name = ApplyAuthentication(headers, c.type, c.creds);
    EXPECT_EQ(name, c.want_name) << c.type;
    EXPECT_EQ(headers.at("Accept"), "application/json") << c.type;
    if (c.want_name.empty()) {
      EXPECT_EQ(headers.size(), 1u) << c.type;
    } else {
      EXPECT_EQ(headers.size(), 2u) << c.type;
      EXPECT_EQ(headers[c.want_name], c.want_value) << c.type;
    }
  }
}

TEST(ApplyAuthentication, CredentialReplacesStepHeadersOfTheSameNameInAnyCase) {
  HeaderMap headers{{"Authorization", "step"}, {"authorization", "step lower"}, {"X-Other", "kept"}};
  EXPECT_EQ(ApplyAuthentication(headers, "bearer", Credentials{.token = "t"}), "Authorization");
  EXPECT_EQ(headers, (HeaderMap{{"Authorization", "Bearer t"}, {"X-Other", "kept"}}));

  HeaderMap custom{{"X-API-KEY", "step"}, {"x-api-key", "step"}};
  EXPECT_EQ(ApplyAuthentication(custom, "header", Credentials{.header_name = "X-Api-Key", .header_value = "v"}),
            "X-Api-Key");
  EXPECT_EQ(custom, (HeaderMap{{"X-Api-Key", "v"}}));
}

TEST(CredentialMayGoTo, OnlyTheBaseAddressesOrigin) {
  struct Case {
    const char* base;
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://api.example.com/v1", "https://api.example.com/v1/items", true},
      {"https://api.example.com", "https://API.example.com:443/x", true},
      {"https://api.example.com", "http://api.example.com/x", false},
      {"https://api.example.com", "https://api.example.com:8443/x", false},
      {"https://api.example.com", "https://evil.example.net/x", false},
      {"https://api.example.com", "not a url", false},
      {"", "https://anywhere.example.org/x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(CredentialMayGoTo(c.base, c.url), c.allowed) << c.base << " -> " << c.url;
}

TEST(LogURL, DropsUserInfoAndMasksQueryValues) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"https://h/x", "https://h/x"},
      {"https://user:secret@h:8443/x?token=abc&page=2#frag", "https://h:8443/x?token=***&page=***#frag"},
      {"http://user@h", "http://h"},
      {"https://h/x?flag&k=", "https://h/x?flag&k=***"},
      {"https://h?a=1", "https://h?a=***"},
      {"/relative/path?key=v", "/relative/path?key=***"},
      {"https://h/a@b/c", "https://h/a@b/c"},  // an @ in the path is not user info
      {"https://h/x#frag?notquery=1", "https://h/x#frag?notquery=1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LogURL(c.url), c.want) << c.url;
}

TEST(Base64Encode, PadsEveryLength) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string("\xff\x00\xfe", 3), "/wD+"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Base64Encode(in), want);
}

TEST(CanonicalHeaderKey, UsesTheMimeFormUnlessTheNameIsInvalid) {
  const std::pair<std::string, std::string> cases[] = {
      {"content-type", "Content-Type"}, {"CONTENT-TYPE", "Content-Type"}, {"x-api-key", "X-Api-Key"},
      {"www-authenticate", "Www-Authenticate"}, {"a--b", "A--B"}, {"-x", "-X"}, {"x_y", "X_y"},
      {"bad name", "bad name"}, {"bad:name", "bad:name"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST(ValidateRequest, RefusesWhatWouldChangeTheRequestOnTheWire) {
  struct Case {
    std::string method, url;
    std::optional<HeaderMap> headers;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"GET", "http://h/", HeaderMap{{"X-A", "value with spaces\tand tab"}}, ""},
      {"", "https://h/", std::nullopt, ""},
      {"PURGE", "HTTP://h/", HeaderMap{{"X-Empty", ""}}, ""},
      {"GE T", "http://h/", std::nullopt, "create request: invalid method \"GE T\""},
      {"GET\r\nX-Evil: 1", "http://h/", std::nullopt, "create request: invalid method \"GET\\r\\nX-Evil: 1\""},
      {"GET", "ftp://h/file", std::nullopt, "create request: unsupported protocol scheme \"ftp\""},
      {"GET", "file:///etc/passwd", std::nullopt, "create request: unsupported protocol scheme \"file\""},
      {"GET", "/no/scheme", std::nullopt, "create request: unsupported protocol scheme \"\""},
      {"GET", "http://h/\r\nX: y", std::nullopt, "create request: invalid control character in URL"},
      {"GET", "http://h/", HeaderMap{{"X-A", "v\r\nX-Injected: 1"}}, "create request: invalid header field value for \"X-A\""},
      {"GET", "http://h/", HeaderMap{{"X-A", "line\nfeed"}}, "create request: invalid header field value for \"X-A\""},
      {"GET", "http://h/", HeaderMap{{"X-A", std::string("nul\0byte", 8)}}, "create request: invalid header field value for \"X-A\""},
      {"GET", "http://h/", HeaderMap{{"X-A\r\nX-B", "v"}}, "create request: invalid header field name \"X-A\\r\\nX-B\""},
      {"GET", "http://h/", HeaderMap{{"Bad Name", "v"}}, "create request: invalid header field name \"Bad Name\""},
      {"GET", "http://h/", HeaderMap{{"Bad:Name", "v"}}, "create request: invalid header field name \"Bad:Name\""},
      {"GET", "http://h/", HeaderMap{{"", "v"}}, "create request: invalid header field name \"\""},
  };
  for (const auto& c : cases) {
    auto got = ValidateRequest(c.method, c.url, c.headers);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.method << " " << c.url << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.want;
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace orvalis::webtaskrun
