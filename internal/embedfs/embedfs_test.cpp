/*
 * Checks the embedded tree against a fixture: first the whole table and the bytes of its files,
 * then the path rules on sub-trees. The second test works on Sub("dist"), so its paths have no
 * "dist/" in front, and it cuts a further sub-tree from that one to cover nested prefixes.
 */
#include "internal/embedfs/embedfs.h"

#include <gtest/gtest.h>

namespace orvalis::embedfs::testing {
const Tree& FixtureTree();  // testdata/ under "dist", made by embedgen
}

namespace orvalis::embedfs {
namespace {

using testing::FixtureTree;

TEST(EmbedTree, HoldsEveryFolderAndFileSortedWithTheirBytes) {
  std::vector<std::string> paths;
  // The "/" added here marks folders in the comparison; the stored paths have none at the end.
  for (const auto& e : FixtureTree().entries()) paths.push_back(std::string(e.path) + (e.is_dir ? "/" : ""));
  EXPECT_EQ(paths, (std::vector<std::string>{"dist/", "dist/assets/", "dist/assets/app.js",
                                             "dist/assets/with space.txt", "dist/docs/", "dist/docs/zero.txt",
                                             "dist/index.html"}));
  auto app = FixtureTree().Open("/dist/assets/app.js");
  ASSERT_TRUE(app);
  EXPECT_EQ(app->Text(), "console.log(\"app\");\n");
  auto zero = FixtureTree().Open("dist/docs/zero.txt");
  ASSERT_TRUE(zero);
  EXPECT_FALSE(zero->is_dir);
  // An empty file still opens: a size of 0 is different from a missing entry.
  EXPECT_EQ(zero->size, 0u);
}

TEST(EmbedTree, RequestPathsOpenByTheirRules) {
  auto sub = FixtureTree().Sub("dist");
  ASSERT_TRUE(sub);
  struct Case {
    std::string path;
    bool opens;
    bool is_dir;
  } cases[] = {
      {"/", true, true},
      {"/index.html", true, false},
      {"index.html", true, false},
      {"/assets", true, true},
      {"/assets/with space.txt", true, false},
      {"/assets/", false, false},
      {"/assets//app.js", false, false},
      {"//index.html", false, false},
      {"/./index.html", false, false},
      {"/assets/../index.html", false, false},
      {"/..", false, false},
      {"", false, false},
      {"/missing.js", false, false},
      {"/dist/index.html", false, false},
      {"/assets/app.js/", false, false},
  };
  // Exists must agree with Open for each path. "//index.html" fails because one leading "/" is
  // dropped and the rest still starts with an empty element; "/dist/index.html" fails because the
  // sub-tree's paths begin below "dist".
  for (const auto& c : cases) {
    auto e = sub->Open(c.path);
    EXPECT_EQ(e.has_value(), c.opens) << c.path;
    EXPECT_EQ(sub->Exists("/", c.path), c.opens) << c.path;
    if (e) {
      EXPECT_EQ(e->is_dir, c.is_dir) << c.path;
    }
  }
  // The returned path is relative to the sub-tree, although the table holds "dist/assets/app.js".
  EXPECT_EQ(sub->Open("/assets/app.js")->path, "assets/app.js");
  EXPECT_FALSE(FixtureTree().Sub("dist/index.html")) << "a file is no folder";
  EXPECT_FALSE(FixtureTree().Sub("nothing"));
  auto docs = sub->Sub("docs");
  ASSERT_TRUE(docs);
  EXPECT_TRUE(docs->Open("/zero.txt"));
  EXPECT_FALSE(docs->Open("/index.html"));
}

}  // namespace
}  // namespace orvalis::embedfs
