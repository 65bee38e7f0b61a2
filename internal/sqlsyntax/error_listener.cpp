/*
 * Keeps reported syntax errors as text, up to a limit, and hands out the first.
 */
#include "internal/sqlsyntax/error_listener.h"

#include <fmt/core.h>

namespace orvalis::sqlsyntax {

void collectingErrorListener::syntaxError(antlr4::Recognizer*, antlr4::Token*, size_t line, size_t column,
                                          const std::string& message, std::exception_ptr) {
  if (errs.size() >= kMaxErrors) return;
  errs.push_back(fmt::format("line {}:{} {}", line, column, message));
}

std::optional<std::string> collectingErrorListener::Err() const {
  if (errs.empty()) return std::nullopt;
  return errs.front();
}

std::unique_ptr<collectingErrorListener> newErrorListener() { return std::make_unique<collectingErrorListener>(); }

}  // namespace orvalis::sqlsyntax
