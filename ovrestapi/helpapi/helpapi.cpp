/*
 * Answers a help request with Markdown in JSON: the handler opens docs/help.md in the given tree
 * or the built-in one and sends it without front matter, or answers an internal error if the file
 * cannot be opened.
 */
#include "ovrestapi/helpapi/helpapi.h"

#include "internal/base/text.h"
#include "restframe/restresponse/restresponse.h"

namespace orvalis::embedded {
const embedfs::Tree& HelpMarkdown();
}

namespace orvalis::helpapi {

std::string StripFrontMatter(std::string_view text) {
  if (text.size() <= 2 || !text.starts_with("---")) return std::string(text);
  // Searching from 3 skips the opening marker: in "------" the second is found at 3, leaving an
  // empty text.
  std::size_t second = text.find("---", 3);
  if (second == std::string_view::npos) return std::string(text);
  return std::string(base::TrimSpace(text.substr(second + 3)));
}

router::HandlerFunc getHelpMarkdown(const embedfs::Tree* guide) {
  // Only the pointer is captured, so a tree passed in must outlive the handler.
  return [guide](router::RequestContext& c) {
    const embedfs::Tree& tree = guide != nullptr ? *guide : embedded::HelpMarkdown();
    auto file = tree.Open("docs/help.md");
    if (!file || file->is_dir) {
      restresponse::RestErrorRespond(c, restresponse::Code::Internal, "Failed to read help documentation",
                                     base::Error("open docs/help.md: file does not exist"));
      return;
    }
    restresponse::RestSuccess(c, base::Json{{"markdown", StripFrontMatter(file->Text())}});
  };
}

}  // namespace orvalis::helpapi
