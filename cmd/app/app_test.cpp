/*
 * Checks ResolveDataDir against a table of arguments, environment values and expected directories:
 * options win over the environment, the last option wins over earlier ones, and an empty variable
 * or an option without its value leads to the default.
 */
#include "cmd/app/app.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace orvalis::app {
namespace {

TEST(ResolveDataDir, OptionThenEnvironmentThenDefault) {
  struct Case {
    std::vector<std::string> args;
    const char* env;  // nullptr: unset
    std::string want;
  } cases[] = {
      {{"run", "-D", "/srv/a"}, "/env", "/srv/a"},
      {{"--datadir", "/srv/b", "run"}, nullptr, "/srv/b"},
      {{"-D", "/srv/a", "--datadir", "/srv/c", "run"}, nullptr, "/srv/c"},
      {{"run"}, "/env", "/env"},
      {{"run"}, "", kDefaultDataDir},
      {{"run"}, nullptr, kDefaultDataDir},
      {{"run", "-D"}, nullptr, kDefaultDataDir},
  };
  for (const auto& c : cases) {
    // Each row sets or clears the variable itself, so a value left by the row before cannot leak
    // in.
    if (c.env != nullptr) {
      setenv("ORVALIS_DATA_DIR", c.env, 1);
    } else {
      unsetenv("ORVALIS_DATA_DIR");
    }
    EXPECT_EQ(ResolveDataDir(c.args), c.want) << testing::PrintToString(c.args);
  }
  unsetenv("ORVALIS_DATA_DIR");
}

}  // namespace
}  // namespace orvalis::app
