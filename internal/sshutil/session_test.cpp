#include "internal/sshutil/session.h"

#include <fstream>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace orvalis::sshutil {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The test server's host key lines ("type base64"), ed25519 first.
std::vector<std::string> HostKeyLines(const std::string& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVALIS_REQUIRE_SERVICE(host, "ORVALIS_TEST_SSH_HOST");
    ORVALIS_REQUIRE_SERVICE(port, "ORVALIS_TEST_SSH_PORT");
    ORVALIS_REQUIRE_SERVICE(user, "ORVALIS_TEST_SSH_USER");
    ORVALIS_REQUIRE_SERVICE(password, "ORVALIS_TEST_SSH_PASSWORD");
    ORVALIS_REQUIRE_SERVICE(keys, "ORVALIS_TEST_SSH_HOST_KEYS_FILE");
    options_ = {host, std::stoi(port), user};
    password_ = password;
    host_keys_ = HostKeyLines(keys);
    ASSERT_EQ(host_keys_.size(), 2u);
  }
  std::string Name() const { return KnownHostsName(options_.host, options_.port); }

  testutil::TempDir dir_;
  DialOptions options_;
  std::string password_;
  std::vector<std::string> host_keys_;
};

TEST_F(SessionTest, FirstContactRecordsTheServersKey) {
  KnownHosts hosts(dir_.Join("known_hosts"));
  auto s = Session::Dial(options_, &hosts);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->AuthPassword(password_));
  EXPECT_EQ(ReadFile(hosts.path()), Name() + " " + host_keys_[0] + "\n");
  auto again = Session::Dial(options_, &hosts);
  ASSERT_TRUE(again) << again.error().message();
  auto wrong = again->AuthPassword(password_ + "x");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message().starts_with("ssh: password authentication failed: ")) << wrong.error().message();
}

// With only its ECDSA key recorded, the server is asked for that key first
// and passes, instead of answering with the ed25519 key we cannot compare.
TEST_F(SessionTest, AsksForTheKeyTypeAlreadyRecorded) {
  KnownHosts hosts(dir_.Join("known_hosts"));
  std::ofstream(hosts.path()) << Name() << " " << host_keys_[1] << "\n";
  auto s = Session::Dial(options_, &hosts);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->AuthPassword(password_));
}

TEST_F(SessionTest, RefusesAChangedHostKeyBeforeLoggingIn) {
  KnownHosts hosts(dir_.Join("known_hosts"));
  std::string other = "AAAAC3NzaC1lZDI1NTE5AAAAIBvcRqCm+S1LQ5rPIJjxgGBz7ZHnRYpNqMaVQrP0Jd9z";
  std::ofstream(hosts.path()) << Name() << " ssh-ed25519 " << other << "\n";
  auto s = Session::Dial(options_, &hosts);
  ASSERT_FALSE(s);
  std::string want = "ssh: dial " + options_.host + ":" + std::to_string(options_.port) +
                     ": host key verification failed: the host key of " + Name() + " has changed";
  EXPECT_TRUE(s.error().message().starts_with(want)) << s.error().message();
}

TEST(ParsePrivateKey, ReadsEncryptedKeysOnlyWithTheirPassphrase) {
  ORVALIS_REQUIRE_SERVICE(plain_file, "ORVALIS_TEST_SSH_KEY_FILE");
  ORVALIS_REQUIRE_SERVICE(enc_file, "ORVALIS_TEST_SSH_ENC_KEY_FILE");
  ORVALIS_REQUIRE_SERVICE(passphrase, "ORVALIS_TEST_SSH_KEY_PASSPHRASE");
  std::string plain = ReadFile(plain_file), enc = ReadFile(enc_file);
  struct Case {
    std::string pem;
    std::optional<std::string> pass;
    bool ok;
  };
  const Case cases[] = {
      {plain, std::nullopt, true}, {plain, "", true},          {enc, passphrase, true},
      {enc, std::nullopt, false},  {enc, passphrase + "x", false}, {"", std::nullopt, false},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\ngarbage\n-----END OPENSSH PRIVATE KEY-----\n", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParsePrivateKey(c.pem, c.pass).has_value(), c.ok) << c.pem.substr(0, 40) << " " << c.pass.value_or("-");
  }
}

}  // namespace
}  // namespace orvalis::sshutil
