#include "internal/sqlsyntax/validate_sql.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/sqlsyntax/checks.h"
#include "internal/sqlsyntax/verdict_corpus.h"

namespace orvalis::sqlsyntax {
namespace {

using sqlutil::Value;

struct Case {
  const char* dialect;
  std::string sql;
  // Empty for valid text; otherwise the start of the message ("line L:C ...").
  // Messages that list expected tokens run to hundreds of entries, so those
  // cases give the part up to the list.
  std::string error_prefix;
};

void ExpectCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SqlValidation got = ValidateSQL(c.dialect, c.sql, {});
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(got.ok) << c.dialect << ": " << c.sql << "\n  " << got.message;
      EXPECT_EQ(got.message, "");
    } else {
      EXPECT_FALSE(got.ok) << c.dialect << ": " << c.sql;
      EXPECT_EQ(got.message.substr(0, c.error_prefix.size()), c.error_prefix) << c.dialect << ": " << c.sql;
    }
  }
}

TEST(ValidateSQL, PostgreSQL) {
  ExpectCases({
      {"postgres", "SELECT 1", ""},
      {"postgres", "select * from t where a = 1;", ""},
      // Runtime 4.9 rejects this without the regrouping of large blocks.
      {"postgres", "CREATE TEMPORARY VIEW v AS SELECT 1;", ""},
      {"postgres", "CREATE UNLOGGED TABLE t (id int)", ""},
      {"postgres", "SELECT $$a$$, $tag$ x $$ y $tag$", ""},
      {"postgres", "SELECT a[1:2], 2 << 1, 4 >> 1, 'a' || 'b', x::int FROM t", ""},
      {"postgres", "SELECT 名前 FROM t", ""},
      {"postgres", "SELECT E'\\n', U&'x', B'01', X'1F'", ""},
      {"postgres", "SELECT 1; SELECT 2", ""},
      {"postgres", "SELECT 5 !", ""},
      {"postgres", "SELEC 1", "line 1:0 mismatched input 'SELEC' expecting <EOF>"},
      // Literal names survive the case expansion of the lexer.
      {"postgres", "SELECT a, FROM t", "line 1:10 extraneous input 'FROM' expecting {'(', '*', '+', '-', PARAM"},
      {"postgres", "CREATE TABLE t (id int,);", "line 1:23 mismatched input ')' expecting {'JSON', "},
      // "1..2" is the integer 1 followed by "..", at the right column.
      {"postgres", "SELECT 1..2", "line 1:8 no viable alternative at input '..'"},
      {"postgres", "SELECT 1 /* c", "line 1:9 no viable alternative at input '/* c'"},
      {"generic", "SELEC 1", "line 1:0 mismatched input 'SELEC' expecting <EOF>"},
      {"generic", "CREATE TEMPORARY VIEW v AS SELECT 1;", ""},
  });
}

TEST(ValidateSQL, MySQL) {
  ExpectCases({
      {"mysql", "SELECT 1", ""},
      {"mysql", "SELECT 1;", ""},
      {"mysql", "SELECT 1 -- c", ""},
      {"mysql", "SELECT 1; # c", ""},
      {"mysql", "SELECT 1 # c", ""},
      {"mysql", "-- only a comment", ""},
      {"mysql", "SELECT 1; SELECT 2", ""},
      // Text after the first statement is checked too.
      {"mysql", "SELECT 1; garbage", "line 1:10 extraneous input 'garbage' expecting {<EOF>, '(', ALTER_SYMBOL"},
      {"mysql", "SELECT 1;;", "line 1:9 extraneous input ';' expecting {<EOF>, '('"},
      {"mysql", "SELECT 1 FROM", "line 1:13 no viable alternative at input 'SELECT 1 FROM<EOF>'"},
      {"mysql", "SELECT `a` FROM t WHERE b = \"x\"", ""},
      {"mysql", "SELECT COUNT(*), CURRENT_DATE(), MID('abc', 1, 1), STDDEV(a) FROM t", ""},
      // A function name is a keyword only right before "(".
      {"mysql", "SELECT COUNT (*) FROM t", "line 1:14 no viable alternative at input 'SELECT COUNT (*'"},
      // A keyword after "." is a name, and the tokens after it keep their columns.
      {"mysql", "SELECT t.select FROM t", ""},
      {"mysql", "SELECT a.b c d", "line 1:13 extraneous input 'd' expecting ';'"},
      // Version comments: code for this server version, hidden for later ones.
      {"mysql", "SELECT 1 /*!80000 FROM dual */", ""},
      {"mysql", "/*!99999 garbage */ SELECT 1", ""},
      {"mysql", "/*!80000 garbage */ SELECT 1", "line 1:9 extraneous input 'garbage' expecting {"},
      {"mysql", "SELECT 18446744073709551616, 4294967295, _utf8mb4'abc', 'a' || 'b', NOT 1", ""},
      // The lexer's error comes first, before the parser's at the end.
      {"mysql", "SELECT 'unterminated", "line 1:7 token recognition error at: ''unterminated'"},
  });
}

TEST(ValidateSQL, SQLite) {
  ExpectCases({
      {"sqlite", "SELECT 1", ""},
      {"sqlite", "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL)", ""},
      {"sqlite", "SELECT x'0A', \"col\", [col], `col` FROM t", ""},
      {"sqlite", "select 1; garbage", "line 1:10 extraneous input 'garbage' expecting <EOF>"},
      {"sqlite", "SELECT (1 + 2 FROM t;", "line 1:14 mismatched input 'FROM' expecting {')', ','}"},
      {"sqlite", "SELEC 1", "line 1:0 mismatched input 'SELEC' expecting <EOF>"},
  });
}

TEST(ValidateSQL, TSQL) {
  ExpectCases({
      {"tsql", "SELECT 1", ""},
      {"tsql", "SELECT TOP 5 * FROM t WITH (NOLOCK)", ""},
      {"tsql", "select [a b] from dbo.t where n = N'x'", ""},
      // The parser names the lexer's literals 'WITH' and 'TO'.
      {"tsql", "CREATE INDEX i ON t (a) WITH (FILLFACTOR = 80)", ""},
      {"tsql", "SELECT APP_NAME()", ""},
      // A bare name is a procedure call.
      {"tsql", "SELEC 1", ""},
      {"tsql", "SELECT (1 + 2 FROM t;", "line 1:14 missing ')' at 'FROM'"},
      {"tsql", "SELECT 1 \" 2", "line 1:9 token recognition error at: '\" 2'"},
  });
}

TEST(ValidateSQL, ReportsOnlyTheFirstError) {
  SqlValidation got = ValidateSQL("sqlite", "SELEC 1; SELEC 2", {});
  EXPECT_EQ(got.message, "line 1:0 mismatched input 'SELEC' expecting <EOF>");
}

TEST(ValidateSQL, BlankTextIsValidWhateverTheDialect) {
  for (const char* dialect : {"postgres", "oracle", ""}) {
    SqlValidation got = ValidateSQL(dialect, " \t\n ", {});
    EXPECT_TRUE(got.ok) << dialect;
    EXPECT_EQ(got.message, "");
  }
}

TEST(ValidateSQL, DialectWordsAreExact) {
  for (const char* dialect : {"Postgres", "MYSQL", "", "oracle"}) {
    SqlValidation got = ValidateSQL(dialect, "SELECT 1", {});
    EXPECT_FALSE(got.ok) << dialect;
    EXPECT_EQ(got.message, "unsupported dialect") << dialect;
  }
}

TEST(ValidateSQL, TemplateVariables) {
  const std::string missing_id = "template variable \"id\" is defined in SQL but not provided";
  struct TemplateCase {
    const char* dialect;
    const char* sql;
    TemplateVariables vars;
    bool ok;
    std::string message;
  };
  const TemplateCase cases[] = {
      {"postgres", "SELECT {{ id }}", {}, false, missing_id},
      {"postgres", "SELECT {{ id }}", {{"id", Value(5)}}, true, ""},
      // Checked before the dialect.
      {"oracle", "SELECT {{ id }}", {}, false, missing_id},
      // Null counts as provided.
      {"postgres", "SELECT 1 -- {{ x }}", {{"x", Value(nullptr)}}, true, ""},
      // Only the first missing name is reported.
      {"postgres", "SELECT {{ a }}, {{ b }}, {{ a }}", {}, false,
       "template variable \"a\" is defined in SQL but not provided"},
      // Not a reference: it reaches the parser as written.
      {"postgres", "SELECT {{ 1x }}", {}, false, "line 1:7 "},
      {"mysql", "SELECT * FROM {{ table }} WHERE id = {{id}}", {{"table", Value("users")}, {"id", Value(7)}}, true,
       ""},
      // The value is written in as text, so it is checked as SQL.
      {"sqlite", "SELECT {{ x }}", {{"x", Value("1 FROM")}}, false, "line 1:13 "},
  };
  for (const auto& c : cases) {
    SqlValidation got = ValidateSQL(c.dialect, c.sql, c.vars);
    EXPECT_EQ(got.ok, c.ok) << c.sql;
    EXPECT_EQ(got.message.substr(0, c.message.size()), c.message) << c.sql;
    if (c.ok) {
      EXPECT_EQ(got.message, "");
    }
  }
}

std::string Repeat(const std::string& piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ValidateSQL, RefusesInputItCannotCheckSafely) {
  const char* dialects[] = {"postgres", "mysql", "sqlite", "tsql"};
  const int deep = kMaxNestingDepth + 1;
  struct Refusal {
    std::string sql;
    std::string message;
  };
  const Refusal refusals[] = {
      {"SELECT '\xff'", "line 1:8 SQL text is not valid UTF-8"},
      {"SELECT 1,\n  'é\xc3'", "line 2:4 SQL text is not valid UTF-8"},
      {"SELECT '\xc0\xaf'", "line 1:8 SQL text is not valid UTF-8"},          // overlong "/"
      {"SELECT '\xed\xa0\x80'", "line 1:8 SQL text is not valid UTF-8"},      // surrogate
      {"SELECT '\xf4\x90\x80\x80'", "line 1:8 SQL text is not valid UTF-8"},  // above U+10FFFF
      {"SELECT " + std::string(kMaxSqlBytes, '1'),
       "SQL text is too long to check: " + std::to_string(kMaxSqlBytes + 7) + " bytes, the limit is " +
           std::to_string(kMaxSqlBytes)},
      {"SELECT " + Repeat("(", deep) + "1" + Repeat(")", deep), "line 1:107 SQL text is nested deeper than 100 levels"},
      {"SELECT " + Repeat("- ", deep) + "1", "line 1:207 SQL text is nested deeper than 100 levels"},
      {"SELECT " + Repeat("CASE WHEN 1 THEN ", deep) + "1" + Repeat(" END", deep),
       "line 1:1707 SQL text is nested deeper than 100 levels"},
      // Up to the end of the limit: refused at once, without parsing.
      {"SELECT " + Repeat("(", kMaxSqlBytes - 7), "line 1:107 SQL text is nested deeper than 100 levels"},
  };
  for (const char* dialect : dialects) {
    for (const auto& r : refusals) {
      SqlValidation got = ValidateSQL(dialect, r.sql, {});
      EXPECT_FALSE(got.ok) << dialect << ": " << r.sql.substr(0, 40);
      EXPECT_EQ(got.message, r.message) << dialect << ": " << r.sql.substr(0, 40);
    }
  }
}

TEST(ValidateSQL, AcceptsNestingUpToTheLimit) {
  const std::string parens = "SELECT " + Repeat("(", kMaxNestingDepth) + "1" + Repeat(")", kMaxNestingDepth);
  // Brackets inside strings and comments are no nesting.
  const std::string quoted = "SELECT '" + Repeat("(", 5000) + "' /* " + Repeat("(", 5000) + " */";
  const std::string subqueries = "SELECT * FROM t WHERE a IN " +
                                 Repeat("(SELECT a FROM t WHERE a IN ", kMaxNestingDepth - 1) + "(1)" +
                                 Repeat(")", kMaxNestingDepth - 1);
  for (const char* dialect : {"postgres", "mysql", "sqlite", "tsql"}) {
    for (const auto& sql : {parens, quoted, subqueries}) {
      SqlValidation got = ValidateSQL(dialect, sql, {});
      EXPECT_TRUE(got.ok) << dialect << ": " << sql.substr(0, 60) << "\n  " << got.message.substr(0, 200);
    }
  }
}

TEST(ValidateSQL, StopsNestingWithoutBracketsInTheParser) {
  // BEGIN ... END blocks do not count as brackets; the parser's own depth
  // bound stops them.
  const std::string blocks = Repeat("BEGIN ", 1000) + "SELECT 1" + Repeat(" END", 1000);
  SqlValidation got = ValidateSQL("tsql", blocks, {});
  EXPECT_FALSE(got.ok);
  EXPECT_TRUE(got.message.ends_with("SQL text is nested too deeply to check")) << got.message;
}

TEST(ValidateSQL, ConcurrentChecksOfOneDialectAgree) {
  const std::vector<std::pair<std::string, bool>> statements = {
      {"SELECT a, b FROM t WHERE c = 1 ORDER BY a", true},
      {"CREATE TEMPORARY VIEW v AS SELECT 1;", true},
      {"SELECT a, FROM t", false},
      {"UPDATE t SET a = a + 1 WHERE b IN (SELECT b FROM u)", true},
  };
  std::vector<std::string> expected;
  for (const auto& [sql, ok] : statements) {
    SqlValidation got = ValidateSQL("postgres", sql, {});
    ASSERT_EQ(got.ok, ok) << sql;
    expected.push_back(got.message);
  }
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 25; ++round) {
        for (size_t i = 0; i < statements.size(); ++i) {
          size_t k = (i + t) % statements.size();
          if (ValidateSQL("postgres", statements[k].first, {}).message != expected[k]) ++mismatches[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (size_t t = 0; t < mismatches.size(); ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace orvalis::sqlsyntax

namespace orvalis::sqlsyntax {
namespace {

// A large T-SQL text with one error keeps its parse thread busy for seconds
// (a procedure body runs to the end of the batch, and each statement in it
// needs a long full-context prediction); checks asked meanwhile go to another
// thread and answer while it still runs.
TEST(ValidateSQL, ALargeTSQLCheckDoesNotHoldUpTheOthers) {
  const auto seeds = CorpusSeeds("tsql");
  std::vector<SqlValidation> expected;
  for (const auto& sql : seeds) expected.push_back(ValidateSQL("tsql", sql, {}));

  std::atomic<bool> large_done = false;
  SqlValidation large;
  std::thread slow([&] {
    large = ValidateSQL("tsql", LargeTSQLWithOneError(22 << 10), {});
    large_done = true;
  });
  int answered_meanwhile = 0;
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < seeds.size(); ++i) {
      SqlValidation got = ValidateSQL("tsql", seeds[i], {});
      EXPECT_EQ(got.ok, expected[i].ok) << seeds[i];
      EXPECT_EQ(got.message, expected[i].message) << seeds[i];
      if (!large_done) ++answered_meanwhile;
    }
  }
  slow.join();
  EXPECT_EQ(answered_meanwhile, static_cast<int>(3 * seeds.size()));
  EXPECT_FALSE(large.ok);
}

}  // namespace
}  // namespace orvalis::sqlsyntax
