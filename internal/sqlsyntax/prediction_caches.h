#pragma once
// The prediction caches of one grammar on one parse thread. The runtime's
// generated recognizers share one set of caches per grammar across every
// thread, and the 4.9 runtime does not guard all of it (the DFA start states
// and several counters are written without locks), so each parse thread
// gives its lexers and parsers caches of its own instead. Used only on the
// thread that owns them.
//
// FullContextMemo remembers the answers of full-context predictions, which
// the runtime recomputes from scratch every time (T-SQL needs several per
// ordinary SELECT, a millisecond or more each). Without semantic predicates
// such an answer depends only on the decision, the rule invocation stack, the
// parser's precedence level and the tokens the prediction looked at, so an
// entry is reused only when all of those are the same. Grammars with
// semantic predicates keep the runtime's own simulator.

#include <cstddef>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "antlr4-runtime.h"

namespace orvalis::sqlsyntax {

class FullContextMemo {
 public:
  struct Key {
    size_t decision = 0;
    int precedence = 0;
    std::vector<size_t> stack;  // invoking states, innermost first
    bool operator==(const Key&) const = default;
  };

  // The remembered answer when the tokens from the stream's current position
  // on are those of an entry; the stream is left where it was.
  std::optional<size_t> Find(const Key& key, antlr4::TokenStream& input) const;
  void Add(Key key, std::vector<size_t> tokens, size_t alt);
  void Clear();
  size_t Size() const { return stored_; }

  // Past this many stored tokens and stack entries the memo starts over.
  static constexpr size_t kMaxStored = size_t{1} << 20;

 private:
  struct KeyHash {
    size_t operator()(const Key& key) const;
  };
  struct Entry {
    std::vector<size_t> tokens;
    size_t alt;
  };

  std::unordered_map<Key, std::vector<Entry>, KeyHash> entries_;
  size_t stored_ = 0;
};

// Simulators on caches that only their own thread touches. The runtime
// takes one process-wide lock for every step through a cached DFA, which
// makes parse threads wait on each other; these look up their own DFA
// without it (adding states and edges still takes the runtime's locks).
class OwnCachesLexerSimulator : public antlr4::atn::LexerATNSimulator {
 public:
  using antlr4::atn::LexerATNSimulator::LexerATNSimulator;

 protected:
  antlr4::dfa::DFAState* getExistingTargetState(antlr4::dfa::DFAState* s, size_t t) override;
};

class OwnCachesParserSimulator : public antlr4::atn::ParserATNSimulator {
 public:
  using antlr4::atn::ParserATNSimulator::ParserATNSimulator;

 protected:
  antlr4::dfa::DFAState* getExistingTargetState(antlr4::dfa::DFAState* previous, size_t t) override;
};

// A parser simulator that answers full-context predictions from the memo
// when it can and records those it computes.
class MemoizingParserSimulator : public OwnCachesParserSimulator {
 public:
  MemoizingParserSimulator(antlr4::Parser* parser, const antlr4::atn::ATN& atn,
                           std::vector<antlr4::dfa::DFA>& dfa, antlr4::atn::PredictionContextCache& contexts,
                           FullContextMemo& memo)
      : OwnCachesParserSimulator(parser, atn, dfa, contexts), memo_(memo) {}

 protected:
  std::unique_ptr<antlr4::atn::ATNConfigSet> computeStartState(antlr4::atn::ATNState* p, antlr4::RuleContext* ctx,
                                                               bool full_ctx) override;
  size_t execATNWithFullContext(antlr4::dfa::DFA& dfa, antlr4::dfa::DFAState* D, antlr4::atn::ATNConfigSet* s0,
                                antlr4::TokenStream* input, size_t start_index,
                                antlr4::ParserRuleContext* outer_context) override;
  std::unique_ptr<antlr4::atn::ATNConfigSet> computeReachSet(antlr4::atn::ATNConfigSet* closure, size_t t,
                                                             bool full_ctx) override;

 private:
  FullContextMemo::Key keyFor(size_t decision, antlr4::RuleContext* ctx) const;

  FullContextMemo& memo_;
  std::optional<size_t> found_;  // set by computeStartState for the next full-context run
  bool recording_ = false;
  std::vector<size_t> looked_at_;  // the tokens of the full-context run in progress
};

// True when some parser decision of the ATN can depend on a semantic
// predicate (precedence predicates of left-recursive rules do not count).
bool hasSemanticPredicates(const antlr4::atn::ATN& atn);

struct RecognizerCaches {
  std::vector<antlr4::dfa::DFA> dfa;
  antlr4::atn::PredictionContextCache contexts;
  bool ready = false;
  // Makes the caches for `atn` on first use.
  void prepare(const antlr4::atn::ATN& atn);
};

// One grammar's caches on one thread: made on the thread's first check of
// the grammar, and dropped past kMaxCachedStates (check_core.h) so that odd
// inputs cannot grow them without bound.
struct GrammarCaches {
  RecognizerCaches lexer;
  RecognizerCaches parser;
  FullContextMemo memo;
  // Tests turn the memo off to compare answers with the runtime's own.
  bool use_memo = true;
  std::optional<bool> has_predicates;  // of the parser's grammar, once known

  // Give the recognizer these caches in place of the shared ones; call
  // before it reads any input.
  void install(antlr4::Lexer& recognizer);
  void install(antlr4::Parser& recognizer);
};

}  // namespace orvalis::sqlsyntax
