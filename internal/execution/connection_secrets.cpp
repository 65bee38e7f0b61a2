/*
 * Turns stored connection records into forms a runner can use by decrypting their secrets. The
 * shell function works on a copy of the whole connection; the web function picks out just the
 * members that the authentication type calls for. Both stop at the first failed decryption and
 * return an error naming the field, not its content.
 */
#include "internal/execution/connection_secrets.h"

#include <fmt/core.h>

#include "internal/base/text.h"
#include "internal/secret/secret.h"

namespace orvalis::execution {

namespace {

// A missing member and one that is not a string both read as empty text.
std::string TextMember(const base::Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

base::Result<db::models::ShellConnection> DecryptShellConnection(const db::models::ShellConnection& conn) {
  db::models::ShellConnection plain = conn;
  struct Secret {
    std::optional<std::string>* field;
    const char* column;
  };
  // The pointers refer to fields of the copy, so each secret is replaced in place and the caller's
  // connection keeps its encrypted values.
  for (auto [field, column] : {Secret{&plain.SSHPassword, "ssh_password"}, Secret{&plain.SSHPrivateKey, "ssh_private_key"},
                               Secret{&plain.SSHKeyPass, "ssh_key_pass"}, Secret{&plain.SudoPassword, "sudo_password"}}) {
    auto value = secret::DecryptPtr(*field);
    if (!value) return base::Fail(base::Wrap(value.error(), fmt::format("decrypt shell connection {}", column)));
    *field = std::move(*value);
  }
  return plain;
}

base::Result<std::optional<webtaskrun::Credentials>> WebtaskCredentials(const db::models::WebtaskConnection& conn) {
  // Lowering the case lets "Basic" and "basic" select the same branch below.
  const std::string type = base::ToLower(conn.AuthType);
  if (type == "none" || !conn.AuthConfig || !conn.AuthConfig->is_object()) return std::nullopt;
  const base::Json& config = *conn.AuthConfig;
  auto decrypted = [&](const char* key, std::string& out) -> base::Status {
    auto plain = secret::Decrypt(TextMember(config, key));
    if (!plain) return base::Fail(base::Wrap(plain.error(), fmt::format("decrypt webtask connection {}", key)));
    out = std::move(*plain);
    return base::Ok();
  };
  webtaskrun::Credentials creds;
  creds.username = TextMember(config, "username");
  creds.header_name = TextMember(config, "header_name");
  base::Status ok;
  if (type == "basic") {
    ok = decrypted("password", creds.password);
  } else if (type == "bearer") {
    ok = decrypted("token", creds.token);
  } else if (type == "header") {
    ok = decrypted("header_value", creds.header_value);
  }
  if (!ok) return base::Fail(ok.error());
  return creds;
}

}  // namespace orvalis::execution
