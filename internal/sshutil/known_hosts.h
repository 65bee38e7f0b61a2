#pragma once
// The one host-key policy of every SSH client in the server (the SSH shell
// runner, the SSH connection tests, the SSH hop of agents): a host's key is
// checked against a known_hosts file (OpenSSH's format; plain, wildcard and
// hashed host names are understood). A host seen for the first time has its
// key recorded there; a host whose recorded keys do not include the offered
// one is refused, and so is a key marked @revoked.
//
// The process-wide file is <data dir>/known_hosts, set once at start-up
// before SSH is used; until then every check fails. All functions may be
// called from any thread; checks of one file are serialised in the process
// and, with an advisory file lock, between processes.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace orvalis::sshutil {

// A public host key: its type name ("ssh-ed25519", "ecdsa-sha2-nistp256",
// "ssh-rsa", ...) and its SSH wire encoding.
struct HostKey {
  std::string type;
  std::string blob;
};

// "SHA256:" and the unpadded base64 of the blob's SHA-256, as ssh shows it.
std::string Fingerprint(const HostKey& key);

// "host" for port 22, "[host]:port" otherwise; the host in lower case.
std::string KnownHostsName(std::string_view host, int port);

class KnownHosts {
 public:
  explicit KnownHosts(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // Ok when the key is recorded for the host, or the host is new and its key
  // has just been recorded (the file is created 0600 when missing).
  base::Status Verify(std::string_view host, int port, const HostKey& key) const;

  // The types of the keys recorded for the host, in file order, without
  // repeats; a client offers these first so that the server answers with a
  // key we can compare.
  std::vector<std::string> KnownTypes(std::string_view host, int port) const;

 private:
  std::string path_;
};

// The known_hosts file inside a data directory.
std::string KnownHostsPath(const std::string& data_dir);

// Sets the process-wide file (normally KnownHostsPath(data dir)).
void SetKnownHostsFile(std::string path);
// The process-wide file, or empty when none is set.
std::string KnownHostsFile();

// Verify against the process-wide file.
base::Status VerifyHostKey(std::string_view host, int port, const HostKey& key);

}  // namespace orvalis::sshutil
