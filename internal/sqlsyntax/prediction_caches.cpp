/*
 * Gives lexers and parsers simulators that work on caches handed to them, and remembers the
 * outcomes of full-context predictions. Before such a run, computeStartState asks the memo. On a
 * hit, execATNWithFullContext returns the stored alternative; on a miss, the runtime does the work
 * while computeReachSet records the token types it looks at, and both are stored. Edge lookups and
 * the memo take no lock, so one set of caches must serve one thread at a time.
 */
#include "internal/sqlsyntax/prediction_caches.h"

namespace orvalis::sqlsyntax {

size_t FullContextMemo::KeyHash::operator()(const Key& key) const {
  // The order of the stack counts: with decision and precedence 0, {1, 2} hashes to 1000001 and
  // {2, 1} to 2000007.
  size_t h = key.decision * 31 + static_cast<size_t>(key.precedence);
  for (size_t state : key.stack) h = h * 1000003 ^ state;
  return h;
}

std::optional<size_t> FullContextMemo::Find(const Key& key, antlr4::TokenStream& input) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  const size_t start = input.index();
  std::optional<size_t> found;
  // An entry applies only if the upcoming token types equal the recorded ones. The stored run
  // looked no further, so the same types under the same key lead to the same answer.
  for (const Entry& entry : it->second) {
    input.seek(start);
    bool same = true;
    for (size_t k = 0; k < entry.tokens.size() && same; ++k) {
      const size_t type = input.LA(1);
      same = type == entry.tokens[k];
      // The same walk as the prediction's: it stays on the end of input.
      if (same && k + 1 < entry.tokens.size() && type != antlr4::Token::EOF) input.consume();
    }
    if (same) {
      found = entry.alt;
      break;
    }
  }
  input.seek(start);
  return found;
}

void FullContextMemo::Add(Key key, std::vector<size_t> tokens, size_t alt) {
  const size_t cost = tokens.size() + key.stack.size() + 4;
  // An entry counts its tokens, its stack and 4 more, so 3 tokens under a stack of 5 cost 12. When
  // the limit would be passed, the whole memo is dropped; that costs time but changes no answer.
  if (stored_ + cost > kMaxStored) Clear();
  stored_ += cost;
  entries_[std::move(key)].push_back({std::move(tokens), alt});
}

void FullContextMemo::Clear() {
  entries_.clear();
  stored_ = 0;
}

antlr4::dfa::DFAState* OwnCachesLexerSimulator::getExistingTargetState(antlr4::dfa::DFAState* s, size_t t) {
  // Larger values, the end of input among them, have no stored edge; null makes the runtime
  // compute the target.
  if (t > MAX_DFA_EDGE) return nullptr;
  auto it = s->edges.find(t - MIN_DFA_EDGE);
  return it == s->edges.end() ? nullptr : it->second;
}

antlr4::dfa::DFAState* OwnCachesParserSimulator::getExistingTargetState(antlr4::dfa::DFAState* previous, size_t t) {
  auto it = previous->edges.find(t);
  return it == previous->edges.end() ? nullptr : it->second;
}

// The innermost context comes first. Three nested contexts give two states, since the root has no
// parent.
FullContextMemo::Key MemoizingParserSimulator::keyFor(size_t decision, antlr4::RuleContext* ctx) const {
  FullContextMemo::Key key{decision, parser->getPrecedence(), {}};
  // The runtime builds the full context from the same chain: every context
  // that has a parent contributes its invoking state.
  for (auto* c = ctx; c != nullptr && c->parent != nullptr; c = dynamic_cast<antlr4::RuleContext*>(c->parent)) {
    key.stack.push_back(c->invokingState);
  }
  return key;
}

std::unique_ptr<antlr4::atn::ATNConfigSet> MemoizingParserSimulator::computeStartState(antlr4::atn::ATNState* p,
                                                                                       antlr4::RuleContext* ctx,
                                                                                       bool full_ctx) {
  found_.reset();
  if (full_ctx && _dfa != nullptr && _input != nullptr) {
    const size_t at = _input->index();
    // A full-context run starts over from the first token of the decision, so the lookup must too;
    // the position is put back afterwards.
    _input->seek(_startIndex);
    found_ = memo_.Find(keyFor(_dfa->decision, ctx), *_input);
    _input->seek(at);
    // The answer is known: the runtime only hands this set to the
    // full-context run below, which returns the answer without it.
    if (found_) return std::make_unique<antlr4::atn::ATNConfigSet>(true);
  }
  return antlr4::atn::ParserATNSimulator::computeStartState(p, ctx, full_ctx);
}

size_t MemoizingParserSimulator::execATNWithFullContext(antlr4::dfa::DFA& dfa, antlr4::dfa::DFAState* D,
                                                        antlr4::atn::ATNConfigSet* s0, antlr4::TokenStream* input,
                                                        size_t start_index,
                                                        antlr4::ParserRuleContext* outer_context) {
  if (found_) {
    const size_t alt = *found_;
    found_.reset();
    return alt;
  }
  looked_at_.clear();
  recording_ = true;
  size_t alt = 0;
  try {
    alt = antlr4::atn::ParserATNSimulator::execATNWithFullContext(dfa, D, s0, input, start_index, outer_context);
  } catch (...) {
    // No viable alternative, or the check was stopped: nothing to remember.
    recording_ = false;
    throw;
  }
  recording_ = false;
  memo_.Add(keyFor(dfa.decision, outer_context), std::move(looked_at_), alt);
  looked_at_ = {};
  return alt;
}

std::unique_ptr<antlr4::atn::ATNConfigSet> MemoizingParserSimulator::computeReachSet(
    antlr4::atn::ATNConfigSet* closure, size_t t, bool full_ctx) {
  // The full-context run reaches each token it looks at exactly once, here.
  if (recording_ && full_ctx) looked_at_.push_back(t);
  return antlr4::atn::ParserATNSimulator::computeReachSet(closure, t, full_ctx);
}

bool hasSemanticPredicates(const antlr4::atn::ATN& atn) {
  for (const antlr4::atn::ATNState* state : atn.states) {
    if (state == nullptr) continue;
    for (const antlr4::atn::Transition* transition : state->transitions) {
      // Precedence predicates have a transition type of their own and do not count here: the
      // memo's key holds the precedence they depend on.
      if (transition->getSerializationType() == antlr4::atn::Transition::PREDICATE) return true;
    }
  }
  return false;
}

void RecognizerCaches::prepare(const antlr4::atn::ATN& atn) {
  // The tables fill up as texts are read, so building them again would throw away what was
  // learned. Entry i belongs to decision i.
  if (ready) return;
  const size_t decisions = atn.getNumberOfDecisions();
  dfa.reserve(decisions);
  for (size_t i = 0; i < decisions; ++i) dfa.emplace_back(atn.getDecisionState(i), i);
  ready = true;
}

void GrammarCaches::install(antlr4::Lexer& recognizer) {
  lexer.prepare(recognizer.getATN());
  // The runtime deletes the simulator it replaces, the one on the shared
  // caches, which has not been used.
  recognizer.setInterpreter(
      new OwnCachesLexerSimulator(&recognizer, recognizer.getATN(), lexer.dfa, lexer.contexts));
}

void GrammarCaches::install(antlr4::Parser& recognizer) {
  parser.prepare(recognizer.getATN());
  if (!has_predicates) has_predicates = hasSemanticPredicates(recognizer.getATN());
  // A predicate may depend on more than token types, as OnlyAcceptableOps does on a token's text.
  // The memo compares types only, so a grammar with predicates goes without it.
  antlr4::atn::ParserATNSimulator* own =
      use_memo && !*has_predicates ? new MemoizingParserSimulator(&recognizer, recognizer.getATN(), parser.dfa, parser.contexts, memo)
              : new OwnCachesParserSimulator(&recognizer, recognizer.getATN(), parser.dfa, parser.contexts);
  recognizer.setInterpreter(own);
}

}  // namespace orvalis::sqlsyntax
