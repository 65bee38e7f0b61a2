/*
 * Account operations, each run as queries on the `q` its caller passes; nothing is kept between
 * calls. Save is the path that writes a whole record: it validates, hashes a given password and
 * hands over to Update or Create, which both ask EmailTaken before they write. Login finds the row
 * by normalized e-mail and checks the password against its hash. The other functions read
 * accounts, write a single column or delete a row.
 */
#include "internal/ovuser/ovuser.h"

#include <string>

#include "internal/base/text.h"
#include "internal/ovuser/password.h"
#include "webutil/validate.h"

namespace orvalis::ovuser {

namespace {

std::string NormalEmail(std::string_view email) { return base::ToLower(base::TrimSpace(email)); }

base::Status Validate(const OvUser& u) {
  if (u.Email.empty() || !webutil::IsEmail(u.Email)) return base::Fail("valid email is required");
  // Counts bytes and does not trim, so a lone "é" (2 bytes) fails and three spaces pass.
  if (u.Name.size() < 3) return base::Fail("name must be at least 3 characters");
  // Measured after trimming because Save hashes the trimmed text: "    x    " counts as 1. An
  // absent password passes; it means "keep the stored hash" on an update and an account without a
  // password on a create.
  if (u.Password && base::TrimSpace(*u.Password).size() < 8) {
    return base::Fail("password must be at least 8 characters");
  }
  return base::Ok();
}

// An absent value writes NULL rather than leaving the column alone, which is why Update fills the
// gaps from the stored row before it builds its assignments.
db::Assign OptText(const db::Col<std::string>& col, const std::optional<std::string>& v) {
  return v ? col.Value(*v) : col.Null();
}

// Another account holds the e-mail in some letter case: sign-in takes the
// e-mail without regard to case, so two such accounts would shadow each other.
bool EmailTaken(const OvUser& u, const db::Query& q) {
  auto query = q.OvUser.Where(q.OvUser.Email.Lower().Eq(NormalEmail(u.Email)));
  // A stored account must not collide with itself, or it could not be saved with its own address.
  // ID 0 has no row yet, so there is nothing to leave out.
  if (u.ID != 0) query = query.Where(q.OvUser.ID.Neq(u.ID));
  return static_cast<bool>(query.Take());
}

base::Status Update(OvUser& u, bool new_password, const db::Query& q) {
  auto stored = q.OvUser.Where(q.OvUser.ID.Eq(u.ID)).Take();
  if (!stored) return base::Fail(base::Wrap(stored.error(), "error retrieving user"));
  if (!u.Password) u.Password = stored->Password;
  if (!u.Phone) u.Phone = stored->Phone;
  if (!u.TimeZone) u.TimeZone = stored->TimeZone;
  if (!u.TimeFormat) u.TimeFormat = stored->TimeFormat;
  if (EmailTaken(u, q)) return base::Fail("user already exists");
  // Copied into the record only. Neither column is among the assignments below, so an update
  // cannot change these flags whatever the record carried.
  u.Enabled = stored->Enabled;
  u.Admin = stored->Admin;
  const auto& t = q.OvUser;
  // The session version is never taken from the record: a record decoded
  // from a request carries 0, and writing that back would revive sessions
  // that a version change ended.
  std::vector<db::Assign> sets = {t.Email.Value(u.Email),
                                  t.Name.Value(u.Name),
                                  OptText(t.Phone, u.Phone),
                                  OptText(t.Password, u.Password),
                                  t.ForcePasswordChange.Value(u.ForcePasswordChange),
                                  OptText(t.TimeZone, u.TimeZone),
                                  OptText(t.TimeFormat, u.TimeFormat)};
  // Added by the database instead of written as a number computed here, so a raise made since the
  // read above is not overwritten.
  if (new_password) sets.push_back(t.Sv.Add(1));
  auto n = t.Where(t.ID.Eq(u.ID)).UpdateSimple(std::move(sets));
  if (!n) return base::Fail(base::Wrap(n.error(), "error updating user"));
  // The row can disappear between the read and the write; an update that touched no row is
  // reported as not found.
  if (*n == 0) return base::Fail(base::Wrap(db::ErrRecordNotFound(), "error updating user"));
  u.Sv = stored->Sv + (new_password ? 1 : 0);
  return base::Ok();
}

base::Status Create(OvUser& u, const db::Query& q) {
  if (EmailTaken(u, q)) return base::Fail("user already exists");
  // Overrides whatever the record says, whereas `Admin` is stored as given.
  u.Enabled = true;
  if (auto n = q.OvUser.Create(u); !n) return base::Fail(base::Wrap(n.error(), "error creating user"));
  return base::Ok();
}

}  // namespace

base::Result<OvUser> GetUserByID(std::int64_t id, const db::Query& q) {
  if (id == 0) return base::Fail("invalid id");
  return q.OvUser.Where(q.OvUser.ID.Eq(id)).Take();
}

base::Result<OvUser> Login(std::string_view email, std::string_view password, const db::Query& q) {
  // The enabled test is part of the lookup, so a disabled account gives the same not-found error
  // as an unknown address.
  auto user = q.OvUser.Where(q.OvUser.Email.Lower().Eq(NormalEmail(email)), q.OvUser.Enabled.Is(true)).First();
  if (!user) {
    CheckDummyPassword(password);
    return base::Fail(user.error());
  }
  if (!user->Password || user->Password->empty()) {
    CheckDummyPassword(password);
    return base::Fail("password is required");
  }
  if (!CheckPassword(*user->Password, password)) return base::Fail("invalid password");
  return user;
}

base::Status Save(OvUser& user, const db::Query& q) {
  if (auto v = Validate(user); !v) return v;
  // Noted now because Update later puts the stored hash into an empty `Password`, after which new
  // and old look alike. Any value here counts as plain text, so a caller saving a loaded record
  // must reset `Password` first to keep the old one.
  bool new_password = user.Password.has_value();
  if (new_password) {
    auto hash = HashPassword(base::TrimSpace(*user.Password));
    if (!hash) return base::Fail(hash.error());
    user.Password = std::move(*hash);
  }
  return user.ID != 0 ? Update(user, new_password, q) : Create(user, q);
}

base::Status IncrementSv(const OvUser& user, const db::Query& q) {
  if (user.ID == 0) return base::Ok();
  // One statement, so two concurrent raises both count.
  auto n = q.OvUser.Where(q.OvUser.ID.Eq(user.ID)).UpdateSimple({q.OvUser.Sv.Add(1)});
  if (!n) return base::Fail(n.error());
  if (*n == 0) return base::Fail(db::ErrRecordNotFound());
  return base::Ok();
}

base::Status SetAdmin(OvUser& user, bool flag, const db::Query& q) {
  user.Admin = flag;
  auto n = q.OvUser.Where(q.OvUser.ID.Eq(user.ID)).UpdateSimple({q.OvUser.Admin.Value(flag)});
  if (!n) return base::Fail(n.error());
  return base::Ok();
}

base::Status SetEnabled(OvUser& user, bool flag, const db::Query& q) {
  user.Enabled = flag;
  auto n = q.OvUser.Where(q.OvUser.ID.Eq(user.ID)).UpdateSimple({q.OvUser.Enabled.Value(flag)});
  if (!n) return base::Fail(n.error());
  return base::Ok();
}

base::Status Delete(const OvUser& user, const db::Query& q) {
  if (user.ID == 0) return base::Fail("cannot delete user with ID 0");
  auto n = q.OvUser.Where(q.OvUser.ID.Eq(user.ID)).Delete();
  if (!n) return base::Fail(n.error());
  return base::Ok();
}

base::Result<std::vector<OvUser>> UserList(const db::Query& q) {
  auto users = q.OvUser.Order(q.OvUser.ID.Asc()).Find();
  if (!users) return base::Fail(users.error());
  for (auto& u : *users) u.Password.reset();
  return users;
}

bool IsEmailAvailable(std::string_view email, std::int64_t excludeID, const db::Query& q) {
  std::string normal = NormalEmail(email);
  // Without this check blank text would match no account and so count as available.
  if (normal.empty()) return false;
  auto query = q.OvUser.Where(q.OvUser.Email.Lower().Eq(normal));
  if (excludeID >= 1) query = query.Where(q.OvUser.ID.Neq(excludeID));
  auto found = query.Take();
  return !found;
}

}  // namespace orvalis::ovuser
