#pragma once
// Shared pieces of an SSH client on libssh: reading a private key, and a
// session that is connected only once the server's host key passed the
// known_hosts check (known_hosts.h), then logged in by password or key.
// A Session belongs to one thread at a time (libssh sessions are not safe
// for concurrent use); different sessions may be used on different threads.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <libssh/libssh.h>

#include "internal/base/error.h"
#include "internal/sshutil/known_hosts.h"

namespace orvalis::sshutil {

// An owned libssh private key.
class PrivateKey {
 public:
  ssh_key get() const { return key_.get(); }

 private:
  friend base::Result<PrivateKey> ParsePrivateKey(std::string_view, const std::optional<std::string>&);
  std::shared_ptr<ssh_key_struct> key_;
};

// Reads a PEM private key in any form libssh knows (OpenSSH, PKCS#8, PKCS#1,
// SEC1), with `passphrase` when it is present and not empty.
base::Result<PrivateKey> ParsePrivateKey(std::string_view pem, const std::optional<std::string>& passphrase);

struct DialOptions {
  std::string host;
  int port = 22;
  std::string user;
  // Bounds the TCP connect and every later blocking exchange.
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
};

class Session {
 public:
  // Connects, completes the handshake and checks the host key with `hosts`
  // (the process-wide file when null). Errors read "ssh: dial host:port: ...".
  static base::Result<Session> Dial(const DialOptions& options, const KnownHosts* hosts = nullptr);

  base::Status AuthPassword(const std::string& password);
  base::Status AuthKey(const PrivateKey& key);

  ssh_session get() const { return session_.get(); }
  // libssh's text for the session's last error.
  std::string LastError() const;

 private:
  struct Closer {
    void operator()(ssh_session s) const;
  };
  std::unique_ptr<ssh_session_struct, Closer> session_;
};

// The server's host key of a connected session.
base::Result<HostKey> ServerHostKey(ssh_session session);

}  // namespace orvalis::sshutil
