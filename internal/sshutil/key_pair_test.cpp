#include "internal/sshutil/key_pair.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "internal/sshutil/session.h"
#include "internal/sshutil/wire.h"
#include "internal/testutil/testutil.h"

namespace orvalis::sshutil {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  return lines;
}

// The public line libssh derives from a parsed private key.
std::string PublicLineOf(const PrivateKey& key) {
  ssh_key pub = nullptr;
  EXPECT_EQ(ssh_pki_export_privkey_to_pubkey(key.get(), &pub), SSH_OK);
  char* b64 = nullptr;
  EXPECT_EQ(ssh_pki_export_pubkey_base64(pub, &b64), SSH_OK);
  std::string line = std::string("ssh-ed25519 ") + b64 + "\n";
  ssh_string_free_char(b64);
  ssh_key_free(pub);
  return line;
}

std::string RunCapture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "failed: " + out;
  return out;
}

TEST(GenerateED25519KeyPair, BothFormsParseBackToTheSamePublicKey) {
  struct Case {
    std::string format;
    bool pkcs8;
  };
  const Case cases[] = {{"pkcs8", true}, {"PKCS8", true}, {"PEM", true}, {"openssh", false},
                        {"", false},     {"rsa", false}};
  for (const auto& c : cases) {
    auto pair = GenerateED25519KeyPair(c.format);
    ASSERT_TRUE(pair) << c.format << ": " << pair.error().message();

    // Public line: two fields, a newline, the wire form of RFC 8709.
    ASSERT_TRUE(pair->PublicKey.ends_with('\n')) << c.format;
    auto fields = Lines(pair->PublicKey)[0];
    auto space = fields.find(' ');
    ASSERT_NE(space, std::string::npos);
    EXPECT_EQ(fields.find(' ', space + 1), std::string::npos) << pair->PublicKey;
    EXPECT_EQ(fields.substr(0, space), "ssh-ed25519");
    auto blob = Base64Decode(fields.substr(space + 1));
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->size(), 4u + 11 + 4 + 32);
    EXPECT_EQ(FirstString(*blob), "ssh-ed25519");

    // PEM: the right label, lines of 64, a final newline.
    auto lines = Lines(pair->PrivateKey);
    ASSERT_GE(lines.size(), 3u);
    std::string label = c.pkcs8 ? "PRIVATE KEY" : "OPENSSH PRIVATE KEY";
    EXPECT_EQ(lines.front(), "-----BEGIN " + label + "-----") << c.format;
    EXPECT_EQ(lines.back(), "-----END " + label + "-----") << c.format;
    EXPECT_TRUE(pair->PrivateKey.ends_with("-----\n"));
    for (std::size_t i = 1; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 64u) << c.format << i;
    EXPECT_LE(lines[lines.size() - 2].size(), 64u);

    // The SSH runner's key reading accepts it without a passphrase.
    auto key = ParsePrivateKey(pair->PrivateKey, std::nullopt);
    ASSERT_TRUE(key) << c.format << ": " << key.error().message();
    EXPECT_EQ(PublicLineOf(*key), pair->PublicKey) << c.format;
  }
}

TEST(GenerateED25519KeyPair, Pkcs8FormIsWhatOpenSslReads) {
  auto pair = GenerateED25519KeyPair("pkcs8");
  ASSERT_TRUE(pair);
  BIO* bio = BIO_new_mem_buf(pair->PrivateKey.data(), static_cast<int>(pair->PrivateKey.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_id(key), EVP_PKEY_ED25519);
  std::string raw(32, '\0');
  std::size_t len = raw.size();
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &len), 1);
  EVP_PKEY_free(key);
  auto blob = Base64Decode(Lines(pair->PublicKey)[0].substr(12));
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->substr(blob->size() - 32), raw);
}

TEST(GenerateED25519KeyPair, OpenSshFormIsWhatSshKeygenReads) {
  if (system("command -v ssh-keygen >/dev/null 2>&1") != 0) {
    if (testutil::ServicesRequired()) FAIL() << "ssh-keygen is not installed";
    GTEST_SKIP() << "ssh-keygen is not installed";
  }
  auto pair = GenerateED25519KeyPair("openssh");
  ASSERT_TRUE(pair);
  testutil::TempDir dir;
  std::string path = dir.Join("id");
  {
    std::ofstream out(path);
    out << pair->PrivateKey;
  }
  chmod(path.c_str(), 0600);
  EXPECT_EQ(RunCapture("ssh-keygen -y -P '' -f " + path), pair->PublicKey);
}

TEST(GenerateED25519KeyPair, EveryCallMakesANewPair) {
  std::set<std::string> seen_private, seen_public;
  for (int i = 0; i < 5; ++i) {
    auto pair = GenerateED25519KeyPair(i % 2 ? "pem" : "openssh");
    ASSERT_TRUE(pair);
    EXPECT_TRUE(seen_private.insert(pair->PrivateKey).second);
    EXPECT_TRUE(seen_public.insert(pair->PublicKey).second);
  }
  auto pair = GenerateED25519KeyPair("");
  ASSERT_TRUE(pair);
  EXPECT_EQ(base::DumpJson(ToJson(*pair)),
            base::DumpJson(base::OrderedJson{{"privateKey", pair->PrivateKey}, {"publicKey", pair->PublicKey}}));
}

}  // namespace
}  // namespace orvalis::sshutil
