/*
 * Checks the atomic write in a real temporary directory: replacing a longer file under two modes,
 * and failing when the parent folder does not exist. Counting directory entries shows whether a
 * temporary file was left behind.
 */
#include "internal/base/file.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace orvalis::base {
namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A default-constructed directory_iterator is the end, so the distance is the number of entries;
// "." and ".." are skipped by the iterator.
std::size_t Entries(const std::string& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(WriteFileAtomically, ReplacesTheFileWithItsModeAndLeavesNoTemporaryFile) {
  testutil::TempDir dir;
  std::string path = dir.Join("target");
  // Longer than the new text, so an overwrite without truncation would leave a tail and fail the
  // comparison.
  std::ofstream(path) << "old text that is longer";
  ::chmod(path.c_str(), 0666);
  for (mode_t mode : {mode_t{0600}, mode_t{0644}}) {
    ASSERT_TRUE(WriteFileAtomically(path, "new\n", mode));
    EXPECT_EQ(Read(path), "new\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode);
    EXPECT_EQ(Entries(dir.path()), 1u);
  }
}

TEST(WriteFileAtomically, AFolderThatIsMissingIsAnErrorNamingThePath) {
  testutil::TempDir dir;
  auto written = WriteFileAtomically(dir.Join("missing/target"), "x", 0600);
  ASSERT_FALSE(written);
  // The temporary path starts with the target path, so an error about either one contains it.
  EXPECT_NE(written.error().message().find("missing/target"), std::string::npos) << written.error().message();
  EXPECT_EQ(Entries(dir.path()), 0u);
}

}  // namespace
}  // namespace orvalis::base
