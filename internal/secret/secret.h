#pragma once
// The secret store: the master key and the conversions between plain text
// and encrypted secret text ("enc:" + standard Base64 of nonce[12] ||
// ciphertext || tag[16], AES-256-GCM under SHA-256 of the master key text).
// A stored value without the "enc:" prefix is plain text and reads back
// unchanged.
//
// InitMasterKey (or Setup) runs once on the start-up thread before any other
// thread starts; afterwards any thread may call the four conversions at the
// same time. A process that never initialises the store can still read plain
// values, but every encryption and every decryption of "enc:" text fails.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace orvalis::secret {

inline constexpr std::string_view kPrefix = "enc:";
inline constexpr const char* kMasterKeyEnv = "ORVALIS_MASTER_KEY";
inline constexpr const char* kMasterKeyFile = ".master_key";

// Loads the master key from ORVALIS_MASTER_KEY (when not empty) or from
// `data_dir`/.master_key (when not empty), or generates one and saves it
// there (64 lower-case hex characters, mode 0600, through a flushed temporary
// file). Returns only with the key set: an existing key file that cannot be
// read, or a new key that cannot be saved, is an error that must stop
// start-up, so no secret is ever encrypted under a key that is then lost.
// Creates no directory.
base::Status InitMasterKey(const std::string& data_dir);

// Sets the cipher key to SHA-256 of `master_key_text` exactly as given.
void Setup(std::string_view master_key_text);

// Forgets the cipher key (back to uninitialised).
void Reset();

base::Result<std::string> Encrypt(std::string_view plain_text);
base::Result<std::string> Decrypt(std::string_view text);

// For nullable columns: absent, empty and already-encrypted values come back
// as they are.
base::Result<std::optional<std::string>> EncryptPtr(const std::optional<std::string>& value);
// Absent, empty and plain values come back as they are.
base::Result<std::optional<std::string>> DecryptPtr(const std::optional<std::string>& value);

// Private key files of the data directory (the master key, the session
// signing key). ReadKeyFile gives nullopt when the file does not exist and
// an error when it exists but cannot be read. WriteKeyFile writes a fresh
// 0600 temporary file beside `path`, flushes it and renames it over `path`,
// so a crash leaves either no key or the whole key.
base::Result<std::optional<std::string>> ReadKeyFile(const std::string& path);
base::Status WriteKeyFile(const std::string& path, std::string_view content);
// `bytes` random bytes from the system's secure source, as lower-case hex.
base::Result<std::string> RandomHex(std::size_t bytes);

// The environment ("NAME=value" entries) for programs the server starts:
// this process's environment without ORVALIS_MASTER_KEY and NOTIFY_SOCKET. The process's own
// environment keeps the variable so that the server restarting itself finds
// the same key again; every other child gets this list.
std::vector<std::string> ChildEnvironment();

}  // namespace orvalis::secret
