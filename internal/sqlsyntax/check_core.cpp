/*
 * Does the grammar-independent work of a syntax check. Text is first bounded and validated, then
 * lexed in full into a buffer that measures nesting, and the parser draws its tokens from that
 * buffer through a stream that can end the parse by throwing. The guards throw small structs
 * holding a position, which the functions at the end turn into messages. Cache trimming comes
 * last, while lexer and parser still exist.
 */
#include "internal/sqlsyntax/check_core.h"

#include <algorithm>

namespace orvalis::sqlsyntax {

namespace {

// Offset of the first byte that does not belong to a well-formed UTF-8
// sequence (overlong forms, surrogates and code points above U+10FFFF
// included), or none.
std::optional<size_t> firstInvalidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t length = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // C0 and C1 could only begin overlong forms of ASCII, so two-byte sequences start at C2.
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      // E0 with a second byte below A0 would encode less than U+0800, and ED A0 would already be
      // the surrogate U+D800.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      // F0 90 begins at U+10000 and F4 8F ends at U+10FFFF.
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    // Also keeps the reads below inside the text. A sequence cut off by the end is reported at its
    // first byte.
    if (i + length > text.size()) return i;
    auto second = static_cast<unsigned char>(text[i + 1]);
    if (second < lo || second > hi) return i;
    for (size_t k = 2; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if (next < 0x80 || next > 0xBF) return i;
    }
    i += length;
  }
  return std::nullopt;
}

// Line (from 1) and column (from 0, in characters) of a byte offset in valid
// UTF-8 text, counted as the lexers count them.
std::pair<size_t, size_t> position(std::string_view text, size_t offset) {
  size_t line = 1;
  size_t column = 0;
  for (size_t i = 0; i < offset; ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b == '\n') {
      ++line;
      column = 0;
    } else if ((b & 0xC0) != 0x80) {
      ++column;
    }
  }
  return {line, column};
}

}  // namespace

std::optional<std::string> checkInputBounds(std::string_view sql) {
  // The size is judged first, so the UTF-8 scan never runs over more than the limit.
  if (sql.size() > kMaxSqlBytes) {
    return fmt::format("SQL text is too long to check: {} bytes, the limit is {}", sql.size(), kMaxSqlBytes);
  }
  if (auto bad = firstInvalidUtf8(sql)) {
    auto [line, column] = position(sql, *bad);
    return fmt::format("line {}:{} SQL text is not valid UTF-8", line, column);
  }
  return std::nullopt;
}

BufferedTokenSource::BufferedTokenSource(antlr4::Lexer& lexer, const DialectTokens& dialect) : lexer_(lexer) {
  // Errors raised inside nextToken() below arrive in syntaxError() and wait in pending_errors_ for
  // the token being read.
  lexer_.addErrorListener(this);
  auto is_one_of = [](const std::vector<size_t>& types, size_t type) {
    return std::find(types.begin(), types.end(), type) != types.end();
  };
  int depth = 0;
  int prefix_run = 0;
  size_t last_default_type = antlr4::Token::INVALID_TYPE;
  while (true) {
    std::unique_ptr<antlr4::Token> token = lexer_.nextToken();
    const size_t type = token->getType();
    if (token->getChannel() == antlr4::Token::DEFAULT_CHANNEL && type != antlr4::Token::EOF) {
      last_default_type = type;
      if (is_one_of(dialect.opening, type)) {
        ++depth;
      } else if (is_one_of(dialect.closing, type)) {
        // A closer without an opener must not push the depth below 0, or as many later openers
        // would go uncounted.
        depth = std::max(depth - 1, 0);
      }
      // For "(NOT NOT a" the sum of depth and run goes 1, 2, 3 and falls back to 1 at a.
      prefix_run = is_one_of(dialect.prefix_operators, type) ? prefix_run + 1 : 0;
      if (depth + prefix_run > kMaxNestingDepth) {
        refusal_ = fmt::format("line {}:{} SQL text is nested deeper than {} levels", token->getLine(),
                               token->getCharPositionInLine(), kMaxNestingDepth);
        // The refused token is not stored and no end token follows, so after a refusal the buffer
        // is not fit for parsing.
        break;
      }
    }
    entries_.push_back({std::move(token), std::move(pending_errors_)});
    pending_errors_.clear();
    if (type == antlr4::Token::EOF) break;
  }
  // In runCheck the lexer outlives this object, so a listener left registered would dangle.
  lexer_.removeErrorListener(this);
  if (entries_.empty()) return;
  // The end position is copied now because nextToken() later moves the tokens out of entries_.
  const antlr4::Token& end = *entries_.back().token;
  end_index_ = end.getStartIndex();
  end_line_ = end.getLine();
  end_column_ = end.getCharPositionInLine();
  // Text with nothing but comments or blanks has no last token and gets no terminator.
  if (!refusal_ && dialect.terminator && last_default_type != antlr4::Token::INVALID_TYPE &&
      last_default_type != *dialect.terminator) {
    addTerminator(*dialect.terminator);
  }
}

// The added terminator stands where the text ends and reads as its end
// ("mismatched input '<EOF>'"), since the user never typed it. Lexer errors
// met on the way to the end come before it.
void BufferedTokenSource::addTerminator(size_t type) {
  Entry& eof = entries_.back();
  const antlr4::Token& end = *eof.token;
  auto token = lexer_.getTokenFactory()->create({&lexer_, lexer_.getInputStream()}, type, "<EOF>",
                                                antlr4::Token::DEFAULT_CHANNEL, end.getStartIndex(),
                                                end.getStartIndex() - 1, end.getLine(),
                                                end.getCharPositionInLine());
  // The insert below can move the entries and invalidate eof, so its errors are taken out first.
  Entry terminator{std::move(token), std::move(eof.errors_before)};
  eof.errors_before.clear();
  entries_.insert(entries_.end() - 1, std::move(terminator));
}

void BufferedTokenSource::syntaxError(antlr4::Recognizer*, antlr4::Token*, size_t line, size_t column,
                                      const std::string& message, std::exception_ptr) {
  // Set even when the cap below drops the error, because runCheck skips the fast pass on this
  // flag.
  has_lexer_errors_ = true;
  if (pending_errors_.size() < collectingErrorListener::kMaxErrors) pending_errors_.push_back({line, column, message});
}

std::unique_ptr<antlr4::Token> BufferedTokenSource::nextToken() {
  // After the end the parser may ask again; it gets the end again.
  if (next_ >= entries_.size()) {
    return lexer_.getTokenFactory()->create({&lexer_, lexer_.getInputStream()}, antlr4::Token::EOF, "<EOF>",
                                            antlr4::Token::DEFAULT_CHANNEL, end_index_, end_index_ - 1,
                                            end_line_, end_column_);
  }
  Entry& entry = entries_[next_++];
  // Errors go out when the stream first fetches the token. A rewound stream replays its own
  // buffer, so the second parse does not report them twice.
  if (forward_to_ != nullptr) {
    for (const LexError& e : entry.errors_before) {
      forward_to_->syntaxError(&lexer_, nullptr, e.line, e.column, e.message, nullptr);
    }
  }
  return std::move(entry.token);
}

size_t BufferedTokenSource::getLine() const {
  // Entries from next_ on still own their tokens; those before it were moved out and hold null.
  return next_ < entries_.size() ? entries_[next_].token->getLine() : lexer_.getLine();
}

size_t BufferedTokenSource::getCharPositionInLine() {
  return next_ < entries_.size() ? entries_[next_].token->getCharPositionInLine() : lexer_.getCharPositionInLine();
}

// The clock is read on every 256th call, so up to 255 calls may pass after the deadline before the
// throw.
size_t GuardedTokenStream::LA(ssize_t i) {
  // Reading the clock at every look-ahead would cost more than the parse.
  if ((++calls_ & 0xFF) == 0 && std::chrono::steady_clock::now() > deadline_) throw CheckTimeout{};
  return antlr4::CommonTokenStream::LA(i);
}

void GuardedTokenStream::consume() {
  antlr4::CommonTokenStream::consume();
  // The index has already moved here and counts hidden tokens too. The error names the token where
  // the prediction began, not the one it reached.
  if (predicting_ && index() - prediction_start_ > kMaxLookahead) {
    const antlr4::Token* start = get(prediction_start_);
    throw LookaheadTooFar{start->getLine(), start->getCharPositionInLine()};
  }
}

ssize_t GuardedTokenStream::mark() {
  predicting_ = true;
  prediction_start_ = index();
  return antlr4::CommonTokenStream::mark();
}

// From here consume() is unbounded again, as the parser itself must be able to walk the whole
// input.
void GuardedTokenStream::release(ssize_t marker) {
  predicting_ = false;
  antlr4::CommonTokenStream::release(marker);
}

namespace {

size_t cachedStates(const std::vector<antlr4::dfa::DFA>& dfas) {
  size_t states = 0;
  for (const auto& dfa : dfas) states += dfa.states.size();
  return states;
}

}  // namespace

CacheTrimmer::~CacheTrimmer() {
  try {
    // A thread outside a pool is treated as a first thread. Three further threads at 33333 states
    // each add at most 99999 to the first one's 200000.
    const size_t bound =
        ParsePool::ThreadIndex().value_or(0) == 0 ? kMaxCachedStates : kMaxCachedStatesOfFurtherThreads;
    auto* parser_sim = parser_.getInterpreter<antlr4::atn::ParserATNSimulator>();
    if (cachedStates(parser_sim->decisionToDFA) > bound) {
      parser_sim->clearDFA();
      parser_sim->getSharedContextCache().clear();
      caches_.memo.Clear();
    }
    auto* lexer_sim = lexer_.getInterpreter<antlr4::atn::LexerATNSimulator>();
    // The lexer has one DFA per mode. Their sum is held to the same bound separately, so either
    // side can be dropped while the other stays warm.
    size_t lexer_states = 0;
    for (size_t mode = 0; mode < lexer_.getModeNames().size(); ++mode) {
      lexer_states += lexer_sim->getDFA(mode).states.size();
    }
    if (lexer_states > bound) {
      lexer_sim->clearDFA();
      lexer_sim->getSharedContextCache().clear();
    }
  } catch (...) {
    // A failed trim leaves the caches as they are; the check's result stands.
  }
}

void DepthGuard::enterEveryRule(antlr4::ParserRuleContext*) {
  // With a limit of 700, the 701st rule open at once throws.
  if (++depth_ <= max_depth_) return;
  const antlr4::Token* at = parser_.getCurrentToken();
  throw TooDeep{at->getLine(), at->getCharPositionInLine()};
}

std::string tooDeepMessage(const DepthGuard::TooDeep& where) {
  return fmt::format("line {}:{} SQL text is nested too deeply to check", where.line, where.column);
}

std::string tooComplexMessage(const LookaheadTooFar& where) {
  return fmt::format("line {}:{} SQL text is too complex to check", where.line, where.column);
}

std::string timeoutMessage() {
  return fmt::format("SQL syntax check stopped after {}s: the text is too complex to check",
                     kCheckTimeBudget.count());
}

// Rethrows to learn the type, so the pointer must not be null. A std::exception adds its text;
// anything else, such as an int, gives the bare message.
std::string failureMessage(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return fmt::format("SQL syntax check failed: {}", e.what());
  } catch (...) {
  }
  return "SQL syntax check failed";
}

}  // namespace orvalis::sqlsyntax
