/*
 * Exercises the HTTP, HTTPS and agent settings endpoints over a loopback server and compares both
 * the answers and the stored row with literal texts. The fixture registers the routes on a scratch
 * store, with 5170, 5171 and 5172 as the configured ports; its tests send requests through Send or
 * Upload and read the row back through Stored. The settings also live in process-wide memory, so
 * the fixture resets that memory and the secret key around a test. The certificate summary and
 * pair check are tested at the end without a server, on pairs from MakePair.
 */
#include "ovrestapi/settingsnetworkapi/settingsnetworkapi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/db/db_testing.h"
#include "internal/ovsettings/ovsettings.h"
#include "internal/secret/secret.h"
#include "ovrestapi/settingsnetworkapi/tls_testing.h"
#include "restframe/frame_fixture.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvalis::settingsnetworkapi {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::MakePair;
using testing::PairSpec;

// The message is spliced in without escaping, so it must hold no quotes or backslashes. The result
// is compared byte for byte, which also pins the key order and the null details of a refusal.
std::string Bad(std::string_view message) {
  return R"({"code":"BadRequest","details":null,"message":")" + std::string(message) + "\"}";
}

// One file part of a multipart form. The filename goes out as given, directories included, and the
// content is sent raw.
struct Part {
  std::string field, filename, content;
};

// Runs the real routes against a store of its own. The constructor sets the secret key and clears
// the settings memory before it registers the routes, and starts the server last, so no request
// can meet a half-built setup.
class NetworkSettingsTest : public ::testing::Test {
 protected:
  NetworkSettingsTest() {
    secret::Setup("network settings test key");
    ovsettings::ResetForTesting();
    // The middleware argument hands handlers back unwrapped. The status lambda reads the member at
    // call time, so a test can change `status` between two requests and the running server sees
    // it.
    Register(
        lb.frame->router(), [](router::HandlerFunc f) { return f; },
        Config{5170, 5171, 5172, [this] { return status; }, &store.q()});
    lb.Start();
  }
  // The server goes down first because its handlers read `status` and the store through this
  // fixture. Only then are the memory and the key cleared, so that nothing carries over into the
  // next test.
  ~NetworkSettingsTest() override {
    lb.frame->ShutdownHttpServerWithTimeout(std::chrono::seconds(2), true);
    ovsettings::ResetForTesting();
    secret::Reset();
  }

  // A failed fetch is recorded as a test failure and gives an empty response, so the caller's own
  // comparisons can still run. The Content-Type header goes out only with a body, which leaves GET
  // and DELETE without one.
  restframe::ClientResponse Send(std::string method, std::string target, std::string body = {},
                                 std::string type = "application/json") {
    restframe::ClientRequest req{.method = std::move(method), .target = std::move(target), .body = std::move(body)};
    if (!req.body.empty()) req.headers.emplace_back("Content-Type", type);
    auto res = restframe::Fetch(lb.Port(false), false, req);
    // The streamed message is evaluated only when the expectation fails, so error() is not read
    // from a successful result.
    EXPECT_TRUE(res) << res.error().message();
    return res ? *res : restframe::ClientResponse{};
  }
  // Builds the multipart body by hand: part headers, a blank line, the content, then the line
  // break that belongs to the next boundary. The boundary is fixed, so no content may hold a line
  // that starts with --XyZ, and names must hold no quotes.
  restframe::ClientResponse Upload(const std::string& target, const std::vector<Part>& parts) {
    std::string body;
    for (const auto& p : parts) {
      body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + p.field + "\"; filename=\"" + p.filename +
              "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + p.content + "\r\n";
    }
    body += "--XyZ--\r\n";
    return Send("POST", target, body, "multipart/form-data; boundary=XyZ");
  }
  // The row as stored (secrets decrypted), read through a fresh load.
  db::models::OvSetting Stored() {
    // The settings are one row with ID 0. Without that row an empty model comes back, whose unset
    // fields the tests read as "unset".
    auto row = store.q().OvSetting.Where(store.q().OvSetting.ID.Eq(0)).Take();
    if (!row) return {};
    // Only the private key is decrypted, with the key set in the constructor; the certificate is
    // compared just as it is stored.
    if (row->HTTPSKeyPem) row->HTTPSKeyPem = *secret::Decrypt(*row->HTTPSKeyPem);
    return *row;
  }

  // Members are destroyed in reverse order, so the store, declared first, outlives the server
  // frame that uses it.
  db::testing::ScratchStore store;
  restframe::LoopbackFrame lb;
  std::string status = "active";
};

// With nothing stored, the readers fall back on the configured ports and report the listeners as
// enabled. The later steps show that a stored port survives the "uninitialized" status while a
// stored "off" does not.
TEST_F(NetworkSettingsTest, ReadersOfAnEmptyRowAndBeforeSetup) {
  EXPECT_EQ(Send("GET", "/settings/settings/http").body, R"({"enabled":true,"port":"5170"})");
  EXPECT_EQ(Send("GET", "/settings/settings/https").body,
            R"({"certFileName":"","certInfo":null,"enabled":true,"keyFileName":"","mode":"selfsigned","port":"5171"})");
  EXPECT_EQ(Send("GET", "/settings/settings/agent").body, R"({"enabled":true,"port":"5172"})");
  ASSERT_EQ(Send("PUT", "/settings/settings/http", R"({"enabled":false,"port":"8080"})").status, 204);
  ASSERT_EQ(Send("PUT", "/settings/settings/agent", R"({"enabled":false,"port":"9090"})").status, 204);
  EXPECT_EQ(Send("GET", "/settings/settings/http").body, R"({"enabled":false,"port":"8080"})");
  // Before setup, HTTP and agent must read as enabled although false was stored just above; the
  // ports stay 8080 and 9090.
  status = "uninitialized";
  EXPECT_EQ(Send("GET", "/settings/settings/http").body, R"({"enabled":true,"port":"8080"})");
  EXPECT_EQ(Send("GET", "/settings/settings/agent").body, R"({"enabled":true,"port":"9090"})");
}

// Each step runs on what the steps before it stored.
TEST_F(NetworkSettingsTest, PortsFlagsAndClashes) {
  // The target names the endpoint and also picks which fields of the row are checked. A step's
  // expected row matters for refusals too: port "65536" is refused, and the row must still read
  // "http=8080 on".
  struct Step {
    std::string target, body;
    int status;
    std::string answer;  // for refusals
    std::string expect;  // "field=value" of the stored row after the step
  } steps[] = {
      {"http", R"({"enabled":true,"port":""})", 204, "", "http=5170 on"},
      {"http", R"({"enabled":true,"port":" 8080 "})", 204, "", "http=8080 on"},
      {"http", R"({"enabled":true,"port":"0"})", 400, Bad("Invalid HTTP port"), "http=8080 on"},
      {"http", R"({"enabled":true,"port":"65536"})", 400, Bad("Invalid HTTP port"), "http=8080 on"},
      {"http", R"({"enabled":true,"port":"80a"})", 400, Bad("Invalid HTTP port"), "http=8080 on"},
      {"http", R"({"enabled":true,"port":8081})", 400, Bad("Invalid JSON"), "http=8080 on"},
      {"http", R"({"enabled":true,"port":"5171"})", 400,
       Bad("HTTP and HTTPS ports cannot be the same when both are enabled"), "http=8080 on"},
      {"http", R"({"enabled":true,"port":"5172"})", 400,
       Bad("HTTP and Agent ports cannot be the same when both are enabled"), "http=8080 on"},
      {"http", R"({"port":"5171"})", 204, "", "http=5171 off"},  // no enabled: off, and no check
      {"agent", R"({"enabled":true,"port":"5171"})", 400,
       Bad("Agent and HTTPS ports cannot be the same when both are enabled"), "agent=unset"},
      {"http", R"({"enabled":true,"port":"8080"})", 204, "", "http=8080 on"},
      {"agent", R"({"enabled":true,"port":"8080"})", 400,
       Bad("Agent and HTTP ports cannot be the same when both are enabled"), "agent=unset"},
      {"agent", R"({"enabled":true,"port":"9443"})", 204, "", "agent=9443 on"},
      {"https", R"({"mode":"","port":"8080"})", 400, Bad("HTTP and HTTPS ports cannot be the same when both are enabled"),
       "https=unset"},
      {"https", R"({"mode":"upload","port":"9443","enabled":true})", 400,
       Bad("HTTPS and Agent ports cannot be the same when both are enabled"), "https=unset"},
      {"https", R"({"mode":"upload","port":"9443","enabled":false,"certFileName":"uploaded"})", 204, "",
       "https=9443 off upload"},
      {"https", R"({"mode":"  ","port":"8443"})", 204, "", "https=8443 off selfsigned"},  // the flag kept
      {"https", R"({"mode":"upload","port":"x"})", 400, Bad("Invalid HTTPS port"), "https=8443 off selfsigned"},
  };
  // Defaults count in the clash checks: HTTP on 5171 is refused while no HTTPS port is stored,
  // because 5171 is the configured one. Once HTTP is stored as off, it may take that same port. An
  // HTTPS request without a flag counts as enabled while none is stored, so its port 8080 clashes
  // with HTTP.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.target + " " + s.body);
    auto res = Send("PUT", "/settings/settings/" + s.target, s.body);
    EXPECT_EQ(res.status, s.status) << res.body;
    // An empty answer marks a step that is accepted, for which the status and the row are checked
    // but not the body.
    if (!s.answer.empty()) {
      EXPECT_EQ(res.body, s.answer);
    }
    auto row = Stored();
    // An unset flag adds no text, so the expected string tells "never stored" apart from a stored
    // "off".
    auto flag = [](const std::optional<bool>& f) { return f ? (*f ? " on" : " off") : ""; };
    std::string got;
    // An unset HTTP port would show as 0 here. The first step already stores one, since an empty
    // port text saves the configured 5170.
    if (s.target == "http") got = "http=" + std::to_string(row.HTTPPort.value_or(0)) + flag(row.HTTPEnabled);
    if (s.target == "agent") {
      got = row.AgentPort ? "agent=" + std::to_string(*row.AgentPort) + flag(row.AgentEnabled) : "agent=unset";
    }
    if (s.target == "https") {
      // The mode is dereferenced once a port is there, which relies on the endpoint saving port
      // and mode together.
      got = row.HTTPSPort ? "https=" + std::to_string(*row.HTTPSPort) + flag(row.HTTPSEnabled) + " " + *row.HTTPSMode
                          : "https=unset";
    }
    EXPECT_EQ(got, s.expect);
  }
  // Memory and store agree after every step.
  EXPECT_EQ(ovsettings::ReadOvSettings().HTTPSPort, Stored().HTTPSPort);
}

// Pins the limit of 102400 bytes and which complaint wins when a file is both too big and no PEM.
// The single upload reports the missing marker first, the pair upload the size: 200 KiB of 'x'
// gets a different message from each.
TEST_F(NetworkSettingsTest, UploadSizesAndMarkersInTheirOrder) {
  auto rsa = MakePair();
  // Newlines after the last PEM block bring the file to exactly the limit without changing the
  // certificate. One more newline, in the first case below, makes it 102401 bytes and too large.
  std::string at_limit = rsa.cert + std::string(102400 - rsa.cert.size(), '\n');
  ASSERT_EQ(at_limit.size(), 102400u);
  // The name comes back without its directory, "dir/server.pem" as "server.pem".
  auto res = Upload("/settings/settings/https/cert", {{"file", "dir/server.pem", at_limit}});
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"certFileName":"server.pem"})");
  EXPECT_EQ(Stored().HTTPSCertPem, at_limit);

  struct Case {
    std::string target;
    std::vector<Part> parts;
    std::string answer;
  } cases[] = {
      {"cert", {{"file", "c.pem", at_limit + "\n"}}, Bad("Certificate file too large")},
      {"cert", {{"file", "c.pem", std::string(200 * 1024, 'x')}}, Bad("Uploaded file does not appear to be a PEM certificate")},
      {"cert", {{"other", "c.pem", rsa.cert}}, Bad("Expected multipart form file 'file'")},
      {"key", {{"file", "k.pem", rsa.cert}}, Bad("Uploaded file does not appear to be a PEM private key")},
      {"key", {{"file", "k.pem", rsa.key + std::string(102401 - rsa.key.size(), '\n')}}, Bad("Key file too large")},
      {"upload", {{"cert", "c.pem", std::string(200 * 1024, 'x')}, {"key", "k.pem", rsa.key}},
       Bad("Certificate file too large")},
      {"upload", {{"cert", "c.pem", rsa.cert}, {"key", "k.pem", std::string(102401, 'x')}}, Bad("Key file too large")},
      {"upload", {{"cert", "c.pem", rsa.key}, {"key", "k.pem", rsa.key}},
       Bad("Uploaded cert does not appear to be a PEM certificate")},
      {"upload", {{"cert", "c.pem", rsa.cert}, {"key", "k.pem", rsa.cert}},
       Bad("Uploaded key does not appear to be a PEM private key")},
      {"upload", {{"cert", "c.pem", rsa.cert}}, Bad("Expected multipart form fields 'cert' and 'key'")},
  };
  for (const auto& c : cases) {
    res = Upload("/settings/settings/https/" + c.target, c.parts);
    EXPECT_EQ(res.status, 400) << c.target << " " << c.answer;
    EXPECT_EQ(res.body, c.answer) << c.target;
  }
  // None of the refused uploads may replace the certificate stored first or leave a key behind.
  EXPECT_EQ(Stored().HTTPSCertPem, at_limit);
  EXPECT_FALSE(Stored().HTTPSKeyPem);
}

// Uploads matching and mismatched pairs of several key kinds and checks that a refused pair
// changes nothing in the row. Afterwards it follows one certificate through the single upload, the
// reader and the two deletes.
TEST_F(NetworkSettingsTest, PairsAreLoadedBeforeTheyAreSaved) {
  // The organisation is put in first and the common name second; the answers below show them the
  // other way round, as RFC 2253 text starts from the last entry.
  auto rsa = MakePair({.subject = {{"O", "Example Org"}, {"CN", "orvalis.test"}}});
  auto other_rsa = MakePair();
  auto ec = MakePair({.kind = "ec", .traditional_key = true});
  auto ed = MakePair({.kind = "ed25519"});
  auto other_ed = MakePair({.kind = "ed25519"});
  // The detail is the start of the expected error text, and "*" accepts whatever text comes. In
  // "rsa-pkcs1" the key is from a fresh pair in the traditional form, so being told of a mismatch
  // proves that this form was parsed.
  struct Case {
    std::string label, cert, key;
    std::string detail;  // empty: accepted
  } cases[] = {
      {"rsa", rsa.cert, rsa.key, ""},
      {"rsa-pkcs1", other_rsa.cert, MakePair({.traditional_key = true}).key, "certificate does not match private key"},
      {"ecdsa-sec1", ec.cert, ec.key, ""},
      {"ed25519", ed.cert, ed.key, ""},
      {"rsa-mismatch", rsa.cert, other_rsa.key, "certificate does not match private key"},
      {"ed25519-mismatch", ed.cert, other_ed.key, "*"},  // not compared by key kind: the TLS load refuses it
      {"key-first", rsa.key + rsa.cert, rsa.key, "parse cert: "},
  };
  // Holds the certificate of the latest accepted case. After "ed25519" it is ed.cert, which the
  // three refusals that follow must leave in the row.
  std::string accepted;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto res = Upload("/settings/settings/https/upload", {{"cert", "a/cert.pem", c.cert}, {"key", "key.pem", c.key}});
    if (c.detail.empty()) {
      EXPECT_EQ(res.status, 200) << res.body;
      EXPECT_THAT(res.body, StartsWith(R"({"certFileName":"cert.pem","certInfo":{)"));
      EXPECT_EQ(Stored().HTTPSCertPem, c.cert);
      EXPECT_EQ(Stored().HTTPSKeyPem, c.key);
      accepted = c.cert;
      continue;
    }
    EXPECT_EQ(res.status, 400);
    auto body = base::Json::parse(res.body);
    EXPECT_EQ(body["message"], "Certificate/key validation failed");
    // Asserted rather than expected, because the next check indexes the first detail.
    ASSERT_EQ(body["details"].size(), 1u) << res.body;
    if (c.detail != "*") {
      EXPECT_THAT(body["details"][0].get<std::string>(), StartsWith(c.detail));
    }
    EXPECT_EQ(Stored().HTTPSCertPem, accepted);  // the last accepted pair stays
  }
  // The default validity of MakePair, 20260305090700Z to 20360305090700Z, gives the two dates
  // below. The issuer equals the subject because the spec names no issuer.
  auto res = Upload("/settings/settings/https/upload", {{"cert", "c.pem", rsa.cert}, {"key", "k.pem", rsa.key}});
  EXPECT_EQ(res.body, R"({"certFileName":"c.pem","certInfo":{"issuer":"CN=orvalis.test,O=Example Org",)"
                      R"("subject":"CN=orvalis.test,O=Example Org","validity":"5 Mar 2026, 09:07 UTC - 5 Mar 2036, 09:07 UTC"},)"
                      R"("keyFileName":"k.pem"})");

  // The single upload keeps a text whose first block is a key; the reader
  // summarises the certificate after it.
  ASSERT_EQ(Upload("/settings/settings/https/cert", {{"file", "chain.pem", rsa.key + rsa.cert}}).status, 200);
  auto https = base::Json::parse(Send("GET", "/settings/settings/https").body);
  EXPECT_EQ(https["certInfo"]["subject"], "CN=orvalis.test,O=Example Org");
  // The reader answers with the fixed word "uploaded" for a stored certificate; the upload's own
  // name, chain.pem, is not given back.
  EXPECT_EQ(https["certFileName"], "uploaded");

  // Removing the key leaves the certificate and the mode.
  ASSERT_EQ(Send("PUT", "/settings/settings/https", R"({"mode":"upload","port":""})").status, 204);
  EXPECT_EQ(Send("DELETE", "/settings/settings/https/key").status, 204);
  EXPECT_FALSE(Stored().HTTPSKeyPem);
  EXPECT_TRUE(Stored().HTTPSCertPem);
  EXPECT_EQ(Stored().HTTPSMode, "upload");
  EXPECT_EQ(Send("DELETE", "/settings/settings/https").status, 204);
  EXPECT_FALSE(Stored().HTTPSCertPem);
}

// Makes the database refuse a write and checks that the readers still show the last stored values,
// not the ones that failed to save.
TEST_F(NetworkSettingsTest, FailedSaveLeavesMemoryAsStored) {
  ASSERT_EQ(Send("PUT", "/settings/settings/http", R"({"enabled":true,"port":"8080"})").status, 204);
  // The trigger fires on updates, so it needs an existing row; the PUT before it has stored one
  // with port 8080.
  ASSERT_TRUE(store.pool().Exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON ov_settings BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  auto res = Send("PUT", "/settings/settings/http", R"({"enabled":true,"port":"8081"})");
  EXPECT_EQ(res.status, 500);
  EXPECT_THAT(res.body, HasSubstr(R"("message":"Error saving settings")"));
  EXPECT_THAT(res.body, HasSubstr("disk full"));
  EXPECT_EQ(Send("GET", "/settings/settings/http").body, R"({"enabled":true,"port":"8080"})");
  res = Upload("/settings/settings/https/cert", {{"file", "c.pem", MakePair().cert}});
  EXPECT_THAT(res.body, HasSubstr(R"("message":"Error saving certificate")"));
  // The reader names a stored certificate "uploaded", so the missing word shows that the failed
  // upload did not reach the memory either.
  EXPECT_EQ(Send("GET", "/settings/settings/https").body.find("uploaded"), std::string::npos);
}

// Covers the text form of names and dates. The comma in "Example, Inc." must come out escaped,
// "Zoë" must stay readable, and 23:59:59 shows as 23:59. Dates from 2050 on are encoded as
// GeneralizedTime and earlier ones as UTCTime, so the second case runs through both encodings.
TEST(SummarizeCertTest, NamesAndDates) {
  struct Case {
    PairSpec spec;
    std::string subject, issuer, not_before, not_after;
  } cases[] = {
      {{.subject = {{"C", "DE"}, {"O", "Example, Inc."}, {"CN", "api.example.com"}},
        .issuer = {{"O", "Test CA"}, {"CN", "Root"}},
        .not_before = "20260305090700Z",
        .not_after = "20261231235959Z"},
       "CN=api.example.com,O=Example\\, Inc.,C=DE", "CN=Root,O=Test CA", "5 Mar 2026, 09:07 UTC",
       "31 Dec 2026, 23:59 UTC"},
      {{.kind = "ec", .subject = {{"CN", "Zoë"}}, .not_before = "20300110000000Z", .not_after = "20500101120000Z"},
       "CN=Zoë", "CN=Zoë", "10 Jan 2030, 00:00 UTC", "1 Jan 2050, 12:00 UTC"},
  };
  for (const auto& c : cases) {
    auto s = SummarizeCert(MakePair(c.spec).cert);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->Subject, c.subject);
    EXPECT_EQ(s->Issuer, c.issuer);
    EXPECT_EQ(s->NotBefore, c.not_before);
    EXPECT_EQ(s->NotAfter, c.not_after);
  }
  // A key is valid PEM, but it has no block of the certificate type, so the failure comes from the
  // search and not from the parser.
  auto none = SummarizeCert(MakePair().key);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no CERTIFICATE block found");
  // The certificate is judged first, so the equally bad key "x" goes unmentioned.
  EXPECT_EQ(validateCertKeyPair("no pem", "x").error().message(), "invalid certificate PEM");
  EXPECT_EQ(validateCertKeyPair(MakePair().cert, "no pem").error().message(), "invalid key PEM");
}

}  // namespace
}  // namespace orvalis::settingsnetworkapi
