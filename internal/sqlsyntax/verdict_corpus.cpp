#include "internal/sqlsyntax/verdict_corpus.h"

#include <map>
#include <sstream>

namespace orvalis::sqlsyntax {

namespace {

const std::map<std::string, std::vector<std::string>>& seeds() {
  static const std::map<std::string, std::vector<std::string>> all = {
      {"postgres",
       {
           "SELECT 1",
           "select * from t where a = 1;",
           "CREATE TEMPORARY VIEW v AS SELECT 1;",
           "CREATE UNLOGGED TABLE t (id int primary key, name text not null default 'x')",
           "SELECT $$a$$, $tag$ x $$ y $tag$",
           "SELECT a[1:2], 2 << 1, 4 >> 1, 'a' || 'b', x::int FROM t",
           "SELECT u.id, count(*) AS n FROM users u JOIN orders o ON o.user_id = u.id WHERE o.total > 10 "
           "GROUP BY u.id HAVING count(*) > 2 ORDER BY 2 DESC LIMIT 10 OFFSET 5",
           "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 5) SELECT sum(n) FROM r",
           "INSERT INTO t (a, b) VALUES (1, 'x'), (2, 'y') ON CONFLICT (a) DO UPDATE SET b = EXCLUDED.b RETURNING *",
           "UPDATE t SET a = a + 1 WHERE b IN (SELECT b FROM u WHERE c IS NOT NULL)",
           "DELETE FROM t USING u WHERE t.id = u.id AND u.flag",
           "SELECT CASE WHEN a > 1 THEN 'x' ELSE 'y' END, coalesce(b, 0), row_number() OVER (PARTITION BY c "
           "ORDER BY d) FROM t",
           "ALTER TABLE t ADD COLUMN c jsonb, DROP COLUMN d, ALTER COLUMN e SET NOT NULL",
           "CREATE FUNCTION f(a int) RETURNS int LANGUAGE sql AS $$ SELECT a + 1 $$",
           "BEGIN; LOCK TABLE t IN SHARE MODE; COMMIT;",
           "SELECT 5 !",
       }},
      {"mysql",
       {
           "SELECT 1",
           "SELECT 1; SELECT 2",
           "SELECT `a` FROM t WHERE b = \"x\"",
           "SELECT COUNT(*), CURRENT_DATE(), MID('abc', 1, 1), STDDEV(a) FROM t",
           "SELECT t.select FROM t",
           "SELECT 1 /*!80000 FROM dual */",
           "SELECT u.id, count(*) AS n FROM users u JOIN orders o ON o.user_id = u.id WHERE o.total > 10 "
           "GROUP BY u.id HAVING count(*) > 2 ORDER BY 2 DESC LIMIT 5, 10",
           "INSERT INTO t (a, b) VALUES (1, 'x'), (2, 'y') ON DUPLICATE KEY UPDATE b = VALUES(b)",
           "UPDATE t SET a = a + 1 WHERE b IN (SELECT b FROM u WHERE c IS NOT NULL) LIMIT 3",
           "DELETE t FROM t JOIN u ON t.id = u.id WHERE u.flag = 1",
           "CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(20) NOT NULL DEFAULT 'x') "
           "ENGINE=InnoDB",
           "ALTER TABLE t ADD COLUMN c JSON, DROP COLUMN d",
           "SELECT CASE WHEN a > 1 THEN 'x' ELSE 'y' END, IFNULL(b, 0) FROM t FOR UPDATE",
           "WITH r AS (SELECT 1 AS n) SELECT n FROM r UNION SELECT 2",
           "SELECT 18446744073709551616, 4294967295, _utf8mb4'abc', 'a' || 'b', NOT 1",
       }},
      {"sqlite",
       {
           "SELECT 1",
           "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL)",
           "SELECT x'0A', \"col\", [col], `col` FROM t",
           "SELECT u.id, count(*) AS n FROM users u JOIN orders o ON o.user_id = u.id WHERE o.total > 10 "
           "GROUP BY u.id HAVING count(*) > 2 ORDER BY 2 DESC LIMIT 10 OFFSET 5",
           "INSERT INTO t (a, b) VALUES (1, 'x'), (2, 'y') ON CONFLICT (a) DO UPDATE SET b = excluded.b",
           "UPDATE t SET a = a + 1 WHERE b IN (SELECT b FROM u WHERE c IS NOT NULL)",
           "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 5) SELECT sum(n) FROM r",
           "CREATE INDEX IF NOT EXISTS i ON t (a, b DESC) WHERE a > 0",
           "SELECT CASE WHEN a > 1 THEN 'x' ELSE 'y' END, ifnull(b, 0), row_number() OVER (ORDER BY c) FROM t",
           "BEGIN; DELETE FROM t WHERE id = ?1; COMMIT;",
           "CREATE TRIGGER tr AFTER INSERT ON t BEGIN UPDATE u SET n = n + 1; END",
       }},
      {"tsql",
       {
           "SELECT 1",
           "SELECT TOP 5 * FROM t WITH (NOLOCK)",
           "select [a b] from dbo.t where n = N'x'",
           "CREATE INDEX i ON t (a) WITH (FILLFACTOR = 80)",
           "SELECT APP_NAME()",
           "SELECT u.id, u.name, count(*) AS orders FROM users u JOIN orders o ON o.user_id = u.id "
           "WHERE o.total > 10 AND u.name LIKE 'a%' GROUP BY u.id, u.name HAVING count(*) > 2 ORDER BY 3 DESC",
           "INSERT INTO dbo.t (a, b) OUTPUT inserted.a VALUES (1, 'x'), (2, 'y')",
           "UPDATE t SET a = a + 1 FROM t JOIN u ON t.id = u.id WHERE u.flag = 1",
           "DELETE FROM t WHERE id IN (SELECT id FROM u WHERE c IS NOT NULL)",
           "MERGE INTO t AS d USING s ON d.id = s.id WHEN MATCHED THEN UPDATE SET d.v = s.v "
           "WHEN NOT MATCHED THEN INSERT (id, v) VALUES (s.id, s.v);",
           "CREATE TABLE t (id INT IDENTITY(1,1) PRIMARY KEY, name NVARCHAR(20) NOT NULL DEFAULT 'x')",
           "DECLARE @n INT = 5; WHILE @n > 0 BEGIN SET @n = @n - 1; PRINT @n; END",
           "IF EXISTS (SELECT 1 FROM sys.tables WHERE name = 't') DROP TABLE t ELSE PRINT 'none'",
           "WITH r AS (SELECT id, ROW_NUMBER() OVER (PARTITION BY a ORDER BY b) AS rn FROM t) "
           "SELECT * FROM r WHERE rn = 1",
           "CREATE PROCEDURE p @a INT AS BEGIN SET NOCOUNT ON; SELECT a FROM t WHERE a = @a; END",
           "SELECT CASE WHEN a > 1 THEN 'x' ELSE 'y' END, ISNULL(b, 0), CAST(c AS VARCHAR(10)) FROM t",
           "BEGIN TRAN; UPDATE t SET a = 1; COMMIT TRAN;",
       }},
  };
  return all;
}

std::vector<std::string> words(const std::string& sql) {
  std::vector<std::string> out;
  std::istringstream in(sql);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string join(const std::vector<std::string>& ws) {
  std::string out;
  for (const auto& w : ws) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

void addVariants(const std::string& dialect, const std::string& seed_name, const std::string& sql,
                 std::vector<CorpusText>& out) {
  out.push_back({dialect, seed_name, sql});
  const auto ws = words(sql);
  for (size_t i = 0; i < ws.size(); ++i) {
    auto deleted = ws;
    deleted.erase(deleted.begin() + static_cast<std::ptrdiff_t>(i));
    out.push_back({dialect, seed_name + "/delete-" + std::to_string(i), join(deleted)});
    auto doubled = ws;
    doubled.insert(doubled.begin() + static_cast<std::ptrdiff_t>(i), ws[i]);
    out.push_back({dialect, seed_name + "/double-" + std::to_string(i), join(doubled)});
    if (i + 1 < ws.size()) {
      auto swapped = ws;
      std::swap(swapped[i], swapped[i + 1]);
      out.push_back({dialect, seed_name + "/swap-" + std::to_string(i), join(swapped)});
    }
    for (const char* stray : {"(", ")", ","}) {
      auto broken = ws;
      broken.insert(broken.begin() + static_cast<std::ptrdiff_t>(i), stray);
      out.push_back({dialect, seed_name + "/stray" + stray + "-" + std::to_string(i), join(broken)});
    }
  }
}

}  // namespace

std::vector<std::string> CorpusSeeds(const std::string& dialect) {
  auto it = seeds().find(dialect);
  return it == seeds().end() ? std::vector<std::string>{} : it->second;
}

std::vector<CorpusText> VerdictCorpus() {
  std::vector<CorpusText> out;
  for (const auto& [dialect, list] : seeds()) {
    for (size_t i = 0; i < list.size(); ++i) {
      addVariants(dialect, dialect + "/" + std::to_string(i), list[i], out);
    }
  }
  // Several statements in one text, the way scripts arrive.
  for (const auto& [dialect, list] : seeds()) {
    std::string script;
    for (const auto& sql : list) script += sql + (dialect == "tsql" ? "\n" : ";\n");
    out.push_back({dialect, dialect + "/script", script});
  }
  out.push_back({"tsql", "tsql/large-one-error", LargeTSQLWithOneError(22 << 10)});
  return out;
}

std::string LargeTSQLWithOneError(size_t bytes) {
  const auto& list = seeds().at("tsql");
  std::string text;
  for (size_t round = 0; text.size() < bytes; ++round) {
    // Names change from round to round so the text is not one statement
    // repeated; the shapes stay those of the seeds.
    const std::string suffix = std::to_string(round);
    for (const auto& sql : list) {
      std::string renamed;
      for (const auto& w : words(sql)) {
        renamed += (w == "t" || w == "u") ? w + suffix : w;
        renamed += ' ';
      }
      text += renamed + "\n";
    }
  }
  return text + "SELECT (1 + 2 FROM t;\n";
}

}  // namespace orvalis::sqlsyntax
