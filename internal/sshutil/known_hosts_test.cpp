#include "internal/sshutil/known_hosts.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "internal/sshutil/wire.h"
#include "internal/testutil/testutil.h"

namespace orvalis::sshutil {
namespace {

HostKey Key(char fill, std::string type = "ssh-ed25519") {
  std::string blob;
  PutString(blob, type);
  PutString(blob, std::string(32, fill));
  return {type, blob};
}

std::string Line(const std::string& hosts, const HostKey& key) {
  return hosts + " " + key.type + " " + Base64Encode(key.blob) + "\n";
}

std::string HashedName(const std::string& name, const std::string& salt) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()),
       reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac, &len);
  return "|1|" + Base64Encode(salt) + "|" + Base64Encode(std::string(reinterpret_cast<char*>(mac), len));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(KnownHosts, RecordsAFirstContactAndAcceptsItAgain) {
  testutil::TempDir dir;
  KnownHosts hosts(KnownHostsPath(dir.path()));
  ASSERT_TRUE(hosts.Verify("Build.Example", 2222, Key('a')));
  ASSERT_TRUE(hosts.Verify("build.example", 22, Key('b')));
  EXPECT_EQ(ReadFile(hosts.path()), Line("[build.example]:2222", Key('a')) + Line("build.example", Key('b')));
  struct stat st {};
  ASSERT_EQ(stat(hosts.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_TRUE(hosts.Verify("build.example", 2222, Key('a')));
  EXPECT_TRUE(hosts.Verify("build.example", 22, Key('b')));
  EXPECT_EQ(ReadFile(hosts.path()).size(), (Line("[build.example]:2222", Key('a')) + Line("build.example", Key('b'))).size());
}

TEST(KnownHosts, RefusesAChangedOrRevokedKey) {
  testutil::TempDir dir;
  std::string path = dir.Join("known_hosts");
  struct Case {
    const char* name;
    std::string file;
    std::string host;
    int port;
    HostKey offered;
    bool ok;
    std::string error_part;
  };
  const Case cases[] = {
      {"changed key", Line("[10.0.0.5]:2200", Key('a')), "10.0.0.5", 2200, Key('z'), false,
       "host key verification failed: the host key of [10.0.0.5]:2200 has changed (the server offered ssh-ed25519 SHA256:"},
      {"a key of another type counts as changed", Line("[10.0.0.5]:2200", Key('a')), "10.0.0.5", 2200,
       Key('a', "ecdsa-sha2-nistp256"), false, "has changed"},
      {"another port is another host", Line("[10.0.0.5]:2200", Key('a')), "10.0.0.5", 2201, Key('z'), true, ""},
      {"one of several recorded keys", Line("h1", Key('a')) + Line("h1", Key('b')), "h1", 22, Key('b'), true, ""},
      {"comma list and comments", "# mine\n\n" + Line("alias,h2,h3", Key('c')), "h2", 22, Key('d'), false, "has changed"},
      {"wildcard pattern", Line("*.lan", Key('c')), "db.lan", 22, Key('d'), false, "has changed"},
      {"negated pattern does not match", Line("*.lan,!db.lan", Key('c')), "db.lan", 22, Key('d'), true, ""},
      {"hashed host name", HashedName("[h4]:2022", "0123456789abcdefghij") + " " + Line("", Key('e')).substr(1),
       "h4", 2022, Key('f'), false, "has changed"},
      {"hashed host name, same key", HashedName("h4", "salt-salt-salt-salt!") + " " + Line("", Key('e')).substr(1),
       "h4", 22, Key('e'), true, ""},
      {"revoked key", "@revoked * " + Line("", Key('r')).substr(1), "h5", 22, Key('r'), false, "is marked revoked"},
      {"malformed lines are skipped", "h6 ssh-ed25519 !!notbase64!!\nh6\n", "h6", 22, Key('g'), true, ""},
  };
  for (const auto& c : cases) {
    WriteFile(path, c.file);
    auto st = KnownHosts(path).Verify(c.host, c.port, c.offered);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_NE(st.error().message().find(c.error_part), std::string::npos) << c.name << ": " << st.error().message();
      EXPECT_EQ(ReadFile(path), c.file) << c.name << ": a refused key is never recorded";
    }
  }
}

TEST(KnownHosts, ConcurrentFirstContactsRecordOneKey) {
  testutil::TempDir dir;
  KnownHosts hosts(dir.Join("known_hosts"));
  std::atomic<int> accepted{0};
  {
    std::vector<std::jthread> threads;
    for (char fill = 'a'; fill < 'a' + 8; ++fill) {
      threads.emplace_back([&, fill] {
        if (hosts.Verify("racy", 22, Key(fill))) ++accepted;
      });
    }
  }
  EXPECT_EQ(accepted.load(), 1);
  std::string text = ReadFile(hosts.path());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST(KnownHosts, KnownTypesInFileOrder) {
  testutil::TempDir dir;
  std::string path = dir.Join("known_hosts");
  WriteFile(path, Line("[h]:23", Key('a', "ecdsa-sha2-nistp256")) + Line("other", Key('b')) +
                      Line("[h]:23", Key('c', "ssh-rsa")) + Line("[h]:23", Key('d', "ecdsa-sha2-nistp256")));
  EXPECT_EQ(KnownHosts(path).KnownTypes("h", 23), (std::vector<std::string>{"ecdsa-sha2-nistp256", "ssh-rsa"}));
  EXPECT_TRUE(KnownHosts(dir.Join("missing")).KnownTypes("h", 23).empty());
}

TEST(VerifyHostKey, UsesTheProcessWideFileAndRefusesWithoutOne) {
  SetKnownHostsFile("");
  auto st = VerifyHostKey("h", 22, Key('a'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "host key verification failed: no known_hosts file is configured");

  testutil::TempDir dir;
  SetKnownHostsFile(KnownHostsPath(dir.path()));
  EXPECT_EQ(KnownHostsFile(), dir.path() + "/known_hosts");
  EXPECT_TRUE(VerifyHostKey("h", 22, Key('a')));
  EXPECT_FALSE(VerifyHostKey("h", 22, Key('b')));
  SetKnownHostsFile("");
}

TEST(Fingerprint, IsTheUnpaddedSha256AsSshShowsIt) {
  // ssh-keygen -lf of an all-zero ed25519 key.
  EXPECT_EQ(Fingerprint(Key('\0')), "SHA256:kmYcvdi2GkPeWxB6XLjrZB8JHsy2Hm8luHMFp9GMvqk");
}

}  // namespace
}  // namespace orvalis::sshutil
