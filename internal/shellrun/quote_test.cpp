#include "internal/shellrun/quote.h"

#include <gtest/gtest.h>

#include "internal/shellrun/local_runner.h"

namespace orvalis::shellrun {
namespace {

TEST(ShellQuote, QuotesEveryTextSoTheShellReadsItBack) {
  struct Case {
    std::string text, quoted;
  };
  const Case cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "'it'\\''s'"},
      {"''", "''\\'''\\'''"},
      {"$(touch pwned) `x` $HOME \\n", "'$(touch pwned) `x` $HOME \\n'"},
      {"two\nlines", "'two\nlines'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shellQuote(c.text), c.quoted) << c.text;
    EXPECT_EQ(shellEscape(c.text), c.quoted.substr(1, c.quoted.size() - 2)) << c.text;

    // The real shell gives back exactly the text, with nothing expanded.
    ShellCommand cmd;
    cmd.command = "printf %s " + shellQuote(c.text);
    auto r = RunLocal(base::Context::Background(), cmd, {});
    EXPECT_EQ(r.exit_code, 0) << c.text;
    EXPECT_EQ(r.stdout_data.bytes, c.text);
  }
}

TEST(ValidEnvName, AcceptsOnlyShellIdentifiers) {
  for (const char* ok : {"A", "_", "a_b", "PATH", "X1", "_9"}) EXPECT_TRUE(ValidEnvName(ok)) << ok;
  for (const char* bad : {"", "1A", "A B", "A-B", "A=B", "A;id", "$(id)", "Ä", "A\n"}) {
    EXPECT_FALSE(ValidEnvName(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvalis::shellrun
