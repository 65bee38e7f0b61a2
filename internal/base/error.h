#pragma once
// Error values and Result<T>: every failure in Orvalis is returned, never
// thrown across a component edge. An Error holds a message and optionally the
// error it wraps; Wrap adds a short lower-case context ("send email: " + cause).
// Errors are immutable values and may be copied freely between threads.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace orvalis::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The full text, the wrapped causes' text included.
  const std::string& message() const { return message_; }
  // The wrapped cause, or null.
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain.
  const Error& root() const { return cause_ ? cause_->root() : *this; }
  // True when this error or one it wraps has exactly the message `text`.
  bool Is(std::string_view text) const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// "context: cause" with the cause kept attached.
Error Wrap(const Error& cause, std::string_view context);

// An operating-system failure as "op path: reason", the reason in lower case
// ("mkdir /srv/x: not a directory").
Error SysError(std::string_view op, std::string_view path, int errnum);

template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

template <typename T = void>
using Result = std::expected<T, Error>;

using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

inline Status Ok() { return {}; }

}  // namespace orvalis::base
