/*
 * Tests of the account rules against a scratch store. The fixture builds records, saves them
 * through Save and reads rows back with a query of its own, so that what was written is checked
 * apart from what the functions return. Each test covers one area: validation texts, creation,
 * updates, the single-column writes with deletion and listing, sign-in, and e-mail availability.
 */
#include "internal/ovuser/ovuser.h"

#include <gtest/gtest.h>

#include "internal/db/db_testing.h"
#include "internal/ovuser/password.h"

namespace orvalis::ovuser {
namespace {

class OvUserTest : public ::testing::Test {
 protected:
  OvUser NewUser(std::string email, std::string password = "secret-pass") {
    OvUser u;
    u.Email = std::move(email);
    u.Name = "Some One";
    u.Password = std::move(password);
    return u;
  }
  // Returns the record as Save left it, with its new ID and with the hash in place of the plain
  // password.
  OvUser Created(std::string email, std::string password = "secret-pass") {
    OvUser u = NewUser(std::move(email), std::move(password));
    auto s = Save(u, q());
    EXPECT_TRUE(s) << s.error().message();
    return u;
  }
  // Dereferences the result unchecked, so the ID must belong to an existing row.
  OvUser Stored(std::int64_t id) { return *q().OvUser.Where(q().OvUser.ID.Eq(id)).Take(); }
  db::Query& q() { return store_.q(); }

  db::testing::ScratchStore store_;
};

// The cases share one store and run in order, so each case that is saved needs an address no
// earlier saved case has used. The 73-byte password gets past Validate, which only sets a minimum,
// and is refused by HashPassword.
TEST_F(OvUserTest, ValidationTexts) {
  struct Case {
    std::string email, name;
    std::optional<std::string> password;
    std::string error;  // empty: saved
  } cases[] = {
      {"", "Some One", "secret-pass", "valid email is required"},
      {"not-an-address", "Some One", "secret-pass", "valid email is required"},
      {"a@localhost", "Some One", "secret-pass", "valid email is required"},
      {"a@example.com", "ab", "secret-pass", "name must be at least 3 characters"},
      {"a@example.com", "é", "secret-pass", "name must be at least 3 characters"},  // 2 bytes
      {"a@example.com", "   ", "secret-pass", ""},                                 // bytes, not trimmed
      {"b@example.com", "Some One", "    x    ", "password must be at least 8 characters"},
      {"b@example.com", "Some One", "1234567", "password must be at least 8 characters"},
      {"b@example.com", "Some One", std::string(73, 'p'), "bcrypt: password length exceeds 72 bytes"},
      {"c@example.com", "Some One", std::string(72, 'p'), ""},
      {"d@example.com", "Some One", std::nullopt, ""},  // an account without a password
      {"Alice <e@example.com>", "Some One", "secret-pass", ""},
      {"e@10.0.0.1", "Some One", "secret-pass", ""},
  };
  for (const auto& c : cases) {
    OvUser u;
    u.Email = c.email;
    u.Name = c.name;
    u.Password = c.password;
    auto s = Save(u, q());
    if (c.error.empty()) {
      ASSERT_TRUE(s) << c.email << ": " << s.error().message();
      EXPECT_EQ(Stored(u.ID).Email, c.email);  // stored unchanged
    } else {
      ASSERT_FALSE(s) << c.email;
      EXPECT_EQ(s.error().message(), c.error) << c.email;
      // A refused record was never created, so no ID was written back.
      EXPECT_EQ(u.ID, 0);
    }
  }
}

TEST_F(OvUserTest, CreateRules) {
  // The flags are set against the defaults on purpose: creation must force `Enabled` to true yet
  // keep the `Admin` given here. The padding around the password must not reach the hash.
  OvUser a = NewUser("Ann@Example.com", "  padded-pass  ");
  a.Admin = true;
  a.Enabled = false;
  ASSERT_TRUE(Save(a, q()));
  OvUser s = Stored(a.ID);
  EXPECT_TRUE(s.Enabled);
  EXPECT_TRUE(s.Admin);
  EXPECT_EQ(s.Password->substr(0, 7), "$2a$10$");
  EXPECT_TRUE(CheckPassword(*s.Password, "padded-pass"));  // the trimmed text

  OvUser same = NewUser("Ann@Example.com");
  auto dup = Save(same, q());
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "user already exists");
  // Sign-in ignores letter case, so another case is the same address.
  OvUser other_case = NewUser("ann@EXAMPLE.com");
  auto shadow = Save(other_case, q());
  ASSERT_FALSE(shadow);
  EXPECT_EQ(shadow.error().message(), "user already exists");
  EXPECT_FALSE(IsEmailAvailable(" ANN@example.COM ", 0, q()));

  // An update may not take another account's address either, in any case;
  // keeping its own address in another case is fine.
  OvUser b = Created("bob@example.com");
  OvUser rename = Stored(b.ID);
  // Stored returned the hash in `Password`; left there, Save would hash it again as a new
  // password.
  rename.Password.reset();
  rename.Email = "ANN@example.com";
  auto taken = Save(rename, q());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "user already exists");
  EXPECT_EQ(Stored(b.ID).Email, "bob@example.com");
  rename.Email = "Bob@Example.com";
  EXPECT_TRUE(Save(rename, q()));
}

TEST_F(OvUserTest, UpdateRules) {
  OvUser a = Created("a@example.com");
  // Admin is set through SetAdmin on a second copy, because a plain Save would keep the stored
  // flag.
  OvUser admin_flag = Stored(a.ID);
  ASSERT_TRUE(SetAdmin(admin_flag, true, q()));
  OvUser profile = Stored(a.ID);
  profile.Phone = "+100";
  profile.TimeZone = "Europe/Paris";
  profile.TimeFormat = "24h";
  profile.ForcePasswordChange = true;
  profile.Password.reset();
  ASSERT_TRUE(Save(profile, q()));
  // Two raises bring the stored version to 2, a value that differs from the 0 in the request-like
  // record below, so that a reset would show.
  ASSERT_TRUE(IncrementSv(profile, q()));
  ASSERT_TRUE(IncrementSv(profile, q()));
  // Taken before the update so the test can tell that the very same hash survives; hashing the
  // same password again would draw another salt and give another text.
  const std::string hash = *Stored(a.ID).Password;

  // A record as a request body decodes it: no phone, zone, format, hash or
  // flags, session version 0.
  OvUser body;
  body.ID = a.ID;
  body.Email = "a2@example.com";
  body.Name = "Renamed";
  ASSERT_TRUE(Save(body, q()));
  OvUser s = Stored(a.ID);
  EXPECT_EQ(s.Email, "a2@example.com");
  EXPECT_EQ(s.Name, "Renamed");
  EXPECT_EQ(s.Phone, "+100");
  EXPECT_EQ(s.TimeZone, "Europe/Paris");
  EXPECT_EQ(s.TimeFormat, "24h");
  EXPECT_EQ(*s.Password, hash);
  // Unlike the optional fields, this one is a plain bool and cannot say "not given", so the false
  // of the fresh record overwrites the true stored above.
  EXPECT_FALSE(s.ForcePasswordChange);  // an omitted flag clears it
  EXPECT_TRUE(s.Admin);
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.Sv, 2);  // kept, not reset to the record's 0
  EXPECT_EQ(body.Sv, 2);
  EXPECT_EQ(body, s);  // the record ends as stored

  // A new password replaces the hash and raises the version.
  OvUser change = body;
  // `change` starts from `body`, which by now holds the stored hash, and this plain text replaces
  // it. The version and flags are then set wrong on purpose: the stored version must go from 2 to
  // 3 and both flags must stay true.
  change.Password = "another-pass";
  change.Sv = 0;
  change.Admin = false;
  change.Enabled = false;
  ASSERT_TRUE(Save(change, q()));
  s = Stored(a.ID);
  EXPECT_EQ(s.Sv, 3);
  EXPECT_EQ(change.Sv, 3);
  EXPECT_TRUE(CheckPassword(*s.Password, "another-pass"));
  EXPECT_TRUE(s.Admin);
  EXPECT_TRUE(s.Enabled);

  // The hash carried over from `body` is taken as a new password and hashed; the failure comes
  // from Update's first read, hence the "error retrieving user" prefix.
  OvUser gone = body;
  gone.ID = 999;
  auto missing = Save(gone, q());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "error retrieving user: record not found");
}

TEST_F(OvUserTest, FlagsVersionDeleteAndList) {
  OvUser a = Created("a@example.com");
  OvUser b = Created("b@example.com");
  ASSERT_TRUE(IncrementSv(a, q()));
  // SetAdmin and SetEnabled write only their own column: a stale record
  // cannot undo the version raise or rename anyone.
  OvUser stale = a;
  // `a` was copied after the raise, but IncrementSv takes a const record, so `stale` still holds
  // version 0. Writing the whole record would put back that 0 and the changed name.
  stale.Name = "Stale Name";
  ASSERT_TRUE(SetAdmin(stale, true, q()));
  ASSERT_TRUE(SetEnabled(stale, false, q()));
  OvUser s = Stored(a.ID);
  EXPECT_TRUE(s.Admin);
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.Sv, 1);
  EXPECT_EQ(s.Name, "Some One");

  EXPECT_TRUE(IncrementSv(OvUser{}, q()));  // id 0: nothing, no error
  OvUser nobody;
  nobody.ID = 404;
  // A nonzero ID without a row is an error, unlike ID 0 above.
  EXPECT_FALSE(IncrementSv(nobody, q()));

  auto zero = GetUserByID(0, q());
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "invalid id");
  EXPECT_TRUE(GetUserByID(b.ID, q()));
  EXPECT_TRUE(db::IsRecordNotFound(GetUserByID(404, q()).error()));

  auto list = UserList(q());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, a.ID);
  for (const auto& u : *list) EXPECT_FALSE(u.Password.has_value());

  EXPECT_EQ(Delete(OvUser{}, q()).error().message(), "cannot delete user with ID 0");
  ASSERT_TRUE(Delete(b, q()));
  EXPECT_TRUE(Delete(b, q()));  // already gone: no error
  // Disabled accounts are listed too: the one left is `a`, switched off earlier.
  EXPECT_EQ(UserList(q())->size(), 1u);
}

TEST_F(OvUserTest, Login) {
  OvUser a = Created("Ann@Example.com", "good-password");
  OvUser off = Created("off@example.com", "good-password");
  ASSERT_TRUE(SetEnabled(off, false, q()));
  // Created always supplies a password, so this account is built by hand to reach the "password is
  // required" refusal.
  OvUser none = NewUser("none@example.com");
  none.Password.reset();
  ASSERT_TRUE(Save(none, q()));

  struct Case {
    std::string email, password, error;  // empty error: signed in
  } cases[] = {
      {"ann@example.com", "good-password", ""},
      {"  ANN@EXAMPLE.COM\t", "good-password", ""},
      {"ann@example.com", "good-password ", "invalid password"},  // compared as received
      {"ann@example.com", "Good-password", "invalid password"},
      {"nobody@example.com", "good-password", "record not found"},
      {"off@example.com", "good-password", "record not found"},
      {"none@example.com", "good-password", "password is required"},
  };
  for (const auto& c : cases) {
    auto got = Login(c.email, c.password, q());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.email << ": " << got.error().message();
      EXPECT_EQ(got->ID, a.ID);
      // Login hands back the row with its hash, where UserList strips it.
      EXPECT_TRUE(got->Password.has_value());
    } else {
      ASSERT_FALSE(got) << c.email;
      EXPECT_EQ(got.error().message(), c.error) << c.email;
    }
  }
}

TEST_F(OvUserTest, IsEmailAvailable) {
  OvUser a = Created("a@example.com");
  EXPECT_FALSE(IsEmailAvailable("A@Example.com", 0, q()));
  // The same address is taken for a stranger and free for its owner, as a profile form that saves
  // unchanged data needs.
  EXPECT_TRUE(IsEmailAvailable("A@Example.com", a.ID, q()));  // the owner's own
  // Excluding some other ID must not hide the real owner.
  EXPECT_FALSE(IsEmailAvailable("a@example.com", a.ID + 1, q()));
  EXPECT_TRUE(IsEmailAvailable("new@example.com", 0, q()));
  EXPECT_FALSE(IsEmailAvailable("    ", 0, q()));
}

}  // namespace
}  // namespace orvalis::ovuser
