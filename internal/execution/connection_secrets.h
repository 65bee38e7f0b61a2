#pragma once
// A connection's stored secrets, decrypted once for a run or a dry run. A
// secret that cannot be decrypted is an error, never an empty value: an
// empty password, key or token in its place would still be tried against
// the target and hide the real fault. Pure functions, any thread.

#include <optional>

#include "internal/base/error.h"
#include "internal/db/models/models.h"
#include "internal/webtaskrun/request.h"

namespace orvalis::execution {

// The connection with its four secrets (SSH password, key, key passphrase,
// sudo password) in plain text.
base::Result<db::models::ShellConnection> DecryptShellConnection(const db::models::ShellConnection& conn);

// The credentials the connection's authentication uses, its one secret
// member decrypted; none when it does not authenticate.
base::Result<std::optional<webtaskrun::Credentials>> WebtaskCredentials(const db::models::WebtaskConnection& conn);

}  // namespace orvalis::execution
