#pragma once
// bcrypt password hashes in the standard text form ("$2a$10$" and 53 more
// characters). Hashes of the versions 2a, 2b and 2y all verify. Safe from
// any thread.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orvalis::ovuser {

inline constexpr int kBcryptCost = 10;
// bcrypt reads no further than this; longer passwords are refused rather
// than silently cut.
inline constexpr std::size_t kMaxPasswordBytes = 72;

base::Result<std::string> HashPassword(std::string_view password);
// Constant-time comparison of the recomputed hash; false for any malformed
// hash or a password bcrypt cannot take.
bool CheckPassword(std::string_view hash, std::string_view password);
// Costs a hash check without an account, so an unknown e-mail takes as long
// to refuse as a wrong password.
void CheckDummyPassword(std::string_view password);

}  // namespace orvalis::ovuser
