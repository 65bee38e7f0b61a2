#pragma once
// Ed25519 private keys between their two PEM forms: the OpenSSH container
// ("openssh-key-v1", unencrypted) written from raw key bytes, and the raw
// bytes read from PKCS#8 with OpenSSL. libssh 0.10 reads PKCS#8 Ed25519
// keys without their public half and then cannot log in with them, so such
// keys reach libssh in the OpenSSH form. Pure functions, any thread.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orvalis::sshutil {

// 32-byte private seed and 32-byte public key -> PEM text.
base::Result<std::string> OpenSshEd25519PrivateKey(std::string_view seed, std::string_view pub);

// The PEM text as OpenSSH form when it is a PKCS#8 Ed25519 key (encrypted
// PKCS#8 needs `passphrase`); nullopt for every other text.
std::optional<std::string> Pkcs8Ed25519AsOpenSsh(std::string_view pem, const char* passphrase);

// "what: " and OpenSSL's text for its oldest queued error (the queue is
// cleared), or just "what".
base::Error OpenSslError(std::string_view what);

}  // namespace orvalis::sshutil
