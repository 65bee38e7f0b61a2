#pragma once
// New Ed25519 key pairs for the public-key login of shell connections: the
// private key as PEM text (PKCS#8 or the OpenSSH private-key form, both of
// which the SSH runner reads) and the public key as one authorized_keys
// line. Nothing is stored. No state; callable from any thread at once.

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace orvalis::sshutil {

struct KeyPair {
  std::string PrivateKey;  // PEM text ending with a newline
  std::string PublicKey;   // "ssh-ed25519 <base64>\n", no comment
};

// {"privateKey": ..., "publicKey": ...}
base::OrderedJson ToJson(const KeyPair& pair);

// `format` "pkcs8" or "pem" (any case) gives "-----BEGIN PRIVATE KEY-----";
// every other word, the empty one included, the unencrypted OpenSSH form.
base::Result<KeyPair> GenerateED25519KeyPair(std::string_view format);

}  // namespace orvalis::sshutil
