#pragma once
// A console table for command-line listings: a header row in capitals, then
// one row per entry, with light box-drawing borders. Column widths follow the
// widest cell (counted in UTF-8 characters).

#include <string>
#include <vector>

namespace orvalis::base {

std::string RenderTable(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows);

}  // namespace orvalis::base
