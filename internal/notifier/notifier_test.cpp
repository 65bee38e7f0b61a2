#include "internal/notifier/notifier.h"

#include <cstdio>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/log/log_capture.h"
#include "internal/notifier/http_peer_testing.h"
#include "internal/testutil/testutil.h"

namespace orvalis::notifier {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The sender's own records, without the peer's request log.
std::vector<std::string> SenderRecords(const log::CaptureLog& logs) {
  std::vector<std::string> out;
  for (const auto& m : logs.messages()) {
    if (m != "HTTP request") out.push_back(m);
  }
  return out;
}

const base::FakeClock kClock(base::Time(std::chrono::seconds(1767225600)));

// What `openssl dgst -sha256 -hmac` says of `body`.
std::string OpensslHmac(const std::string& secret, const std::string& body) {
  testutil::TempDir dir;
  std::ofstream(dir.Join("body"), std::ios::binary) << body;
  std::string cmd = "openssl dgst -sha256 -hmac '" + secret + "' -r " + dir.Join("body");
  FILE* p = popen(cmd.c_str(), "r");
  char buf[256] = {0};
  std::string out = fgets(buf, sizeof buf, p) != nullptr ? buf : "";
  pclose(p);
  return out.substr(0, out.find(' '));
}

class WebhookTest : public ::testing::Test {
 protected:
  base::Status Send(const std::string& url, const std::string& secret = "", const std::string& event = "job") {
    WebhookSender sender(NewSenderClient(), &kClock);
    base::OrderedJson payload = {{"id", 3}, {"createdAt", "2026-01-01T00:00:00Z"}, {"subject", "caf\xc3\xa9 \xff"}};
    return sender.SendWebhook(WebhookConfig{url, secret}, event, payload);
  }
  testing::HttpPeer peer_;
};

TEST_F(WebhookTest, SignedPostWithTheHeaders) {
  ASSERT_TRUE(Send(peer_.URL("/hook/200"), "s3cret k"));
  auto got = peer_.Requests();
  ASSERT_EQ(got.size(), 1u);
  const auto& r = got[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, "{\"id\":3,\"createdAt\":\"2026-01-01T00:00:00Z\",\"subject\":\"caf\xc3\xa9 \xef\xbf\xbd\"}");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.headers.Get("User-Agent"), "Orvalis-Webhook/1.0");
  EXPECT_EQ(r.headers.Get("X-Orvalis-Event"), "job");
  EXPECT_EQ(r.headers.Get("X-Orvalis-Timestamp"), "1767225600");
  EXPECT_EQ(r.headers.Get("X-Orvalis-Signature"), OpensslHmac("s3cret k", r.body));
  EXPECT_EQ(r.headers.Get("X-Orvalis-Signature").size(), 64u);
}

TEST_F(WebhookTest, NoSignatureWithoutASecret) {
  ASSERT_TRUE(Send(peer_.URL("/hook/204")));
  auto got = peer_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].headers.Has("X-Orvalis-Signature"));
}

TEST_F(WebhookTest, Outcomes) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(testutil::FreePort()) + "/x";
  struct Case {
    const char* name;
    std::string url;
    std::string error;  // empty: success
    std::size_t posts;
  } cases[] = {
      {"204", peer_.URL("/hook/204"), "", 1},
      {"500", peer_.URL("/hook/500"), "webhook returned status 500", 1},
      {"301 is not followed", peer_.URL("/moved"), "webhook returned status 301", 1},
      {"empty URL", "", "webhook URL not provided", 0},
      {"no http", "ftp://127.0.0.1/x", "create webhook request: ", 0},
      {"malformed", "http://[::1/x", "create webhook request: ", 0},
      {"unreachable port", closed, "execute webhook request: ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = peer_.Requests().size();
    auto sent = Send(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(sent) << sent.error().message();
    } else {
      ASSERT_FALSE(sent);
      EXPECT_THAT(sent.error().message(), StartsWith(c.error));
      EXPECT_THAT(sent.error().message(), Not(HasSubstr("execute request")));
    }
    EXPECT_EQ(peer_.Requests().size() - before, c.posts);
  }
}

TEST_F(WebhookTest, CredentialsInTheURLStayOutOfErrors) {
  auto sent = Send("http://hookuser:hookpass@127.0.0.1:" + std::to_string(testutil::FreePort()) + "/x?token=abc");
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error().message(), Not(HasSubstr("hookpass")));
  EXPECT_THAT(sent.error().message(), Not(HasSubstr("abc")));
}

TEST(WebhookSignatureTest, KnownVectorAndPing) {
  // RFC 4231, test case 2.
  EXPECT_EQ(WebhookSignature("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(base::DumpJson(WebhookTestPayload(kClock)),
            "{\"ping\":true,\"timestamp\":1767225600,\"message\":\"Orvalis webhook test ping\"}");
}

class SMSTest : public ::testing::Test {
 protected:
  base::Status Send(const SMSConfig& cfg, const std::vector<std::string>& to, const std::string& text = "Job & done") {
    SMSSender sender(NewSenderClient(), peer_.URL() + "/");
    return sender.SendSMS(cfg, to, text);
  }
  const SMSConfig cfg_{"AC 1+x", "tok", "+15550000"};
  testing::HttpPeer peer_;
};

TEST_F(SMSTest, OneFormPostPerNumber) {
  log::CaptureLog logs;
  ASSERT_TRUE(Send(cfg_, {"+15550001", "+15550004"}, "Orvalis alert: nightly: ERROR\nLast Step: a=b"));
  auto got = peer_.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "/2010-04-01/Accounts/AC%201%2Bx/Messages.json");
  EXPECT_EQ(got[0].headers.Get("Authorization"), "Basic " + base::Base64Encode("AC 1+x:tok"));
  EXPECT_EQ(got[0].headers.Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(got[0].body, "To=%2B15550001&From=%2B15550000&Body=Orvalis+alert%3A+nightly%3A+ERROR%0ALast+Step%3A+a%3Db");
  EXPECT_THAT(got[1].body, StartsWith("To=%2B15550004&"));
  EXPECT_THAT(SenderRecords(logs), ElementsAre("SMS sent successfully", "SMS sent successfully"));
  EXPECT_TRUE(logs.Contains("sid=SM1 to=+15550001"));
  EXPECT_FALSE(logs.Contains("tok"));
}

TEST_F(SMSTest, EveryNumberIsTriedAndTheLatestFailureReturned) {
  struct Case {
    std::vector<std::string> to;
    std::string error;
    std::vector<std::string> logged;
  } cases[] = {
      {{"+15550001", "+15550002", "+15550004"}, "SMS API returned status 400: invalid 'To' number",
       {"SMS sent successfully", "send SMS", "SMS sent successfully"}},
      {{"+15550002", "+15550001", "+15550003"}, "SMS API returned status 400: invalid 'To' number",
       {"send SMS", "SMS sent successfully", "SMS sent but no SID returned"}},
  };
  for (const auto& c : cases) {
    log::CaptureLog logs;
    auto before = peer_.Requests().size();
    auto sent = Send(cfg_, c.to);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), c.error);
    EXPECT_EQ(SenderRecords(logs), c.logged);
    EXPECT_EQ(peer_.Requests().size() - before, 3u);
  }
  // First and third fail: the third's error.
  SMSSender closed(NewSenderClient(), "http://127.0.0.1:" + std::to_string(testutil::FreePort()));
  log::CaptureLog logs;
  auto sent = closed.SendSMS(cfg_, {"+15550001", "+15550009"}, "x");
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error().message(), StartsWith("send SMS request: "));
  EXPECT_THAT(logs.lines().back(), HasSubstr("to=+15550009"));
}

TEST_F(SMSTest, ConfigurationIsCheckedInOrderBeforeSending) {
  struct Case {
    SMSConfig cfg;
    std::string error;
  } cases[] = {
      {{"", "", ""}, "twilio account SID not provided"},
      {{"AC1", "", ""}, "twilio auth token / API secret not provided"},
      {{"AC1", "tok", ""}, "twilio 'from' number not provided"},
  };
  for (const auto& c : cases) {
    auto sent = Send(c.cfg, {"+15550001"});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), c.error);
  }
  EXPECT_TRUE(peer_.Requests().empty());
}

}  // namespace
}  // namespace orvalis::notifier
