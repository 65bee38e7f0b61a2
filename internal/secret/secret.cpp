/*
 * Keeps one process-wide cipher key and uses it to seal and open stored values. InitMasterKey
 * finds or creates the key text and hands it to Setup, which hashes it into g_master_key and then
 * raises g_initialized; Encrypt and Decrypt check that flag before they touch the key. Below them,
 * Seal and Open work on raw bytes, while the "enc:" prefix and the Base64 are added and removed
 * one level up. The optional variants only decide whether a value needs converting at all. The key
 * file helpers and the filtered child environment serve start-up and the programs the server
 * launches.
 */
#include "internal/secret/secret.h"

#include "internal/base/base64.h"
#include "internal/base/file.h"
#include "internal/base/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "internal/log/log.h"

extern char** environ;

namespace orvalis::secret {

namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;

// Written once on the start-up thread before other threads run (see header);
// the flag publishes the key to later readers.
std::array<unsigned char, kKeySize> g_master_key{};
std::atomic<bool> g_initialized{false};

// Takes the oldest queued OpenSSL error as the cause and drops the rest, since the queue belongs
// to the thread and leftovers would be reported by a later, unrelated failure. With nothing
// queued, only `what` is returned.
base::Error OpenSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return base::Error(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return base::Errorf("{}: {}", what, buf);
}

// RAND_bytes reports success only as 1; on any other result `out` must not be used.
base::Status RandomBytes(unsigned char* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) return base::Fail(OpenSslError("crypto/rand: read random bytes"));
  return base::Ok();
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Builds nonce, ciphertext and tag in one buffer sized up front: GCM adds no padding, so 11 bytes
// of plain text give 12 + 11 + 16 = 39. The caller must have checked g_initialized, because the
// key is read here without a test.
base::Result<std::string> Seal(std::string_view plain) {
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  auto* buf = reinterpret_cast<unsigned char*>(out.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::Fail(OpenSslError("aes-256-gcm: new cipher context"));
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, g_master_key.data(), nullptr) != 1) {
    return base::Fail(OpenSslError("aes-256-gcm: init"));
  }
  // A nonce must not repeat under the same key in GCM, so each call draws a new one. The cipher
  // and key were set above; the second init adds only the nonce.
  if (auto random = RandomBytes(buf, kNonceSize); !random) return base::Fail(random.error());
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, buf) != 1) {
    return base::Fail(OpenSslError("aes-256-gcm: set nonce"));
  }
  int len = 0;
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx.get(), buf + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1) {
    return base::Fail(OpenSslError("aes-256-gcm: encrypt"));
  }
  int tail = 0;
  // The tag exists only after the final step, so the two calls cannot change places. It goes
  // straight behind the ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), buf + kNonceSize + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, buf + kNonceSize + plain.size()) != 1) {
    return base::Fail(OpenSslError("aes-256-gcm: seal"));
  }
  return out;
}

// `data` is nonce || ciphertext || tag; any failure to authenticate has the
// one cause text, so a caller cannot tell a wrong key from altered text.
base::Result<std::string> Open(std::string_view data) {
  const base::Error auth_failed("message authentication failed");
  // Without this check the subtraction for ct_size would wrap around for fewer than 28 bytes.
  // Exactly 28 is allowed and means an empty ciphertext.
  if (data.size() < kNonceSize + kTagSize) return base::Fail(auth_failed);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t ct_size = data.size() - kNonceSize - kTagSize;
  std::string plain(ct_size, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::Fail(OpenSslError("aes-256-gcm: new cipher context"));
  std::array<unsigned char, kTagSize> tag;
  std::memcpy(tag.data(), bytes + kNonceSize + ct_size, kTagSize);
  int len = 0;
  int tail = 0;
  // The nonce is read from the first 12 bytes. The expected tag has to be set before the final
  // call, because that call does the comparison; until it succeeds the bytes in `plain` are
  // unverified and must not leave this function.
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, g_master_key.data(), bytes) == 1 &&
            (ct_size == 0 || EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                                               bytes + kNonceSize, static_cast<int>(ct_size)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) == 1;
  // A failed authentication is an ordinary result here, so whatever it queued is cleared before
  // OpenSslError can pick it up for something else.
  ERR_clear_error();
  if (!ok) return base::Fail(auth_failed);
  return plain;
}

bool HasPrefix(std::string_view text) { return text.starts_with(kPrefix); }

std::string HexLower(const unsigned char* bytes, std::size_t n) {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), n));
}

}  // namespace

// Reads until end of file and returns the bytes unchanged, line breaks included. An existing empty
// file gives an empty string, not nullopt; InitMasterKey treats the two alike.
base::Result<std::optional<std::string>> ReadKeyFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOENT also covers a missing parent directory, so that case reads as "no key yet" and shows
    // up only when the new key is saved.
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Fail(base::SysError("open", path, errno));
  }
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may change errno, so the read error is kept first.
      int err = errno;
      close(fd);
      return base::Fail(base::SysError("read", path, err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return std::optional<std::string>(std::move(content));
}

base::Status WriteKeyFile(const std::string& path, std::string_view content) {
  return base::WriteFileAtomically(path, content, 0600);
}

// The text is twice as long as `bytes`: 16 gives 32 characters. The raw bytes are overwritten
// before returning.
base::Result<std::string> RandomHex(std::size_t bytes) {
  std::vector<unsigned char> random(bytes);
  if (auto drawn = RandomBytes(random.data(), random.size()); !drawn) return base::Fail(drawn.error());
  std::string out = HexLower(random.data(), random.size());
  std::fill(random.begin(), random.end(), 0);
  return out;
}

void Setup(std::string_view master_key_text) {
  std::array<unsigned char, kKeySize> digest{};
  unsigned int len = 0;
  // SHA-256 through the default provider cannot fail short of a broken
  // library; a key of zeros would be worse than stopping.
  if (EVP_Digest(master_key_text.data(), master_key_text.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != kKeySize) {
    log::Error("SHA-256 of the master key failed");
    std::abort();
  }
  g_master_key = digest;
  // The release store pairs with the acquire loads in Encrypt and Decrypt: a thread that sees true
  // also sees the whole key, so the key must be written first.
  g_initialized.store(true, std::memory_order_release);
}

// The key bytes are cleared without a lock, so no conversion may be running in another thread.
void Reset() {
  g_initialized.store(false, std::memory_order_release);
  g_master_key.fill(0);
}

base::Status InitMasterKey(const std::string& data_dir) {
  if (const char* env = std::getenv(kMasterKeyEnv); env != nullptr && *env != '\0') {
    Setup(env);
    log::Debug("Master key initialized from environment variable");
    return base::Ok();
  }

  std::string path = data_dir + "/" + kMasterKeyFile;
  auto existing = ReadKeyFile(path);
  // Never replace a key we could not read: every stored secret depends on it.
  if (!existing) return base::Fail(base::Wrap(existing.error(), "read master key"));
  // An empty key file counts as no key and is overwritten by a generated one.
  if (existing->has_value() && !(*existing)->empty()) {
    Setup(**existing);
    log::Debug("Master key initialized from file", {{"path", path}});
    return base::Ok();
  }

  std::array<unsigned char, kKeySize> random{};
  if (auto drawn = RandomBytes(random.data(), random.size()); !drawn) {
    log::Error("Failed to generate random master key", {{"error", drawn.error()}});
    return base::Fail(base::Wrap(drawn.error(), "failed to generate master key"));
  }
  // The hex text is the master key, not the 32 raw bytes: Setup hashes the same 64 characters that
  // a later start reads back from the file.
  std::string key = HexLower(random.data(), random.size());
  random.fill(0);
  // A key we cannot keep would leave everything encrypted in this run
  // unreadable after the next start, so start-up stops instead.
  if (auto saved = WriteKeyFile(path, key); !saved) {
    log::Error("Failed to save master key to file", {{"path", path}, {"error", saved.error()}});
    return base::Fail(base::Wrap(saved.error(), "save master key"));
  }
  log::Info("Generated new master key and saved to file", {{"path", path}});
  Setup(key);
  return base::Ok();
}

base::Result<std::string> Encrypt(std::string_view plain_text) {
  // The flag is tested before the empty case, so even empty text is refused while no key is set.
  if (!g_initialized.load(std::memory_order_acquire)) return base::Fail("secret package not initialized");
  if (plain_text.empty()) return std::string();
  auto sealed = Seal(plain_text);
  if (!sealed) return base::Fail(sealed.error());
  return std::string(kPrefix) + base::Base64Encode(*sealed);
}

base::Result<std::string> Decrypt(std::string_view text) {
  // Comes before the flag test so that plain values can be read without a key. The prefix match is
  // exact: "ENC:abc" is plain text.
  if (!HasPrefix(text)) return std::string(text);
  if (!g_initialized.load(std::memory_order_acquire)) return base::Fail("secret package not initialized");
  auto data = base::Base64Decode(text.substr(kPrefix.size()));
  if (!data) return base::Fail(data.error());
  // Fewer than 12 bytes cannot hold a nonce and get their own message; 12 to 27 bytes go on to
  // Open and fail there as an authentication error.
  if (data->size() < kNonceSize) return base::Fail("ciphertext too short");
  auto plain = Open(*data);
  if (!plain) return base::Fail(base::Wrap(plain.error(), "decryption failed"));
  return plain;
}

base::Result<std::optional<std::string>> EncryptPtr(const std::optional<std::string>& value) {
  // Only the prefix is looked at, so "enc:xyz" passes through unopened. These values also come
  // back when no key is set, unlike with Encrypt.
  if (!value || value->empty() || HasPrefix(*value)) return value;
  auto encrypted = Encrypt(*value);
  if (!encrypted) return base::Fail(encrypted.error());
  return std::optional<std::string>(std::move(*encrypted));
}

base::Result<std::optional<std::string>> DecryptPtr(const std::optional<std::string>& value) {
  if (!value || value->empty() || !HasPrefix(*value)) return value;
  auto plain = Decrypt(*value);
  if (!plain) return base::Fail(plain.error());
  return std::optional<std::string>(std::move(*plain));
}

std::vector<std::string> ChildEnvironment() {
  // The service manager's socket is the server's alone: a step that wrote to
  // it could report the server ready or stopping.
  const std::string hidden[] = {std::string(kMasterKeyEnv) + "=", "NOTIFY_SOCKET="};
  std::vector<std::string> env;
  // Walks the live environment, so no other thread may call setenv or unsetenv meanwhile.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (std::none_of(std::begin(hidden), std::end(hidden), [&](const std::string& h) { return entry.starts_with(h); })) {
      env.emplace_back(entry);
    }
  }
  return env;
}

}  // namespace orvalis::secret
