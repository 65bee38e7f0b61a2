#pragma once
// TLS material on disk: the two self-signed profiles (the frame's throwaway
// RSA pair for callers that ask for one, and the server's long-lived ECDSA
// pair in the data directory) and private temporary PEM files. Plain
// functions; callers serialise access to the same paths.

#include <string>

#include "internal/base/error.h"

namespace orvalis::restframe {

struct CertPaths {
  std::string cert;
  std::string key;
};

// The frame's generated pair: RSA 2048, CN "webframe", a CA for localhost,
// 127.0.0.1 and ::1, valid for 365 days. An empty path means a new temporary
// file; returns the paths written (certificate 0644, key 0600).
base::Result<CertPaths> generateSelfSignedCertFiles(const std::string& cert_out, const std::string& key_out);

// The server's own pair: nothing happens when both files exist; otherwise an
// ECDSA P-256 certificate for "localhost" valid for 3650 days replaces both
// (certificate 0644, key 0600 in SEC 1 form).
base::Status EnsureSelfSignedCert(const std::string& cert_path, const std::string& key_path);

// A new empty file in the system temporary folder named like
// `<prefix><random>.pem`; returns its path.
base::Result<std::string> MakeTempPath(const std::string& prefix);

// Writes `content` to `path` (created or truncated) and forces `mode`, also
// when the file existed with looser permissions.
base::Status WritePrivateFile(const std::string& path, const std::string& content, unsigned mode);

// Checks that a PEM certificate (chain) and private key load and belong
// together, as a TLS listener would need them.
base::Status CheckPemPair(const std::string& certPEM, const std::string& keyPEM);

}  // namespace orvalis::restframe
