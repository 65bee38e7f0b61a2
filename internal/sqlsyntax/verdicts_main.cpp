// Prints the check's verdict for every text of the verdict corpus, and for
// whole files named as dialect:path, one line each: name, ok, message. Run it
// before and after a change to how the check parses and compare the outputs;
// any difference is a changed answer.

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "internal/sqlsyntax/validate_sql.h"
#include "internal/sqlsyntax/verdict_corpus.h"

namespace {

void print(const std::string& name, const orvalis::sqlsyntax::SqlValidation& got) {
  std::string message = got.message;
  for (char& c : message) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  std::cout << name << '\t' << (got.ok ? "ok" : "error") << '\t' << message << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvalis::sqlsyntax;
  for (const auto& text : VerdictCorpus()) print(text.name, ValidateSQL(text.dialect, text.sql, {}));
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto colon = arg.find(':');
    if (colon == std::string::npos) {
      std::cerr << "usage: sqlsyntax_verdicts [dialect:file ...]\n";
      return 2;
    }
    std::ifstream in(arg.substr(colon + 1), std::ios::binary);
    if (!in) {
      std::cerr << "cannot read " << arg.substr(colon + 1) << "\n";
      return 1;
    }
    std::stringstream content;
    content << in.rdbuf();
    print(arg, ValidateSQL(arg.substr(0, colon), content.str(), {}));
  }
  return 0;
}
