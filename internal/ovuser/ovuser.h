#pragma once
// The people who sign in: the ov_users rows (db::models::OvUser), their
// validation, creation and update rules, password checks, the admin and
// enabled flags and the session version `Sv` that ends sessions when it
// changes. Every operation takes the query set to work on (the process-wide
// one by default, or a transaction's). Stateless: any thread, concurrent
// calls meet only in the store.
//
// A record's `Password` holds the bcrypt hash once stored; a record about to
// be saved may carry a plain password there, which Save hashes.

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/db/gen.h"
#include "internal/db/models/models.h"

namespace orvalis::ovuser {

using OvUser = db::models::OvUser;

constexpr std::string_view TableName() { return OvUser::TableName(); }

// "invalid id" for 0; otherwise the account or the store's not-found error.
base::Result<OvUser> GetUserByID(std::int64_t id, const db::Query& q = db::Q);

// The enabled account with that e-mail (trimmed, letter case ignored) whose
// hash matches `password` exactly as given. Fails with the not-found error,
// "password is required" or "invalid password"; every refusal costs one
// bcrypt check.
base::Result<OvUser> Login(std::string_view email, std::string_view password, const db::Query& q = db::Q);

// Validates, hashes a given password, then updates (ID set) or creates
// (ID 0, enabled, new ID written back). An update keeps the stored enabled
// and admin flags and session version, and the stored hash, phone, time
// zone and time format where the record has none; a new password raises the
// session version. The record ends up as stored, hash included.
base::Status Save(OvUser& user, const db::Query& q = db::Q);

// Adds 1 to the stored session version; nothing for ID 0.
base::Status IncrementSv(const OvUser& user, const db::Query& q = db::Q);

inline bool IsAdmin(const OvUser& user) { return user.Admin; }
// Each writes only its own column.
base::Status SetAdmin(OvUser& user, bool flag, const db::Query& q = db::Q);
base::Status SetEnabled(OvUser& user, bool flag, const db::Query& q = db::Q);

// "cannot delete user with ID 0"; a missing row is no error.
base::Status Delete(const OvUser& user, const db::Query& q = db::Q);

// Every account by ID, without password hashes.
base::Result<std::vector<OvUser>> UserList(const db::Query& q = db::Q);

// False when another account (ID other than `excludeID` when it is 1 or
// more) has that e-mail, letter case ignored, or when the text is blank. A
// failed lookup counts as available.
bool IsEmailAvailable(std::string_view email, std::int64_t excludeID, const db::Query& q = db::Q);

}  // namespace orvalis::ovuser
