/*
 * Searches error chains by exact message and builds wrapped and operating-system errors.
 */
#include "internal/base/error.h"

#include <cstring>

namespace orvalis::base {

bool Error::Is(std::string_view text) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->message() == text) return true;
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view context) {
  return Error(std::string(context) + ": " + cause.message(), cause);
}

Error SysError(std::string_view op, std::string_view path, int errnum) {
  char buf[256];
  // Uses the returned pointer, as the GNU strerror_r may leave buf untouched.
  std::string reason = strerror_r(errnum, buf, sizeof(buf));
  // A second capital suggests an acronym, so such a reason keeps its case.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' && !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return Error(std::string(op) + " " + std::string(path) + ": " + reason);
}

}  // namespace orvalis::base
