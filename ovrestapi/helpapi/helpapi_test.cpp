/*
 * Checks the front matter rule on plain strings, then fetches the guide over a loopback server,
 * once from the built-in tree and once from an empty one to reach the error answer.
 */
#include "ovrestapi/helpapi/helpapi.h"

#include <gtest/gtest.h>

#include "restframe/frame_fixture.h"

namespace orvalis::helpapi {
namespace {

TEST(HelpFrontMatter, OnlyAWholeLeadingBlockIsDropped) {
  // Only the first two markers count, so the later "---" in the second case stay. A block that is
  // never closed is kept whole.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"---\ntitle: x\n---\n\n# Guide\n\ntext\n", "# Guide\n\ntext"},
      {"---\ntitle: x\n---# Guide --- more ---", "# Guide --- more ---"},
      {"# Guide\n---\nrule", "# Guide\n---\nrule"},
      {"---\ntitle: never closed\n", "---\ntitle: never closed\n"},
      {"---", "---"},
      {"--", "--"},
      {"------", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StripFrontMatter(c.text), c.want) << c.text;
}

TEST(HelpRoute, AnswersTheBuiltInGuideFromItsTitleLine) {
  restframe::LoopbackFrame lb;
  embedfs::Tree empty(std::span<const embedfs::Entry>{});
  lb.frame->router().GET("/help", {getHelpMarkdown()});
  lb.frame->router().GET("/nohelp", {getHelpMarkdown(&empty)});
  lb.Start();
  auto res = restframe::Fetch(lb.http_port, false, {"GET", "/help", {}, ""});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto markdown = base::ParseJson(res->body).value_or(base::Json())["markdown"].get<std::string>();
  // The title must be the very first text, which proves that nothing of the front matter is left
  // before it.
  EXPECT_TRUE(markdown.starts_with("# Orvalis User Guide\n")) << markdown.substr(0, 80);
  EXPECT_NE(markdown.find("## 10. Feedback and Bug Reporting"), std::string::npos);

  auto missing = restframe::Fetch(lb.http_port, false, {"GET", "/nohelp", {}, ""});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 500);
  // Compares the exact bytes, so the order of the keys counts too.
  EXPECT_EQ(missing->body, R"({"code":"Internal","details":["open docs/help.md: file does not exist"],)"
                           R"("message":"Failed to read help documentation"})");
}

}  // namespace
}  // namespace orvalis::helpapi
