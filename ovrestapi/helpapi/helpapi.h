#pragma once
// GET /help: the user guide carried in the executable, as {"markdown"},
// without its front matter. Registered behind the session check. Plain
// functions over a read-only tree, safe from any thread.

#include <string>
#include <string_view>

#include "internal/embedfs/embedfs.h"
#include "restframe/router/router.h"

namespace orvalis::helpapi {

// A text that begins with "---" and splits at its first two "---" into
// three pieces gives the third, white space trimmed; any other text is
// given whole.
std::string StripFrontMatter(std::string_view text);

// `guide` null: the guide built into the executable (docs/help.md).
router::HandlerFunc getHelpMarkdown(const embedfs::Tree* guide = nullptr);

}  // namespace orvalis::helpapi
