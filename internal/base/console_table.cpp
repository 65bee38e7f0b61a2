/*
 * Draws a bordered text table in one string. Column widths are settled first from the titles and
 * all rows, and the border and row helpers then work from that same list, which keeps the lines
 * aligned.
 */
#include "internal/base/console_table.h"

#include <algorithm>

#include "internal/base/text.h"

namespace orvalis::base {

namespace {

std::size_t Width(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    // Skips UTF-8 continuation bytes (10xxxxxx), so a two-byte character counts once.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string Repeat(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

std::string Border(const std::vector<std::size_t>& widths, const char* left, const char* mid, const char* right) {
  std::string line = left;
  for (std::size_t i = 0; i < widths.size(); ++i) {
    // The extra 2 matches the space that Row puts on either side of a cell.
    line += Repeat("\u2500", widths[i] + 2);
    line += i + 1 < widths.size() ? mid : right;
  }
  return line + "\n";
}

std::string Row(const std::vector<std::size_t>& widths, const std::vector<std::string>& cells) {
  std::string line = "\u2502";
  for (std::size_t i = 0; i < widths.size(); ++i) {
    const std::string cell = i < cells.size() ? cells[i] : "";
    // Needs widths[i] >= Width(cell), or the unsigned subtraction wraps; RenderTable ensures it by
    // measuring every shown cell first.
    line += " " + cell + std::string(widths[i] - Width(cell), ' ') + " \u2502";
  }
  return line + "\n";
}

}  // namespace

std::string RenderTable(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::string> titles;
  for (const auto& h : headers) {
    std::string upper = h;
    for (auto& c : upper) {
      // Touches ASCII letters only, leaving multi-byte characters intact.
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    titles.push_back(upper);
  }
  std::vector<std::size_t> widths;
  for (const auto& t : titles) widths.push_back(Width(t));
  for (const auto& row : rows) {
    // Cells beyond the last header are ignored, here and in Row.
    for (std::size_t i = 0; i < widths.size() && i < row.size(); ++i) widths[i] = std::max(widths[i], Width(row[i]));
  }
  std::string out = Border(widths, "\u250c", "\u252c", "\u2510");
  out += Row(widths, titles);
  out += Border(widths, "\u251c", "\u253c", "\u2524");
  for (const auto& row : rows) out += Row(widths, row);
  out += Border(widths, "\u2514", "\u2534", "\u2518");
  return out;
}

}  // namespace orvalis::base
