// The guide as the executable carries it: the web application opens its
// chapters by the text of their headings, so those stay exactly as they are.

#include <gtest/gtest.h>

#include <string>

#include "internal/embedfs/embedfs.h"

namespace orvalis::embedded {
const embedfs::Tree& HelpMarkdown();
}

namespace {

TEST(HelpGuide, HoldsFrontMatterAndEveryChapterTheApplicationOpens) {
  auto guide = orvalis::embedded::HelpMarkdown().Open("docs/help.md");
  ASSERT_TRUE(guide);
  std::string text(guide->Text());
  EXPECT_TRUE(text.starts_with("---\ntitle: ")) << "front matter first";
  EXPECT_GT(text.size(), 15000u);
  for (const char* heading :
       {"3. Notification Setup", "4. Creating Connections", "5. Creating Actions", "6. Creating Jobs",
        "7. Orvalis Agents", "8. Maintenance and Updates", "9. Activity, Reporting, and Branding",
        "10. Feedback and Bug Reporting"}) {
    EXPECT_NE(text.find("\n## " + std::string(heading) + "\n"), std::string::npos) << heading;
  }
}

}  // namespace
