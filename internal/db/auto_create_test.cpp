#include "internal/db/auto_create.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "internal/db/embedded_schema.h"
#include "internal/testutil/testutil.h"

namespace orvalis::db {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string Reference() {
  auto bytes = EmbeddedSchemaDB();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(EnsureSQLiteFile, WritesTheReferenceIntoMissingDirectories) {
  testutil::TempDir dir;
  mode_t old_mask = umask(0);
  std::string path = dir.Join("a/b/orvalis.db");
  auto created = EnsureSQLiteFile(path);
  umask(old_mask);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_TRUE(*created);
  EXPECT_EQ(ReadAll(path), Reference());
  struct stat st {};
  ASSERT_EQ(stat(dir.Join("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0770u);
  ASSERT_EQ(stat(dir.Join("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0770u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_NE(stat((path + ".tmp").c_str(), &st), 0) << "temporary file left behind";
}

TEST(EnsureSQLiteFile, NeverTouchesWhatExists) {
  struct Case {
    const char* name;
    std::string content;  // empty: make a directory there
    bool directory;
  } cases[] = {
      {"empty file", "", false},
      {"not a database", "hello, this is not sqlite", false},
      {"directory", "", true},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    std::string path = dir.Join("orvalis.db");
    if (c.directory) {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    } else {
      WriteAll(path, c.content);
    }
    auto created = EnsureSQLiteFile(path);
    ASSERT_TRUE(created.has_value()) << c.name;
    EXPECT_FALSE(*created) << c.name;
    if (!c.directory) {
      EXPECT_EQ(ReadAll(path), c.content) << c.name;
    }
  }
}

TEST(EnsureSQLiteFile, OverwritesALeftoverTemporaryFile) {
  testutil::TempDir dir;
  std::string path = dir.Join("orvalis.db");
  WriteAll(path + ".tmp", std::string(1 << 20, 'x'));  // larger than the reference
  auto created = EnsureSQLiteFile(path);
  ASSERT_TRUE(created.has_value());
  EXPECT_TRUE(*created);
  EXPECT_EQ(ReadAll(path), Reference());
}

TEST(EnsureSQLiteFile, Errors) {
  testutil::TempDir dir;
  WriteAll(dir.Join("plainfile"), "x");
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {"", "dbPath is empty"},
      {dir.Join("plainfile/orvalis.db"), "stat " + dir.Join("plainfile/orvalis.db") + ": not a directory"},
      {dir.Join("plainfile/sub/orvalis.db"), "stat " + dir.Join("plainfile/sub/orvalis.db") + ": not a directory"},
  };
  for (const auto& c : cases) {
    auto created = EnsureSQLiteFile(c.path);
    ASSERT_FALSE(created.has_value()) << c.path;
    EXPECT_EQ(created.error().message(), c.message);
  }
}

}  // namespace
}  // namespace orvalis::db
