/*
 * Manages accounts: administrators create, change, delete and list them, and signed-in users look
 * after their own profile and password. Register stores the hooks that the handlers read and
 * attaches the routes. A handler decodes the request, does its reads and writes through ovuser,
 * and answers; an administrator's save or deletion of an account runs in a transaction, with a
 * refusal carried out of it and answered after the rollback. Activity rows, browser events and the
 * revoking of sign-ins follow once the change is stored, so a refused change causes none of them.
 */
#include "ovrestapi/usersapi/usersapi.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/ovuser/ovuser.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "ovrestapi/initialize.h"
#include "restframe/restresponse/restresponse.h"
#include "restframe/router/bind.h"
#include "ssebroker/addressing.h"

namespace orvalis::usersapi {

namespace {

using db::models::OvUser;
using restresponse::Code;
using restresponse::RestErrorRespond;

// Filled by Register and never destroyed; the handlers read it without a lock, so Register has to
// be done before requests arrive.
Hooks& H() {
  static auto* hooks = new Hooks();
  return *hooks;
}

const db::Query& Q() { return *H().q; }

std::string UserDetails(const OvUser& u) { return fmt::format("User: {} ({})", u.Name, u.Email); }

// Takes a copy so that the password can be dropped without touching the caller's account. Each
// answer here that carries an account passes through this, which keeps the stored hash out of the
// JSON.
base::OrderedJson AccountJson(OvUser u) {
  u.Password.reset();
  return db::models::ToJson(u);
}

void SendUserUpdate(std::int64_t id, const std::string& email, const std::string& name,
                    const std::optional<std::string>& phone, bool admin, bool enabled) {
  base::OrderedJson e;
  e["id"] = id;
  e["email"] = email;
  e["name"] = name;
  // An unset and an empty phone are both left out, so the receiver sees no phone key in either
  // case.
  if (phone && !phone->empty()) e["phone"] = *phone;
  e["admin"] = admin;
  e["enabled"] = enabled;
  (void)ssebroker::SendUserIDOrderedEvent(id, "userUpdate", e, *H().broker);
}

void SendLogout(std::int64_t id, const std::string& reason) {
  (void)ssebroker::SendUserIDEvent(id, "logout", base::Json{{"reason", reason}}, *H().broker);
}

// A refusal decided inside a transaction, answered once it rolled back.
struct Refusal {
  Refusal() = default;
  Refusal(Code c, std::string m, std::optional<base::Error> d = std::nullopt)
      : code(c), message(std::move(m)), detail(std::move(d)) {}
  Code code = Code::Internal;
  // Still empty after a failed transaction means the body gave no reason, for instance when the
  // commit failed; saveUser then fills in a general one.
  std::string message;
  std::optional<base::Error> detail;
};

void Answer(router::RequestContext& c, const Refusal& r) {
  if (r.detail) {
    RestErrorRespond(c, r.code, r.message, *r.detail);
  } else {
    RestErrorRespond(c, r.code, r.message);
  }
}

// What saveUser did, for the answer, the activity rows and the events.
struct SaveOutcome {
  // The account as it was before the save; unset for a new account or an id that no row has.
  std::optional<OvUser> existing;
  bool admin_changed = false;
  bool enabled_changed = false;
  bool revoke = false;
  std::optional<std::string> logout_reason;
};

// Steps 3 to 10 of a save: the protections read the accounts in the same
// transaction as the writes, so two administrators demoting each other
// cannot both pass.
base::Status SaveInTransaction(const db::Query& tx, OvUser& user, std::int64_t caller, SaveOutcome& out,
                               Refusal& refusal) {
  const bool admin_desired = user.Admin;
  const bool enabled_desired = user.Enabled;
  auto list = ovuser::UserList(tx);
  if (!list) {
    refusal = Refusal{Code::Internal, "Error getting user list", list.error()};
    return base::Fail(list.error());
  }
  if (user.ID != 0) {
    for (const auto& u : *list) {
      if (u.ID == user.ID) out.existing = u;
    }
  }
  // Counts administrators other than the one being saved, in the list read before any write. With
  // root enabled and ann disabled, both administrators, saving root gives others(true) = 0 and
  // others(false) = 1.
  auto others = [&](bool need_enabled) {
    int n = 0;
    for (const auto& u : *list) {
      if (u.ID != user.ID && u.Admin && (!need_enabled || u.Enabled)) ++n;
    }
    return n;
  };
  const auto& existing = out.existing;
  // Taking admin or enabled from root in that example is refused, as no enabled administrator
  // would remain.
  if (existing && existing->Admin && existing->Enabled && (!admin_desired || !enabled_desired) && others(true) == 0) {
    refusal = Refusal{Code::FailedPrecondition,
                       existing->ID == caller
                   ? "Cannot remove admin or disable your own account because no other enabled admin users exist"
                   : "Cannot disable or revoke admin from the last enabled admin user"};
    return base::Fail(refusal.message);
  }
  // Matters for a disabled administrator, whom the check above lets through: ann can lose the role
  // while root has it, but not when she is the only administrator left.
  if (existing && existing->Admin && !admin_desired && others(false) == 0) {
    refusal = Refusal{Code::FailedPrecondition, "Cannot revoke admin role from the last admin user"};
    return base::Fail(refusal.message);
  }
  const std::string sent_email = user.Email;
  // Returning the failure rolls back the writes made so far, so a failed flag change also undoes
  // the Save before it.
  auto fail_save = [&](const base::Error& err) {
    refusal = Refusal{Code::Internal, "Error saving user", err};
    return base::Fail(err);
  };
  if (auto saved = ovuser::Save(user, tx); !saved) return fail_save(saved.error());
  // Compared with what Save left in `user`: a flag that differs there is set by its own call, and
  // only then is the change noted for the activity log.
  if (admin_desired != user.Admin) {
    if (auto set = ovuser::SetAdmin(user, admin_desired, tx); !set) return fail_save(set.error());
    out.admin_changed = true;
    if (!admin_desired) out.revoke = true;
  }
  if (enabled_desired != user.Enabled) {
    if (auto set = ovuser::SetEnabled(user, enabled_desired, tx); !set) return fail_save(set.error());
    out.enabled_changed = true;
    if (!enabled_desired) out.revoke = true;
  }
  if (existing) {
    // A later rule replaces the reason of an earlier one.
    if (existing->Admin && !admin_desired) out.logout_reason = "Your admin access was revoked by an administrator.";
    if (existing->Enabled && !enabled_desired) out.logout_reason = "Your account was disabled by an administrator.";
    // When role, enabled and email all change in one save, this text is the one sent. A new
    // account has no earlier state and gets none.
    if (!existing->Email.empty() && existing->Email != sent_email) {
      out.revoke = true;
      out.logout_reason = "Your email address was changed by an administrator. Please sign in again.";
    }
  }
  return base::Ok();
}

// The body as an account; answers and returns false when it is none.
bool DecodeAccount(router::RequestContext& c, OvUser& user) {
  auto body = router::ParseJsonBody(c.request());
  if (body) {
    if (auto decoded = ovrestapi::DecodeUserBody(*body, user); !decoded) body = base::Fail(decoded.error());
  }
  if (!body) RestErrorRespond(c, Code::BadRequest, "Error parsing JSON", body.error());
  return static_cast<bool>(body);
}

// Decodes the account, saves it in a transaction, then reports what changed. An id of 0 stands for
// a new account, which keeps the password sent with it.
void saveUser(router::RequestContext& c) {
  OvUser user;
  if (!DecodeAccount(c, user)) return;
  // Passwords change only through the password routes.
  if (user.ID != 0) user.Password.reset();
  user.Sv = 0;
  const bool admin_desired = user.Admin;
  const bool enabled_desired = user.Enabled;
  // Save works on `user` itself, so each run of the transaction body starts again from this copy;
  // without it a repeated run would compare the flags with the result of the first.
  const OvUser as_sent = user;

  SaveOutcome out;
  Refusal refusal;
  auto done = Q().Transaction([&](db::Query& tx) {
    out = {};
    user = as_sent;
    return SaveInTransaction(tx, user, apiutil::CurrentUserID(c), out, refusal);
  });
  if (!done) {
    if (refusal.message.empty()) refusal = Refusal{Code::Internal, "Error saving user", done.error()};
    Answer(c, refusal);
    return;
  }
  if (out.admin_changed) {
    apiutil::RecordActivity(c, admin_desired ? "Granted admin role" : "Revoked admin role", UserDetails(user));
  }
  if (out.enabled_changed) {
    apiutil::RecordActivity(c, enabled_desired ? "Enabled user" : "Disabled user", UserDetails(user));
  }
  // The events go out before the streams close, so the signed-out browser
  // learns why.
  SendUserUpdate(user.ID, user.Email, user.Name, user.Phone, admin_desired, enabled_desired);
  if (out.logout_reason) SendLogout(user.ID, *out.logout_reason);
  if (out.revoke) H().RevokeUserAuthKeys(user.ID);
  restresponse::RestSuccess(c, AccountJson(user));
}

void userList(router::RequestContext& c) {
  auto list = ovuser::UserList(Q());
  if (!list) {
    RestErrorRespond(c, Code::Internal, "Error getting user list", list.error());
    return;
  }
  base::OrderedJson out = base::OrderedJson::array();
  for (auto& u : *list) out.push_back(AccountJson(std::move(u)));
  restresponse::RestSuccess(c, out);
}

// The default stands without excludeId, and also when its text is no number: excludeId=7 excludes
// account 7, excludeId=abc keeps the default. A missing email is looked up as empty text.
void checkEmail(router::RequestContext& c, std::int64_t default_exclude) {
  std::string email = c.request().Query("email").value_or("");
  std::int64_t exclude = default_exclude;
  if (auto sent = c.request().Query("excludeId"); sent) {
    if (auto n = apiutil::ParseDecimal(*sent)) exclude = *n;
  }
  restresponse::RestSuccess(c, base::Json{{"available", ovuser::IsEmailAvailable(email, exclude, Q())}});
}

void checkEmailGeneric(router::RequestContext& c) { checkEmail(c, 0); }
// The caller is excluded by default, since their present address would otherwise be reported as
// taken.
void checkEmailForMe(router::RequestContext& c) { checkEmail(c, apiutil::CurrentUserID(c)); }

// The account id of a settings path; answers and returns nullopt when bad.
std::optional<std::int64_t> PathUserID(router::RequestContext& c) {
  std::string_view text = c.Param("id");
  if (text.empty()) {
    RestErrorRespond(c, Code::BadRequest, "Missing user id");
    return std::nullopt;
  }
  auto id = apiutil::ParseDecimal(text);
  // Ids in these paths start at 1; the handlers take 0 for the setup administrator, who has no
  // row.
  if (!id || *id < 1) {
    RestErrorRespond(c, Code::BadRequest, "Invalid user id");
    return std::nullopt;
  }
  return id;
}

void changeUserPassword(router::RequestContext& c) {
  auto id = PathUserID(c);
  if (!id) return;
  auto body = router::ParseJsonBody(c.request());
  std::string password;
  if (body) {
    if (auto bound = router::BindField(*body, "newPassword", password); !bound) body = base::Fail(bound.error());
  }
  if (!body) {
    RestErrorRespond(c, Code::BadRequest, "Invalid JSON");
    return;
  }
  // A request without newPassword gets no further than this, because the text is still empty.
  if (password.size() < 8) {
    RestErrorRespond(c, Code::InvalidArgument, "Password must be at least 8 characters");
    return;
  }
  auto user = ovuser::GetUserByID(*id, Q());
  if (!user) {
    RestErrorRespond(c, Code::NotFound, "User not found");
    return;
  }
  // Only the hash changes (and, through it, the session version).
  OvUser stored = *user;
  stored.Password = password;
  if (auto saved = ovuser::Save(stored, Q()); !saved) {
    RestErrorRespond(c, Code::Internal, "Error updating password", saved.error());
    return;
  }
  // Only after the save, so a failed one signs nobody out.
  H().RevokeUserAuthKeys(*id);
  apiutil::RecordActivity(c, "Changed user password (Admin)", UserDetails(stored));
  c.response().status = 204;
}

void deleteUser(router::RequestContext& c) {
  auto id = PathUserID(c);
  if (!id) return;
  if (*id == apiutil::CurrentUserID(c)) {
    RestErrorRespond(c, Code::FailedPrecondition, "You cannot delete your own account");
    return;
  }
  std::optional<Refusal> refusal;
  OvUser deleted;
  auto done = Q().Transaction([&](db::Query& tx) -> base::Status {
    refusal.reset();
    auto user = ovuser::GetUserByID(*id, tx);
    if (!user) {
      refusal = Refusal{Code::NotFound, "User not found"};
      return base::Fail(user.error());
    }
    // Kept for the activity row, which is written when the account is gone.
    deleted = *user;
    if (user->Admin) {
      auto list = ovuser::UserList(tx);
      if (!list) {
        refusal = Refusal{Code::Internal, "Error getting user list", list.error()};
        return base::Fail(list.error());
      }
      bool other = false;
      for (const auto& u : *list) other = other || (u.ID != *id && u.Admin);
      if (!other) {
        refusal = Refusal{Code::FailedPrecondition, "Cannot delete the last admin user"};
        return base::Fail(refusal->message);
      }
    }
    if (auto gone = ovuser::Delete(*user, tx); !gone) {
      refusal = Refusal{Code::Internal, "Error deleting user", gone.error()};
      return gone;
    }
    return base::Ok();
  });
  if (!done) {
    // No refusal is set when the failure comes from the transaction itself, such as its commit.
    Answer(c, refusal.value_or(Refusal{Code::Internal, "Error deleting user", done.error()}));
    return;
  }
  apiutil::RecordActivity(c, "Deleted user", UserDetails(deleted));
  SendLogout(*id, "Your account was deleted by an administrator.");
  H().RevokeUserAuthKeys(*id);
  c.response().status = 204;
}

void getMe(router::RequestContext& c) {
  std::int64_t id = apiutil::CurrentUserID(c);
  // Id 0 is the setup administrator, who has no row to load, so the answer is put together here.
  if (id == 0) {
    OvUser setup;
    setup.Name = "Setup Admin";
    setup.Phone = "";
    setup.Admin = true;
    setup.Enabled = false;
    restresponse::RestSuccess(c, AccountJson(setup));
    return;
  }
  auto user = ovuser::GetUserByID(id, Q());
  if (!user) {
    RestErrorRespond(c, Code::Internal, "Error loading user", user.error());
    return;
  }
  restresponse::RestSuccess(c, AccountJson(std::move(*user)));
}

void updateMe(router::RequestContext& c) {
  std::int64_t id = apiutil::CurrentUserID(c);
  if (id == 0) {
    RestErrorRespond(c, Code::Unauthenticated, "Setup admin cannot update profile");
    return;
  }
  OvUser user;
  if (!DecodeAccount(c, user)) return;
  // Overrides any id in the body, so a caller saves no account but their own.
  user.ID = id;
  // An unset password leaves the stored one as it is, so this route cannot change it.
  user.Password.reset();
  user.Sv = 0;
  // The forced-change flag is the administrator's: only a password change
  // clears it.
  auto stored = ovuser::GetUserByID(id, Q());
  if (!stored) {
    RestErrorRespond(c, Code::Internal, "Error saving profile", stored.error());
    return;
  }
  user.ForcePasswordChange = stored->ForcePasswordChange;
  if (auto saved = ovuser::Save(user, Q()); !saved) {
    RestErrorRespond(c, Code::Internal, "Error saving profile", saved.error());
    return;
  }
  // On false the handler adds nothing, so the answer is up to the hook. The save stays in place,
  // but no activity row is written.
  if (!H().RefreshAuthCookie(c, user)) return;
  apiutil::RecordActivity(c, "Updated profile", "name=" + user.Name + ", email=" + user.Email);
  restresponse::RestSuccess(c, AccountJson(user));
}

void changeMyPassword(router::RequestContext& c) {
  const OvUser* caller = apiutil::CurrentUser(c);
  if (caller == nullptr || caller->ID == 0) {
    RestErrorRespond(c, Code::Unauthenticated, "Setup admin cannot change password");
    return;
  }
  auto body = router::ParseJsonBody(c.request());
  std::string current, next;
  if (body) {
    router::JsonBinder b(*body);
    b.Field("currentPassword", current).Field("newPassword", next);
    if (!b.status()) body = base::Fail(b.status().error());
  }
  if (!body) {
    RestErrorRespond(c, Code::BadRequest, "Invalid JSON");
    return;
  }
  if (current.empty() || next.empty()) {
    RestErrorRespond(c, Code::BadRequest, "Current and new password required");
    return;
  }
  // The id is compared as well, because the session's email may by now belong to another account,
  // whose password must not pass here.
  if (auto login = ovuser::Login(caller->Email, current, Q()); !login || login->ID != caller->ID) {
    RestErrorRespond(c, Code::Unauthenticated, "Invalid current password");
    return;
  }
  // The stored account, not the session's possibly stale copy: only the
  // hash and the forced-change flag change.
  auto stored = ovuser::GetUserByID(caller->ID, Q());
  if (!stored) {
    RestErrorRespond(c, Code::Internal, "Error updating password", stored.error());
    return;
  }
  stored->Password = next;
  stored->ForcePasswordChange = false;
  if (auto saved = ovuser::Save(*stored, Q()); !saved) {
    RestErrorRespond(c, Code::Internal, "Error updating password", saved.error());
    return;
  }
  apiutil::RecordActivity(c, "Changed password", "");
  // Both calls come after the save, so a wrong current password or a failed save leaves the caller
  // signed in. The handler sets no answer of its own on success and leaves that to FullLogout.
  H().RevokeUserAuthKeys(caller->ID);
  H().FullLogout(c);
}

}  // namespace

void Register(router::Router& app, Hooks h) {
  // Must come first: admin() below calls the stored WrapAdmin while the routes are being attached.
  H() = std::move(h);
  auto admin = [](router::HandlerFunc f) { return H().WrapAdmin(std::move(f)); };
  app.POST("/user", {admin(saveUser)});
  app.GET("/users", {admin(userList)});
  if (H().getAllUserActivity) app.GET("/settings/users/activity", {admin(H().getAllUserActivity)});
  app.GET("/users/check-email", {admin(checkEmailGeneric)});
  app.PUT("/settings/users/:id/password", {admin(changeUserPassword)});
  app.DELETE("/settings/users/:id", {admin(deleteUser)});
  // The handlers of this file attached from here on have no administrator wrapper: they take the
  // account from the request's current user, not from an id in the path.
  app.GET("/me", {getMe});
  app.PUT("/me", {updateMe});
  app.PUT("/me/password", {changeMyPassword});
  if (H().getMyActivity) app.GET("/me/activity", {H().getMyActivity});
  app.GET("/me/check-email", {checkEmailForMe});
}

}  // namespace orvalis::usersapi
