/*
 * Exercises the secret store against fixed vectors, odd inputs, each source of the master key, and
 * use from many threads. The cipher key and the environment belong to the whole process, so the
 * fixture resets both around every test, and tests that need a key call Setup or InitMasterKey
 * themselves. Which key is in effect is checked indirectly, by opening a vector that was sealed
 * under a known one. Start-up tests run in temporary directories and also compare the captured
 * log, both for the expected message and for key text that must not appear there.
 */
#include "internal/secret/secret.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/log/log_capture.h"
#include "internal/testutil/testutil.h"

namespace orvalis::secret {
namespace {

namespace fs = std::filesystem;

// Known-answer vectors, made outside this code with Python's `cryptography`
// package (AESGCM) and hashlib, for example:
//   k = hashlib.sha256(b"0123456789abcdef" * 4).digest()
//   n = bytes(range(12))
//   "enc:" + base64.b64encode(n + AESGCM(k).encrypt(n, b"s3cret-pass", None))
constexpr const char* kHexKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// 12 + 11 + 16 = 39 bytes, which Base64 turns into 52 characters without padding. The first 16
// characters are the nonce, and the "+" right after them is used by the URL-safe case below.
constexpr const char* kHexKeyVector = "enc:AAECAwQFBgcICQoL+0jN3YgHMeQqbKrwPLchcliytbKc1W5XKsGv";
constexpr const char* kHexKeyPlain = "s3cret-pass";
// Key text "correct horse\n" (the line break is part of the key), nonce
// twelve 0xff bytes, plain text "pässwörd/+?" in UTF-8 (13 bytes).
constexpr const char* kNewlineKey = "correct horse\n";
// 12 + 13 + 16 = 41 bytes give 56 characters ending in one "=", which the unpadded case removes.
// The 0xff nonce bytes show up as sixteen slashes.
constexpr const char* kNewlineKeyVector = "enc:////////////////Galt9QUWsgQZTXrEK5mKm/gbX4AQ6oB9dcVK+Ok=";
// A hex escape runs on for as long as hex digits follow; here "s" and "r" end the escapes, so the
// literal needs no splitting.
constexpr const char* kNewlineKeyPlain = "p\xC3\xA4ssw\xC3\xB6rd/+?";

// A file that cannot be opened reads as an empty string, so callers check existence or size
// separately where that matters.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is closed at the end of the statement, so the content is on file before the
// code under test reads it.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Every test starts uninitialised and without the environment variable.
class SecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied before unsetenv, since the pointer from getenv may not outlive the change.
    if (const char* v = std::getenv(kMasterKeyEnv)) saved_env_ = v;
    unsetenv(kMasterKeyEnv);
    Reset();
  }
  // Runs after a failed ASSERT too, so a test that stops early leaves neither its key nor its
  // variable to the next one.
  void TearDown() override {
    Reset();
    if (saved_env_) {
      setenv(kMasterKeyEnv, saved_env_->c_str(), 1);
    } else {
      unsetenv(kMasterKeyEnv);
    }
  }
  std::optional<std::string> saved_env_;
};

TEST_F(SecretTest, DecryptsKnownAnswerVectors) {
  secret::Setup(kHexKey);
  auto plain = Decrypt(kHexKeyVector);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, kHexKeyPlain);
  // A well-formed vector sealed under another key must fail, not return garbage.
  EXPECT_FALSE(Decrypt(kNewlineKeyVector));

  secret::Setup(kNewlineKey);
  plain = Decrypt(kNewlineKeyVector);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, kNewlineKeyPlain);

  // The same text without its line break is another key.
  secret::Setup("correct horse");
  auto wrong = Decrypt(kNewlineKeyVector);
  ASSERT_FALSE(wrong);
  // Checks both the joined text and the cause behind it: Decrypt adds its own prefix and keeps
  // Open's error as the cause.
  EXPECT_EQ(wrong.error().message(), "decryption failed: message authentication failed");
  ASSERT_NE(wrong.error().cause(), nullptr);
  EXPECT_EQ(wrong.error().cause()->message(), "message authentication failed");
}

TEST_F(SecretTest, DecryptOfOddTexts) {
  secret::Setup(kHexKey);
  std::string url_safe = kHexKeyVector;
  // Index 20 is 4 for "enc:" plus 16 for the nonce characters. The standard alphabet has no "-",
  // so decoding stops at input byte 16, counted after the prefix.
  url_safe[4 + 16] = '-';  // the '+' of the vector
  std::string unpadded = std::string(kNewlineKeyVector);
  unpadded.pop_back();
  std::string altered = kHexKeyVector;
  // Index 30 is Base64 character 26, which carries bits of bytes 19 and 20. Those lie in the
  // ciphertext (bytes 12 to 22), so the text still decodes and only the tag check can notice.
  altered[30] = altered[30] == 'A' ? 'B' : 'A';
  struct Case {
    std::string text;
    std::string want;  // the plain text, or the error text
    bool ok;
  } cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"ENC:abc", "ENC:abc", true},
      {"Enc:AAECAwQFBgcICQoL", "Enc:AAECAwQFBgcICQoL", true},
      {"enc:", "ciphertext too short", false},
      {"enc:AAECAwQFBgcICQo=", "ciphertext too short", false},           // 11 bytes
      {"enc:AAECAwQFBgcICQoL", "decryption failed: message authentication failed", false},  // 12 bytes, no tag
      {"enc:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGw==",
       "decryption failed: message authentication failed", false},  // nonce and a tag-sized tail
      {altered, "decryption failed: message authentication failed", false},
      {url_safe, "illegal base64 data at input byte 16", false},
      {"enc:AAECAwQFBgcICQoL_w==", "illegal base64 data at input byte 16", false},
      {unpadded, "illegal base64 data at input byte 52", false},
      {"enc:AAEC AwQF", "illegal base64 data at input byte 4", false},
      {"enc:QQ==QUFB", "illegal base64 data at input byte 4", false},
      {"enc:QQ=A", "illegal base64 data at input byte 3", false},
      {std::string(kHexKeyVector) + "\n", "illegal base64 data at input byte 52", false},
  };
  // The error cases pin down which layer refuses the text: Base64 first, then the 12-byte minimum,
  // then authentication. The byte positions in the Base64 messages count from after "enc:".
  for (const auto& c : cases) {
    auto got = Decrypt(c.text);
    if (c.ok) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.want) << c.text;
    }
  }
}

TEST_F(SecretTest, EncryptRoundTripsWithFreshNonces) {
  secret::Setup(kHexKey);
  std::string binary;
  // 7 shares no factor with 256, so 1000 steps produce every byte value, zero included.
  for (int i = 0; i < 1000; ++i) binary += static_cast<char>(i * 7);
  // The embedded zero bytes show that lengths are used rather than terminators. "enc:xyz" shows
  // that Encrypt seals text that already has the prefix, which EncryptPtr would hand back.
  for (const std::string& plain : {std::string("a"), std::string(kHexKeyPlain), std::string("\0x\0", 3), binary,
                                  std::string("enc:xyz")}) {
    auto a = Encrypt(plain);
    auto b = Encrypt(plain);
    ASSERT_TRUE(a && b);
    // Equal plain text must give different output, since the nonce is part of it and changes with
    // each call.
    EXPECT_NE(*a, *b) << "same nonce twice";
    EXPECT_TRUE(a->starts_with("enc:"));
    // Prefix plus Base64 of nonce, text and tag, rounded up to groups of three. For "a": 28 + 1 +
    // 2 = 31, divided by 3 is 10, so 4 + 40 = 44 characters.
    EXPECT_EQ(a->size(), 4 + 4 * ((28 + plain.size() + 2) / 3)) << plain.size();
    EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=", 4),
              std::string::npos);
    for (const auto& enc : {*a, *b}) {
      auto back = Decrypt(enc);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, plain);
    }
  }
  auto empty = Encrypt("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST_F(SecretTest, UninitialisedStoreRefusesEncryptionButPassesPlainText) {
  // The empty string is included because Encrypt tests for a key before it tests for empty text.
  for (const char* plain : {"", "pw"}) {
    auto e = Encrypt(plain);
    ASSERT_FALSE(e) << plain;
    EXPECT_EQ(e.error().message(), "secret package not initialized");
  }
  auto d = Decrypt(kHexKeyVector);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "secret package not initialized");
  EXPECT_EQ(Decrypt("plain").value(), "plain");
  EXPECT_EQ(Decrypt("").value(), "");
  EXPECT_EQ(DecryptPtr(std::string("plain")).value(), "plain");
  // Needs no key because the prefix alone makes EncryptPtr return the value.
  EXPECT_EQ(EncryptPtr(std::string("enc:xyz")).value(), "enc:xyz");
  EXPECT_FALSE(EncryptPtr(std::string("pw")));
  EXPECT_FALSE(DecryptPtr(std::string(kHexKeyVector)));
}

TEST_F(SecretTest, OptionalValues) {
  secret::Setup(kHexKey);
  using Opt = std::optional<std::string>;
  // Values that come back exactly as given.
  for (const Opt& v : {Opt(), Opt(""), Opt("enc:xyz"), Opt(kHexKeyVector)}) {
    auto got = EncryptPtr(v);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, v);
  }
  for (const Opt& v : {Opt(), Opt(""), Opt("plain"), Opt("ENC:abc")}) {
    auto got = DecryptPtr(v);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, v);
  }
  auto enc = EncryptPtr(Opt("pw"));
  ASSERT_TRUE(enc && enc->has_value());
  EXPECT_TRUE((*enc)->starts_with("enc:"));
  auto back = DecryptPtr(*enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Opt("pw"));
  EXPECT_EQ(DecryptPtr(Opt(kHexKeyVector)).value(), Opt(kHexKeyPlain));
  // The prefix alone is enough to send a value to Decrypt, whose error must come through
  // DecryptPtr unchanged.
  auto bad = DecryptPtr(Opt("enc:"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "ciphertext too short");
}

// Each row sets up the variable and the file, starts the store and then opens a vector that fits
// only the expected key. In the first row the two sources hold different keys, so success proves
// which one won.
TEST_F(SecretTest, MasterKeySources) {
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::optional<std::string> file;  // content of .master_key before start
    const char* vector;               // a vector that must open afterwards
    const char* log_msg;
  } cases[] = {
      {"environment wins over the file", kHexKey, kNewlineKey, kHexKeyVector,
       "Master key initialized from environment variable"},
      {"environment without a file", kHexKey, std::nullopt, kHexKeyVector,
       "Master key initialized from environment variable"},
      {"empty environment counts as unset", "", kHexKey, kHexKeyVector, "Master key initialized from file"},
      {"file content as read, line break included", std::nullopt, kNewlineKey, kNewlineKeyVector,
       "Master key initialized from file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    std::string path = dir.Join(".master_key");
    if (c.file) WriteFile(path, *c.file);
    // An empty string is really set here, which differs from leaving the variable out;
    // InitMasterKey must treat both as unset.
    if (c.env) setenv(kMasterKeyEnv, c.env->c_str(), 1);
    log::CaptureLog capture;
    auto st = InitMasterKey(dir.path());
    // Cleared before the assertions so that the next row starts without it, whatever this one did.
    unsetenv(kMasterKeyEnv);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(Decrypt(c.vector)) << "key not in effect";
    EXPECT_EQ(capture.messages(), std::vector<std::string>{c.log_msg});
    // The key file is neither created nor changed.
    EXPECT_EQ(fs::exists(path), c.file.has_value());
    if (c.file) {
      EXPECT_EQ(ReadFile(path), *c.file);
    }
    for (const auto& line : capture.lines()) {
      // Looks for a part of each key, so a shortened key in the log would be caught as well.
      EXPECT_EQ(line.find("0123456789abcdef"), std::string::npos) << line;
      EXPECT_EQ(line.find("correct horse"), std::string::npos) << line;
    }
    Reset();
  }
}

// Runs once without a key file and once with an empty one; both must lead to a new key being
// generated and saved.
TEST_F(SecretTest, GeneratesAndKeepsANewKey) {
  for (bool empty_file : {false, true}) {
    SCOPED_TRACE(empty_file ? "empty key file" : "no key file");
    testutil::TempDir dir;
    std::string path = dir.Join(".master_key");
    if (empty_file) WriteFile(path, "");
    log::CaptureLog capture;
    ASSERT_TRUE(InitMasterKey(dir.path()));
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"Generated new master key and saved to file"});

    std::string key = ReadFile(path);
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask keeps the permission and special bits and drops the file type that st_mode also
    // holds.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(capture.Contains(key));
    // Only the key file is left behind, no temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // The key is the file's text: a later start opens what this one sealed.
    auto sealed = Encrypt("pw");
    ASSERT_TRUE(sealed);
    // Forgetting the key stands in for a restart: the second InitMasterKey has only the file to go
    // by.
    Reset();
    ASSERT_TRUE(InitMasterKey(dir.path()));
    EXPECT_EQ(ReadFile(path), key);
    EXPECT_EQ(Decrypt(*sealed).value(), "pw");
    // Setting the file's text directly must give the same cipher key, so nothing is trimmed or
    // decoded on the way through InitMasterKey.
    secret::Setup(key);
    EXPECT_EQ(Decrypt(*sealed).value(), "pw");
    Reset();
  }
}

TEST_F(SecretTest, KeyThatCannotBeReadOrSavedStopsStartUp) {
  testutil::TempDir dir;
  // A key file that exists but cannot be read is never replaced.
  std::string key_path = dir.Join(".master_key");
  // A directory can be opened for reading but not read, so the failure comes from read(). Unlike
  // removed permissions, this works for root too.
  fs::create_directory(key_path);
  log::CaptureLog capture;
  auto st = InitMasterKey(dir.path());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "read master key: read " + key_path + ": is a directory");
  EXPECT_TRUE(fs::is_directory(key_path));
  EXPECT_FALSE(Encrypt("pw"));

  // A new key that cannot be saved is not used either.
  std::string missing = dir.Join("no-such-dir");
  // The missing directory first reads as "no key file", so a key is generated and the error comes
  // only from saving it.
  st = InitMasterKey(missing);
  ASSERT_FALSE(st);
  // The middle of the temporary file's name is not fixed here, so only the start and the end of
  // the message are compared.
  EXPECT_TRUE(st.error().message().starts_with("save master key: create " + missing + "/.master_key."))
      << st.error().message();
  EXPECT_TRUE(st.error().message().ends_with(": no such file or directory")) << st.error().message();
  EXPECT_FALSE(Encrypt("pw"));
  EXPECT_FALSE(fs::exists(missing));
  // The capture spans both starts, so this also shows that the unreadable key file logged nothing
  // and that no success message followed the failed save.
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Failed to save master key to file"});
  EXPECT_TRUE(capture.Contains("path=" + missing + "/.master_key")) << capture.lines()[0];
}

TEST_F(SecretTest, ChildEnvironmentLeavesOutTheMasterKeyAndTheServiceSocket) {
  setenv(kMasterKeyEnv, "hunter2", 1);
  // Shares its beginning with the hidden variable and must survive, which holds only if the filter
  // matches the name up to "=".
  setenv("ORVALIS_MASTER_KEY_HINT", "kept", 1);
  setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
  auto env = ChildEnvironment();
  std::string joined;
  for (const auto& e : env) joined += e + "\n";
  EXPECT_EQ(joined.find("hunter2"), std::string::npos);
  EXPECT_EQ(joined.find("NOTIFY_SOCKET"), std::string::npos);
  // The filter works on a copy; the process's own variable has to remain. It is removed next
  // because the fixture restores only the master key variable.
  EXPECT_STREQ(std::getenv("NOTIFY_SOCKET"), "/run/systemd/notify");
  unsetenv("NOTIFY_SOCKET");
  EXPECT_NE(joined.find("ORVALIS_MASTER_KEY_HINT=kept\n"), std::string::npos);
  EXPECT_NE(joined.find("PATH="), std::string::npos);
  // The process keeps it, so a restart of the server finds the same key.
  EXPECT_STREQ(std::getenv(kMasterKeyEnv), "hunter2");
  unsetenv("ORVALIS_MASTER_KEY_HINT");
}

// Eight threads make 200 round trips each and also open the fixed vector every time, all under the
// one shared key. A wrong result is only counted, and the total is checked at the end.
TEST_F(SecretTest, ConversionsFromManyThreads) {
  secret::Setup(kHexKey);
  std::atomic<int> failures{0};
  {
    // The jthreads join when this vector goes out of scope, so `failures` is read after all of
    // them have finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      // `t` is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          std::string plain = "secret-" + std::to_string(t) + "-" + std::to_string(i);
          auto enc = Encrypt(plain);
          if (!enc || Decrypt(*enc).value_or("") != plain || Decrypt(kHexKeyVector).value_or("") != kHexKeyPlain) {
            ++failures;
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace orvalis::secret
