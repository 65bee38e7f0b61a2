#pragma once
// Collects the syntax errors that a lexer and a parser report, in the order
// they report them, each as "line L:C message". One listener serves one check
// on one thread.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "antlr4-runtime.h"

namespace orvalis::sqlsyntax {

class collectingErrorListener : public antlr4::BaseErrorListener {
 public:
  void syntaxError(antlr4::Recognizer* recognizer, antlr4::Token* offending_symbol, size_t line, size_t column,
                   const std::string& message, std::exception_ptr exception) override;
  void reportAmbiguity(antlr4::Parser*, const antlr4::dfa::DFA&, size_t, size_t, bool, const antlrcpp::BitSet&,
                       antlr4::atn::ATNConfigSet*) override {}
  void reportAttemptingFullContext(antlr4::Parser*, const antlr4::dfa::DFA&, size_t, size_t,
                                   const antlrcpp::BitSet&, antlr4::atn::ATNConfigSet*) override {}
  void reportContextSensitivity(antlr4::Parser*, const antlr4::dfa::DFA&, size_t, size_t, size_t,
                                antlr4::atn::ATNConfigSet*) override {}

  // The first collected error, or none.
  std::optional<std::string> Err() const;

  // Garbage input can make the parser report an error at nearly every token,
  // each message listing hundreds of expected tokens; only the first is ever
  // used, so the list stops growing here.
  static constexpr size_t kMaxErrors = 10;

  std::vector<std::string> errs;
};

std::unique_ptr<collectingErrorListener> newErrorListener();

}  // namespace orvalis::sqlsyntax
