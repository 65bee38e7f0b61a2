/*
 * Tests the sender against a local SMTP peer, and BuildMessage and MessageIDDomain directly. The
 * table tests configure a peer and a sender, send one message, then check the error's prefix or
 * what the peer received. The peer's copy shows envelope and text as they arrived, so libcurl's
 * part is covered too.
 */
#include "internal/notifier/email.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/log/log_capture.h"
#include "internal/testutil/testutil.h"
#include "internal/notifier/smtp_peer_testing.h"
#include "internal/webtaskrun/testserver.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvalis::notifier {
namespace {

using testing::Message;
using testing::SmtpPeer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const webtaskrun::TestCertificate& Cert() { return webtaskrun::TestCert(); }

// A certificate that names another host, made with the openssl tool.
webtaskrun::TestCertificate OtherHostCert() {
  testutil::TempDir dir;
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=other.example"
                    " -addext subjectAltName=DNS:other.example -keyout " + dir.Join("k.pem") + " -out " + dir.Join("c.pem") +
                    " 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  auto read = [](const std::string& p) {
    std::stringstream s;
    s << std::ifstream(p).rdbuf();
    return s.str();
  };
  // Both files are read into strings while the directory object is still alive.
  return {read(dir.Join("c.pem")), read(dir.Join("k.pem"))};
}

// The baseline configuration for a peer; tests change single fields afterwards. The password has a
// blank in it, so the login tests also cover one that is not a single word.
EmailConfig Config(const SmtpPeer& peer, std::string secure = "", std::string login = "") {
  EmailConfig c;
  c.Host = "127.0.0.1";
  c.Port = peer.port();
  c.Login = std::move(login);
  c.Password = "pa55 word";
  c.FromName = "Orvalis";
  c.FromEmail = "orvalis@alerts.example.com";
  c.Secure = std::move(secure);
  return c;
}

// Sends fixed subject and bodies, so only the configuration, recipients and trusted roots vary
// between calls.
base::Status Send(const EmailConfig& cfg, const std::vector<std::string>& to = {"ops@example.com"},
                  const std::string& ca = Cert().cert_pem) {
  EmailSender sender(EmailSenderOptions{.ca_pem = ca});
  return sender.SendEmail(cfg, to, "Job failed", "plain body", "<p>html body</p>");
}

// Covers each encryption mode and login mechanism with one delivery or one expected failure. Rows
// name only what differs from the defaults; the failing ones spell out password and roots to reach
// the error field by position.
TEST(EmailTest, TransportsAndMechanisms) {
  ORVALIS_REQUIRE_AIOSMTPD();
  // The misnamed row also passes this certificate as the trusted root, so trust holds and only the
  // host name can make it fail.
  auto other = OtherHostCert();
  struct Case {
    const char* name;
    SmtpPeer::Options peer;
    std::string secure, login, password = "pa55 word";
    std::string ca = Cert().cert_pem;
    std::string error;  // prefix; empty: delivered
  } cases[] = {
      {"plain, no login", {}, "", ""},
      {"Secure in capitals is plain", {}, "SSL", ""},
      {"plain with AUTH PLAIN", {.auth = "PLAIN"}, "", "alerts"},
      {"AUTH LOGIN", {.auth = "LOGIN"}, "", "alerts"},
      {"CRAM-MD5 when neither PLAIN nor LOGIN", {.auth = "CRAM-MD5"}, "", "alerts"},
      {"none of the three", {.auth = "XTEST"}, "", "alerts", "pa55 word", Cert().cert_pem, "connect to smtp server: "},
      {"no AUTH announced: sent without it", {.auth = "none"}, "", "alerts"},
      {"wrong password", {}, "", "alerts", "wrong", Cert().cert_pem, "connect to smtp server: "},
      {"required STARTTLS", {.mode = "starttls", .cert_pem = Cert().cert_pem, .key_pem = Cert().key_pem}, "starttls",
       "alerts"},
      {"STARTTLS required but not offered", {}, "starttls", "", "", Cert().cert_pem, "connect to smtp server: "},
      {"implicit TLS", {.mode = "ssl", .cert_pem = Cert().cert_pem, .key_pem = Cert().key_pem}, "ssl", "alerts"},
      {"untrusted certificate", {.mode = "ssl", .cert_pem = Cert().cert_pem, .key_pem = Cert().key_pem}, "ssl", "",
       "", "", "connect to smtp server: "},
      {"misnamed certificate", {.mode = "ssl", .cert_pem = other.cert_pem, .key_pem = other.key_pem}, "ssl", "", "",
       other.cert_pem, "connect to smtp server: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer for each row, so the message count starts at zero.
    SmtpPeer peer(c.peer);
    auto cfg = Config(peer, c.secure, c.login);
    cfg.Password = c.password;
    // Captures from debug level up, so the password check below sees records of every level.
    log::CaptureLog logs;
    auto sent = Send(cfg, {"ops@example.com"}, c.ca);
    if (c.error.empty()) {
      ASSERT_TRUE(sent) << sent.error().message();
      // Delivered exactly once, also in the CRAM-MD5 row, where the first attempt ends before any
      // message is sent.
      auto got = peer.Messages();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].from, "orvalis@alerts.example.com");
      EXPECT_EQ(got[0].rcpt, std::vector<std::string>{"ops@example.com"});
    } else {
      ASSERT_FALSE(sent);
      // Only the prefix is compared, since the rest comes from libcurl and may change with its
      // version.
      EXPECT_THAT(sent.error().message(), StartsWith(c.error));
      EXPECT_TRUE(peer.Messages().empty());
    }
    EXPECT_FALSE(logs.Contains("pa55")) << "no password in the log";
    if (!sent) {
      EXPECT_THAT(sent.error().message(), Not(HasSubstr("pa55")));
    }
    // The warning depends on the configuration alone and is logged before connecting. It is
    // expected even when login fails or the server announces no AUTH.
    bool clear_login = !c.login.empty() && c.secure != "ssl" && c.secure != "starttls";
    EXPECT_EQ(logs.Contains("SMTP login sent without encryption"), clear_login);
  }
}

// Checks which stage gets the blame: a refusal by the server reads as sending, a bad address as
// creating the message, and an unreachable server as connecting.
TEST(EmailTest, RefusalsAndMessageErrors) {
  ORVALIS_REQUIRE_AIOSMTPD();
  SmtpPeer peer({.refuse = "gone@example.com"});
  struct Case {
    const char* name;
    std::vector<std::string> to;
    std::string from;
    std::string error;
  } cases[] = {
      {"refused recipient", {"ops@example.com", "gone@example.com"}, "orvalis@alerts.example.com", "send email: "},
      {"unparsable recipient", {"ops@example.com", "not an address"}, "orvalis@alerts.example.com",
       "create email message: "},
      {"the same recipient twice", {"ops@example.com", "Ops <ops@example.com>"}, "orvalis@alerts.example.com",
       "create email message: "},
      {"unparsable sender", {"ops@example.com"}, "orvalis", "create email message: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Config(peer);
    cfg.FromEmail = c.from;
    // The peer is reachable in every row, so a message that cannot be built is not hidden behind a
    // connection error.
    auto sent = Send(cfg, c.to);
    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error().message(), StartsWith(c.error));
  }
  // Nothing arrived, not even for the accepted recipient of the first row: by default libcurl
  // gives up when one recipient is refused.
  EXPECT_TRUE(peer.Messages().empty());
  EmailConfig none;
  // An empty host returns before the message is built, so the error carries no stage prefix.
  auto sent = EmailSender().SendEmail(none, {"a@b.c"}, "s", "p", "h");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "SMTP host not provided");
  auto closed = Config(peer);
  // Points at a port where no server was started, so the connection itself fails.
  closed.Port = testutil::FreePort();
  sent = Send(closed);
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error().message(), StartsWith("connect to smtp server: "));
}

// The header block of a message, unfolded.
std::string Header(const std::string& data, const std::string& name) {
  auto end = data.find("\r\n\r\n");
  std::string head = data.substr(0, end);
  auto at = head.find(name + ": ");
  // A marker instead of an empty text, so a missing header differs from one without a value.
  if (at == std::string::npos) return "<none>";
  std::string value;
  std::size_t pos = at + name.size() + 2;
  while (true) {
    auto eol = head.find("\r\n", pos);
    // Drops the CRLF but keeps the blank that starts the next line: two folded recipients read
    // "first, second". On the last header eol is npos, and substr runs to the end.
    value += head.substr(pos, eol - pos);
    if (eol == std::string::npos || eol + 2 >= head.size() || (head[eol + 2] != ' ' && head[eol + 2] != '\t')) break;
    pos = eol + 2;
  }
  return value;
}

// Follows one message with awkward input all the way: a line break in the subject, a leading dot,
// text outside ASCII and a line too long for quoted-printable.
TEST(EmailTest, TheReceivedMessage) {
  ORVALIS_REQUIRE_AIOSMTPD();
  SmtpPeer peer({});
  auto cfg = Config(peer);
  cfg.FromName = "Orvalis Alerts";
  // Encoded, the first word and its blank take 12 characters, so 63 of the 100 x fit before the
  // soft break at 75, and 37 go on the next line.
  std::string long_line = "Zürich " + std::string(100, 'x') + " — end";
  EmailSender sender(EmailSenderOptions{.ca_pem = Cert().cert_pem});
  ASSERT_TRUE(sender.SendEmail(cfg, {"ops@example.com", "Dev Team <dev@example.com>"}, "Échec: job\r\nBcc: evil@x.com",
                               "first\n.leading dot\n" + long_line + "\n", "<p>html</p>"));
  auto got = peer.Messages();
  ASSERT_EQ(got.size(), 1u);
  const auto& d = got[0].data;
  // The envelope holds bare addresses; the display name of the second recipient is dropped.
  EXPECT_EQ(got[0].rcpt, (std::vector<std::string>{"ops@example.com", "dev@example.com"}));
  EXPECT_EQ(Header(d, "From"), "Orvalis Alerts <orvalis@alerts.example.com>");
  EXPECT_EQ(Header(d, "To"), "ops@example.com, dev@example.com");
  EXPECT_EQ(Header(d, "MIME-Version"), "1.0");
  EXPECT_THAT(Header(d, "Message-ID"), ::testing::MatchesRegex("<[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}@alerts\\.example\\.com>"));
  EXPECT_THAT(Header(d, "Date"), ::testing::MatchesRegex("[A-Z][a-z][a-z], [0-9]{2} [A-Z][a-z][a-z] [0-9]{4} [0-9:]{8} \\+0000"));
  // The line break in the subject must not have started a header of its own.
  EXPECT_EQ(Header(d, "Bcc"), "<none>");
  // The subject in encoded words, CR and LF turned into blanks.
  std::string subject = Header(d, "Subject");
  EXPECT_THAT(subject, StartsWith("=?UTF-8?B?"));
  std::string decoded;
  // Decodes every encoded word and joins the results, so the check holds however the subject is
  // split. The 10 is the length of the opening marker.
  for (std::size_t pos = 0; (pos = subject.find("=?UTF-8?B?", pos)) != std::string::npos;) {
    auto end = subject.find("?=", pos + 10);
    decoded += base::Base64Decode(subject.substr(pos + 10, end - pos - 10)).value_or("?");
    pos = end + 2;
  }
  // Two blanks after "job", one for the CR and one for the LF.
  EXPECT_EQ(decoded, "Échec: job  Bcc: evil@x.com");
  EXPECT_THAT(Header(d, "Content-Type"), StartsWith("multipart/alternative; boundary="));
  EXPECT_THAT(d, HasSubstr("Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
                           "first\r\n.leading dot\r\nZ=C3=BCrich xxx"));
  EXPECT_THAT(d, HasSubstr("=\r\n"));  // the long line is softly broken
  EXPECT_THAT(d, HasSubstr("=E2=80=94 end"));
  // 998 is the most characters RFC 5322 allows on a line, not counting the CRLF.
  for (std::size_t pos = 0, eol; (eol = d.find("\r\n", pos)) != std::string::npos; pos = eol + 2) {
    EXPECT_LE(eol - pos, 998u);
  }
  auto text_at = d.find("text/plain"), html_at = d.find("text/html");
  EXPECT_LT(text_at, html_at);
}

// Needs no server: it reads the text from BuildMessage directly and passes the epoch as the time,
// which makes the Date header predictable.
TEST(EmailTest, BodyShapesAndHeaderForms) {
  EmailConfig cfg{"h", 25, "", "", "", "orvalis@alerts.example.com", ""};
  struct Case {
    const char* name;
    std::string plain, html;
    std::string content_type;
    bool multipart;
  } cases[] = {
      {"both", "p", "<p>h</p>", "multipart/alternative; boundary=", true},
      {"plain only", "p", "", "text/plain; charset=UTF-8", false},
      {"html only", "", "<p>h</p>", "text/html; charset=UTF-8", false},
      {"both empty", "", "", "text/plain; charset=UTF-8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = BuildMessage(cfg, {"a@example.com"}, "s", c.plain, c.html, base::Time{});
    ASSERT_TRUE(m);
    EXPECT_THAT(Header(m->text, "Content-Type"), StartsWith(c.content_type));
    // Searches the whole text, so a stray multipart header would be noticed in the single-body
    // rows as well.
    EXPECT_EQ(m->text.find("multipart") != std::string::npos, c.multipart);
  }
  auto bare = BuildMessage(cfg, {"a@example.com"}, "s", "p", "", base::Time{});
  ASSERT_TRUE(bare);
  EXPECT_EQ(Header(bare->text, "From"), "orvalis@alerts.example.com");
  // The comma forces the quoted form, and the quotes inside the name must then be escaped.
  cfg.FromName = "Ops, \"Night\"";
  auto quoted = BuildMessage(cfg, {"a@example.com"}, "s", "p", "", base::Time{});
  ASSERT_TRUE(quoted);
  EXPECT_EQ(Header(quoted->text, "From"), "\"Ops, \\\"Night\\\"\" <orvalis@alerts.example.com>");
  EXPECT_EQ(Header(quoted->text, "Date"), "Thu, 01 Jan 1970 00:00:00 +0000");

  struct Domain {
    std::string from, domain;
  } domains[] = {{"a@b.example", "b.example"}, {"orvalis", "orvalis"}, {"a@b@c", "b"}, {"a@", ""}};
  // Covers one "@", none, two, and one with nothing behind it, which gives an empty domain.
  for (const auto& c : domains) EXPECT_EQ(MessageIDDomain(c.from), c.domain) << c.from;
}

}  // namespace
}  // namespace orvalis::notifier
