#pragma once
// A corpus of SQL texts per dialect for comparing the check's verdicts across
// changes to how it parses: seed statements of our own, each also in every
// variant that deletes, doubles or swaps one of its words, or breaks it with a
// stray bracket or comma, so that invalid texts of every shape reach the
// error paths. Deterministic: the same build gives the same corpus.

#include <string>
#include <vector>

namespace orvalis::sqlsyntax {

struct CorpusText {
  std::string dialect;
  std::string name;  // seed number and variant, e.g. "tsql/3/swap-4"
  std::string sql;
};

// Every seed of every dialect with all its variants.
std::vector<CorpusText> VerdictCorpus();

// The seeds only, for a dialect ("postgres", "mysql", "sqlite", "tsql").
std::vector<std::string> CorpusSeeds(const std::string& dialect);

// A T-SQL batch of about `bytes` bytes of varied statements that ends in one
// syntax error: the kind of text that takes the full prediction seconds.
std::string LargeTSQLWithOneError(size_t bytes);

}  // namespace orvalis::sqlsyntax
