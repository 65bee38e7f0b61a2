#include "internal/sshutil/session.h"

#include <algorithm>
#include <vector>

#include "internal/sshutil/openssh_key.h"
#include "internal/sshutil/wire.h"

namespace orvalis::sshutil {

namespace {

// libssh's host key algorithms, strongest first; the types already known for
// a host move to the front (see KnownHosts::KnownTypes).
constexpr std::string_view kDefaultHostKeyAlgorithms[] = {
    "ssh-ed25519", "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp256",
    "rsa-sha2-512", "rsa-sha2-256",
};

std::vector<std::string> AlgorithmsFor(const std::string& key_type) {
  if (key_type == "ssh-rsa") return {"rsa-sha2-512", "rsa-sha2-256"};
  return {key_type};
}

std::string HostKeyPreference(const std::vector<std::string>& known_types) {
  std::vector<std::string> order;
  auto add = [&order](const std::string& a) {
    if (std::find(order.begin(), order.end(), a) == order.end()) order.push_back(a);
  };
  for (const auto& t : known_types) {
    for (const auto& a : AlgorithmsFor(t)) add(a);
  }
  for (auto a : kDefaultHostKeyAlgorithms) add(std::string(a));
  std::string out;
  for (const auto& a : order) out += (out.empty() ? "" : ",") + a;
  return out;
}

}  // namespace

base::Result<PrivateKey> ParsePrivateKey(std::string_view pem, const std::optional<std::string>& passphrase) {
  const char* pass = passphrase && !passphrase->empty() ? passphrase->c_str() : nullptr;
  std::string text = Pkcs8Ed25519AsOpenSsh(pem, pass).value_or(std::string(pem));
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(text.c_str(), pass, nullptr, nullptr, &key) != SSH_OK || key == nullptr) {
    return base::Fail(pass ? "not a private key libssh can read, or a wrong passphrase"
                           : "not a private key libssh can read (an encrypted key needs its passphrase)");
  }
  PrivateKey out;
  out.key_ = std::shared_ptr<ssh_key_struct>(key, &ssh_key_free);
  return out;
}

void Session::Closer::operator()(ssh_session s) const {
  if (ssh_is_connected(s)) ssh_disconnect(s);
  ssh_free(s);
}

std::string Session::LastError() const {
  std::string text = ssh_get_error(session_.get());
  return text.empty() ? "access denied" : text;
}

base::Result<HostKey> ServerHostKey(ssh_session session) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(session, &key) != SSH_OK || key == nullptr) {
    return base::Fail("the server offered no host key");
  }
  std::unique_ptr<ssh_key_struct, decltype(&ssh_key_free)> owned(key, &ssh_key_free);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) {
    return base::Fail("cannot read the server's host key");
  }
  auto blob = Base64Decode(b64);
  ssh_string_free_char(b64);
  if (!blob) return base::Fail("cannot read the server's host key");
  HostKey out;
  out.blob = std::move(*blob);
  out.type = FirstString(out.blob).value_or(ssh_key_type_to_char(ssh_key_type(key)));
  return out;
}

base::Result<Session> Session::Dial(const DialOptions& options, const KnownHosts* hosts) {
  std::string where = options.host + ":" + std::to_string(options.port);
  auto fail = [&where](std::string_view why) {
    return base::Fail(base::Errorf("ssh: dial {}: {}", where, why));
  };
  Session s;
  s.session_.reset(ssh_new());
  if (!s.session_) return fail("cannot create an ssh session");
  ssh_session ss = s.get();

  KnownHosts process_hosts(KnownHostsFile());
  const KnownHosts& check = hosts != nullptr ? *hosts : process_hosts;
  // Never read ~/.ssh/config or the account's own known_hosts: our file is
  // the only trust store.
  bool no = false;
  long timeout_s = std::max<long>(1, std::chrono::duration_cast<std::chrono::seconds>(options.timeout).count());
  long timeout_us = 0;
  unsigned int port = static_cast<unsigned int>(options.port);
  std::string algorithms = HostKeyPreference(check.KnownTypes(options.host, options.port));
  if (ssh_options_set(ss, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
      ssh_options_set(ss, SSH_OPTIONS_HOST, options.host.c_str()) != SSH_OK ||
      ssh_options_set(ss, SSH_OPTIONS_PORT, &port) != SSH_OK ||
      ssh_options_set(ss, SSH_OPTIONS_USER, options.user.c_str()) != SSH_OK ||
      ssh_options_set(ss, SSH_OPTIONS_TIMEOUT, &timeout_s) != SSH_OK ||
      ssh_options_set(ss, SSH_OPTIONS_TIMEOUT_USEC, &timeout_us) != SSH_OK ||
      ssh_options_set(ss, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") != SSH_OK ||
      ssh_options_set(ss, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK ||
      ssh_options_set(ss, SSH_OPTIONS_HOSTKEYS, algorithms.c_str()) != SSH_OK) {
    return fail(s.LastError());
  }
  if (ssh_connect(ss) != SSH_OK) return fail(s.LastError());
  auto key = ServerHostKey(ss);
  if (!key) return fail(key.error().message());
  if (auto st = check.Verify(options.host, options.port, *key); !st) return fail(st.error().message());
  return s;
}

base::Status Session::AuthPassword(const std::string& password) {
  int rc = ssh_userauth_password(get(), nullptr, password.c_str());
  if (rc == SSH_AUTH_SUCCESS) return base::Ok();
  return base::Fail(base::Errorf("ssh: password authentication failed: {}", LastError()));
}

base::Status Session::AuthKey(const PrivateKey& key) {
  int rc = ssh_userauth_publickey(get(), nullptr, key.get());
  if (rc == SSH_AUTH_SUCCESS) return base::Ok();
  return base::Fail(base::Errorf("ssh: public key authentication failed: {}", LastError()));
}

}  // namespace orvalis::sshutil
