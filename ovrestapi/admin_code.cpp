/*
 * Issues a random sign-in code, keeps it in the registry and exchanges it for an administrator
 * cookie. GenerateAdminCode and authAdminCode share the registry's code state and touch it only
 * under the registry's mutex. The control method reaches its generator through a process-wide
 * pointer with a mutex of its own, so the method can be registered before SetAdminCodeGenerator is
 * called.
 */
#include "ovrestapi/admin_code.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include <fmt/core.h>

#include "internal/base/text.h"
#include "internal/log/log.h"
#include "internal/rpc/service_table.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "restframe/restresponse/restresponse.h"

namespace orvalis::ovrestapi {

namespace {

using restresponse::Code;

constexpr std::string_view kCodeAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

// Drops only the space character, so "abcd 1234 wxyz" and "abcd1234wxyz" compare equal, while a
// tab or a dash still makes a code wrong.
std::string WithoutSpaces(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (ch != ' ') out += ch;
  }
  return out;
}

// Equal ignoring letter case; the time taken does not depend on where the
// texts differ.
bool SameCode(std::string_view a, std::string_view b) {
  std::string x = base::ToLower(a);
  std::string y = base::ToLower(b);
  // The sizes must be compared first, because CRYPTO_memcmp reads x.size() bytes from both
  // buffers.
  return x.size() == y.size() && CRYPTO_memcmp(x.data(), y.data(), x.size()) == 0;
}

// Guards the pointer below and is held while the generator runs, so a replacement cannot delete a
// function in the middle of a call.
std::mutex generator_mu;
std::function<std::string()>* generator = nullptr;

}  // namespace

base::Result<std::string> NewAdminCode() {
  std::string chars;
  unsigned char buf[32];
  // 252 is the largest multiple of 36 below 256: bytes above it are drawn again.
  while (chars.size() < 12) {
    if (RAND_bytes(buf, sizeof buf) != 1) return base::Fail("crypto/rand: read random bytes");
    for (unsigned char b : buf) {
      // Byte 251 gives index 35, the '9'. Bytes 252 to 255 would wrap to 'a' to 'd' and make those
      // letters likelier, so they are skipped. The size test drops the bytes left over once twelve
      // characters are found.
      if (b < 252 && chars.size() < 12) chars += kCodeAlphabet[b % 36];
    }
  }
  return fmt::format("{} {} {}", chars.substr(0, 4), chars.substr(4, 4), chars.substr(8, 4));
}

AdminCodes::AdminCodes(AdminCodeDeps deps) : deps_(std::move(deps)) {}

std::string AdminCodes::GenerateAdminCode() {
  auto code = NewAdminCode();
  if (!code) {
    // The system's random source failing leaves no safe code to give.
    log::Error("generate admin code", {{"error", code.error()}});
    return {};
  }
  {
    // Code and expiry change under one lock, so a sign-in cannot pair a new code with an old
    // expiry. The block ends before the activity callback runs.
    std::lock_guard lock(deps_.registry->mu());
    auto& state = deps_.registry->adminCode();
    state.code = *code;
    state.expires = deps_.clock->Now() + kAdminCodeValidity;
  }
  if (deps_.activity) deps_.activity(0, "Admin login code generated", "");
  return *code;
}

void AdminCodes::authAdminCode(router::RequestContext& c) {
  std::string given = WithoutSpaces(c.Param("code"));
  // Starting from a failure gives an absent, expired or wrong code the same answer.
  base::Result<std::string> token = base::Fail("invalid admin code");
  {
    std::lock_guard lock(deps_.registry->mu());
    auto& state = deps_.registry->adminCode();
    // A code is already expired at the exact instant of its expiry.
    if (!state.code.empty() && deps_.clock->Now() >= state.expires) state.code.clear();
    if (!state.code.empty() && !given.empty() && SameCode(given, WithoutSpaces(state.code))) {
      // The lock is held from the comparison to the clearing, so two requests with the same code
      // cannot both succeed. If no token can be made, the code is kept and can be tried again.
      token = deps_.auth->AdminCodeToken();
      if (!token) {
        log::Error("Error generating JWT", {{"error", token.error()}});
        restresponse::RestErrorRespond(c, Code::Internal, "Error generating JWT");
        return;
      }
      state.code.clear();  // single use
    }
  }
  if (!token) {
    log::Error("invalid admin code", {{"op", "auth"}});
    restresponse::RestErrorRespond(c, Code::Unauthenticated, "Invalid admin code");
    return;
  }
  deps_.auth->SetAuthCookie(c, *token, kAdminCodeLifetime);
  apiutil::RecordActivityFor(c, 0, "Logged in as Admin", "");
  if (deps_.notify) deps_.notify("security", "info", "Admin login code used", base::Json{{"ip", c.ClientIP()}});
  restresponse::RestSuccess(c, base::Json{{"status", "logged in"}});
}

base::Status RegisterAdminCodeService() {
  return rpc::RegisterName(kAdminCodeService, {{"GetAdminCode", [](const base::Json&) -> base::Result<base::Json> {
                                                  std::lock_guard lock(generator_mu);
                                                  if (generator == nullptr) return base::Fail("admin codes not ready");
                                                  std::string code = (*generator)();
                                                  // GenerateAdminCode reports failure as an empty
                                                  // string, which becomes an error here.
                                                  if (code.empty()) return base::Fail("cannot generate an admin code");
                                                  return base::Json(code);
                                                }}});
}

void SetAdminCodeGenerator(std::function<std::string()> generate) {
  std::lock_guard lock(generator_mu);
  delete generator;
  // An empty function resets the pointer to null, and the control method answers "not ready"
  // again.
  generator = generate ? new std::function<std::string()>(std::move(generate)) : nullptr;
}

}  // namespace orvalis::ovrestapi
