#include "restframe/tls_files.h"

#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/log/log_capture.h"
#include "internal/testutil/testutil.h"
#include "restframe/frame_fixture.h"

namespace orvalis::restframe {
namespace {

using testing::HasSubstr;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned Mode(const std::string& path) {
  struct stat st{};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

struct CertFacts {
  std::string subject;
  std::string san;
  bool ca = false;
  bool server_auth = false;
  int key_type = 0;
  int key_bits = 0;
  long days = 0;
};

CertFacts Inspect(const std::string& pem) {
  CertFacts f;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return f;
  char buf[256];
  X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
  f.subject = buf;
  f.ca = X509_check_ca(cert) != 0;
  f.server_auth = (X509_get_extended_key_usage(cert) & XKU_SSL_SERVER) != 0;
  EVP_PKEY* key = X509_get0_pubkey(cert);
  f.key_type = EVP_PKEY_base_id(key);
  f.key_bits = EVP_PKEY_get_bits(key);
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert));
  f.days = days;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) f.san += "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName))) + " ";
    if (n->type == GEN_IPADD) f.san += "IP(" + std::to_string(ASN1_STRING_length(n->d.iPAddress)) + ") ";
  }
  GENERAL_NAMES_free(names);
  X509_free(cert);
  return f;
}

TEST(TlsFilesTest, ServerPairIsMadeOnceWithPrivateModes) {
  testutil::TempDir dir;
  std::string cert = dir.Join("cert.pem"), key = dir.Join("key.pem");
  ASSERT_TRUE(EnsureSelfSignedCert(cert, key));
  CertFacts f = Inspect(ReadFile(cert));
  EXPECT_EQ(f.subject, "/O=Orvalis HQ");
  EXPECT_EQ(f.san, "DNS:localhost ");
  EXPECT_FALSE(f.ca);
  EXPECT_TRUE(f.server_auth);
  EXPECT_EQ(f.key_type, EVP_PKEY_EC);
  EXPECT_EQ(f.key_bits, 256);
  EXPECT_EQ(f.days, 3650);
  EXPECT_THAT(ReadFile(key), HasSubstr("-----BEGIN EC PRIVATE KEY-----"));
  EXPECT_EQ(Mode(key), 0600u);
  EXPECT_EQ(Mode(cert), 0644u);
  EXPECT_TRUE(CheckPemPair(ReadFile(cert), ReadFile(key)));

  // Both present: neither is read or replaced.
  std::string before = ReadFile(cert);
  ASSERT_TRUE(EnsureSelfSignedCert(cert, key));
  EXPECT_EQ(ReadFile(cert), before);
  // Only one present: both are made anew, and a loose key mode is tightened.
  std::filesystem::remove(cert);
  chmod(key.c_str(), 0644);
  ASSERT_TRUE(EnsureSelfSignedCert(cert, key));
  EXPECT_NE(ReadFile(cert), before);
  EXPECT_EQ(Mode(key), 0600u);
  EXPECT_TRUE(CheckPemPair(ReadFile(cert), ReadFile(key)));
  EXPECT_FALSE(EnsureSelfSignedCert(dir.Join("missing/cert.pem"), dir.Join("missing/key.pem")));
}

TEST(TlsFilesTest, FrameGeneratedPairGoesToTemporaryFiles) {
  auto made = generateSelfSignedCertFiles("", "");
  ASSERT_TRUE(made) << made.error().message();
  CertFacts f = Inspect(ReadFile(made->cert));
  EXPECT_EQ(f.subject, "/O=Quellmark/CN=webframe");
  EXPECT_EQ(f.san, "DNS:localhost IP(4) IP(16) ");
  EXPECT_TRUE(f.ca);
  EXPECT_EQ(f.key_type, EVP_PKEY_RSA);
  EXPECT_EQ(f.key_bits, 2048);
  EXPECT_EQ(f.days, 365);  // from an hour ago
  EXPECT_THAT(ReadFile(made->key), HasSubstr("-----BEGIN RSA PRIVATE KEY-----"));
  EXPECT_THAT(made->cert, HasSubstr("webframe_cert_"));
  EXPECT_THAT(made->key, HasSubstr("webframe_key_"));
  EXPECT_EQ(Mode(made->key), 0600u);
  std::filesystem::remove(made->cert);
  std::filesystem::remove(made->key);
}

TEST(TlsFilesTest, HttpsStartsFromStringsAndCleansUp) {
  LoopbackFrame lb;
  auto pair = generateSelfSignedCertFiles(lb.dir.Join("c.pem"), lb.dir.Join("k.pem"));
  ASSERT_TRUE(pair);
  HttpFrame& frame = *lb.frame;
  frame.SetHTTPSListeningAddresses({"127.0.0.1:0"});
  log::CaptureLog capture;

  auto half = frame.StartHttpsServerFromStrings("", ReadFile(pair->key), false);
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().message(), "both certFileStr and keyFileStr must be provided together or both empty");
  // A temporary folder that cannot take the file is a failed creation.
  const char* tmpdir = std::getenv("TMPDIR");
  std::string saved = tmpdir ? tmpdir : "";
  setenv("TMPDIR", lb.dir.Join("missing").c_str(), 1);
  auto uncreated = frame.StartHttpsServerFromStrings(ReadFile(pair->cert), ReadFile(pair->key), false);
  tmpdir ? setenv("TMPDIR", saved.c_str(), 1) : unsetenv("TMPDIR");
  ASSERT_FALSE(uncreated);
  EXPECT_TRUE(capture.Contains("msg=\"failed to create temp cert file: ")) << capture.lines().back();
  EXPECT_FALSE(capture.Contains("failed to write temp"));
  EXPECT_TRUE(frame.HttpsPorts().empty());
  auto none = frame.StartHttpsServerFromStrings("", "", false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "TLS cert or key path not provided or not found, and autoSelfSigned is false");

  ASSERT_TRUE(frame.StartHttpsServerFromStrings(ReadFile(pair->cert), ReadFile(pair->key), false));
  auto files = frame.GeneratedTLSFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(ReadFile(files[0]), ReadFile(pair->cert));
  EXPECT_EQ(Mode(files[1]), 0600u);
  auto res = Fetch(frame.HttpsPorts().at(0), true, {.method = "GET", .target = "/ping", .headers = {}, .body = ""});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, R"({"message":"pong"})");
  EXPECT_TRUE(frame.ShutdownHttpsServerWithTimeout(std::chrono::seconds(1), true));
  for (const auto& f : files) EXPECT_FALSE(std::filesystem::exists(f)) << f;
  EXPECT_TRUE(capture.Contains("removed generated TLS cert file"));
  std::size_t lines = capture.lines().size();
  EXPECT_TRUE(frame.ShutdownHttpsServerWithTimeout(std::chrono::seconds(1), true));  // nothing left to delete
  EXPECT_EQ(capture.lines().size(), lines);

  // With autoSelfSigned, missing files are generated and deleted at the stop.
  ASSERT_TRUE(frame.StartHttpsServer("", "", true));
  files = frame.GeneratedTLSFiles();
  ASSERT_EQ(files.size(), 2u);
  auto client = TestClient::Connect(frame.HttpsPorts().at(0), true);
  ASSERT_TRUE(client);
  EXPECT_THAT(Inspect((*client)->PeerCertificatePem()).subject, HasSubstr("CN=webframe"));
  EXPECT_TRUE(frame.ShutdownHttpsServerWithTimeout(std::chrono::seconds(1), true));
  for (const auto& f : files) EXPECT_FALSE(std::filesystem::exists(f)) << f;

  // Unusable material is refused before any port is bound.
  std::ofstream(lb.dir.Join("bad.pem")) << "garbage";
  auto bad = frame.StartHttpsServer(lb.dir.Join("bad.pem"), pair->key, false);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("tls: load certificate"));
  EXPECT_TRUE(frame.HttpsPorts().empty());
}

}  // namespace
}  // namespace orvalis::restframe
