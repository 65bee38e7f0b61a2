/*
 * Renders feed items as CSV, PDF or HTML in memory, and formats an instant as RFC 1123 text in a
 * zone. The three reports keep the order of the items and show the same four values, with an
 * absent user or details left blank. CSV grows field by field in one string, and HTML comes from a
 * mustache template. For the PDF, a writer moves a cursor down the page and starts new pages,
 * while libharu reports failures to a handler that keeps the first one. Drawing calls are not
 * checked singly, so that record has to be read before the document is saved.
 */
#include "ovrestapi/activityapi/report.h"

#include <hpdf.h>

#include <array>
#include <chrono>
#include <memory>

#include <fmt/core.h>
#include <kainjow/mustache.hpp>

namespace orvalis::activityapi {

namespace {

// ---- CSV ----

bool StartsWithSpace(std::string_view s) {
  if (s.empty()) return false;
  unsigned char c = static_cast<unsigned char>(s[0]);
  // The range covers tab, line feed, vertical tab, form feed and carriage return. Bytes from 0x80
  // up fall through to the multi-byte spaces below.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  // The Unicode spaces a CSV reader trims as well.
  for (std::string_view space : {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
                                 "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029",
                                 "\u202f", "\u205f", "\u3000"}) {
    if (s.starts_with(space)) return true;
  }
  return false;
}

// Appends one field in two steps whose order matters: the apostrophe goes on first, then quoting
// is decided on the prefixed text. So "-2,3" becomes '-2,3 and is then quoted for its comma, while
// a field starting with a tab no longer begins with white space and stays unquoted. An empty field
// adds nothing.
void AppendField(std::string& out, std::string_view field) {
  std::string text;
  if (!field.empty() && (field[0] == '=' || field[0] == '+' || field[0] == '-' || field[0] == '@' ||
                         field[0] == '\t' || field[0] == '\r')) {
    text = "'";
  }
  text += field;
  bool quote = text.find_first_of(",\"\r\n") != std::string::npos || StartsWithSpace(text);
  if (!quote) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    // A double quote inside a quoted field is written twice, so say "hi" comes out as "say
    // ""hi""".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// The comma goes before every field but the first, so an empty field still keeps its place between
// two commas and each record has the same number of columns.
void AppendRecord(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (auto f : fields) {
    if (!first) out += ',';
    first = false;
    AppendField(out, f);
  }
  out += '\n';
}

// ---- PDF ----

constexpr double kPointsPerMM = 72.0 / 25.4;
constexpr double kPageWidthMM = 210.0;
// Cell measures from the top but PDF from the bottom, so this height has to agree with the A4
// portrait size set in AddPage or everything shifts vertically.
constexpr double kPageHeightMM = 297.0;
constexpr double kMarginMM = 10.0;
constexpr double kBreakMM = 20.0;  // automatic page break this far above the bottom edge
constexpr double kInsetMM = 1.0;   // text inset inside a cell
constexpr double kLineWidthMM = 0.2;
// Widths of When, User, Action and Details. They add up to 190 mm, the page width less both
// margins, and put the left edges at 10, 55, 90 and 140 mm.
constexpr std::array<double, 4> kColumnsMM = {45, 35, 50, 60};

// Lets a unique_ptr free the document, with its pages and fonts, on every return path of
// PDFReport.
struct DocDeleter {
  void operator()(HPDF_Doc doc) const { HPDF_Free(doc); }
};

// A page writer in millimetres from the top-left corner, as the layout is given.
class PDFWriter {
 public:
  // The document is borrowed and must outlive the writer. AddPage has to run before any cell is
  // drawn, since there is no current page until then.
  explicit PDFWriter(HPDF_Doc doc) : doc_(doc) {}

  void AddPage() {
    page_ = HPDF_AddPage(doc_);
    HPDF_Page_SetSize(page_, HPDF_PAGE_SIZE_A4, HPDF_PAGE_PORTRAIT);
    // Line width belongs to the graphics state of a page, so it is set again on each new one; 0.2
    // mm is about 0.57 points.
    HPDF_Page_SetLineWidth(page_, kLineWidthMM * kPointsPerMM);
    y_ = kMarginMM;
  }
  // A new page first when a cell of height `h` would reach the break zone.
  void BreakFor(double h) {
    // The limit is 297 - 20 = 277 mm, and a cell ending exactly there still fits. An 8 mm row
    // starting at 268 ends at 276 and stays; the next would end at 284 and moves to a new page.
    if (y_ + h > kPageHeightMM - kBreakMM) AddPage();
  }
  void Down(double h) { y_ += h; }

  // Draws one cell with its top edge at the cursor and does not move the cursor, so cells of a row
  // can be drawn side by side. The box comes first and the text over it; the caller then calls
  // Down.
  void Cell(double x, double w, double h, const std::string& text, HPDF_Font font, double size, bool border,
            bool fill) {
    double left = x * kPointsPerMM;
    // PDF coordinates start at the bottom-left corner and a rectangle is given by its lower edge:
    // a 10 mm cell at 34 mm down has its bottom at 297 - 34 - 10 = 253 mm.
    double bottom = (kPageHeightMM - y_ - h) * kPointsPerMM;
    if (fill || border) {
      // The fill colour is graphics state: set before the path is begun.
      if (fill) HPDF_Page_SetRGBFill(page_, 240.0 / 255, 240.0 / 255, 240.0 / 255);
      HPDF_Page_Rectangle(page_, left, bottom, w * kPointsPerMM, h * kPointsPerMM);
      if (!fill) {
        HPDF_Page_Stroke(page_);
      } else if (border) {
        HPDF_Page_FillStroke(page_);
      } else {
        HPDF_Page_Fill(page_);
      }
    }
    // Leaves only after the box is drawn, so an empty cell keeps its border and fill.
    if (text.empty()) return;
    // DejaVu runs wider than the narrow faces this layout was drawn for:
    // table text is clipped to its cell rather than run over the next one
    // (the title lines have the page to themselves).
    HPDF_Page_GSave(page_);
    if (border) {
      HPDF_Page_Rectangle(page_, left, bottom, w * kPointsPerMM, h * kPointsPerMM);
      HPDF_Page_Clip(page_);
      // Clipping takes effect once the path is ended; ending it without painting avoids drawing
      // the border twice and allows the text object to begin.
      HPDF_Page_EndPath(page_);
    }
    // Baseline as the usual cell writer places it: mid-height plus 0.3 of the font size.
    double size_mm = size / kPointsPerMM;
    // For 9 point text in an 8 mm row the size is 3.175 mm, so the baseline lies 4 + 0.95 = 4.95
    // mm below the top of the cell.
    double baseline = kPageHeightMM - (y_ + h / 2 + 0.3 * size_mm);
    // Text is painted with the fill colour, which is still the light grey of the box in a filled
    // cell.
    HPDF_Page_SetRGBFill(page_, 0, 0, 0);
    HPDF_Page_BeginText(page_);
    HPDF_Page_SetFontAndSize(page_, font, static_cast<HPDF_REAL>(size));
    HPDF_Page_TextOut(page_, (x + kInsetMM) * kPointsPerMM, baseline * kPointsPerMM, text.c_str());
    HPDF_Page_EndText(page_);
    // Drops the clip along with the black fill; otherwise the next cell's box and text would be
    // cut to this cell.
    HPDF_Page_GRestore(page_);
  }

  // The break is decided once for the whole row, before its first cell, so a row is never split
  // between pages. A new page does not repeat the header.
  void Row(const std::array<std::string, 4>& cells, HPDF_Font font, double size, double h, bool fill) {
    BreakFor(h);
    double x = kMarginMM;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      Cell(x, kColumnsMM[i], h, cells[i], font, size, true, fill);
      x += kColumnsMM[i];
    }
    Down(h);
  }

 private:
  HPDF_Doc doc_;
  HPDF_Page page_ = nullptr;
  // Distance in millimetres from the top of the page to the top of the next cell.
  double y_ = kMarginMM;
};

// The first failure libharu reported for one document; HPDF_OK means none so far.
struct PDFError {
  HPDF_STATUS code = HPDF_OK;
  HPDF_STATUS detail = 0;
};

// Keeps the first error, since later ones may only follow from it. It returns normally, so drawing
// runs on and PDFReport finds the code afterwards.
void OnPDFError(HPDF_STATUS code, HPDF_STATUS detail, void* data) {
  auto* e = static_cast<PDFError*>(data);
  if (e->code == HPDF_OK) *e = PDFError{code, detail};
}

// ---- HTML ----

constexpr std::string_view kPageTemplate = R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Activity Report</title>
<style>
body { font-family: sans-serif; margin: 20px; }
table { width: 100%; border-collapse: collapse; margin-top: 20px; }
th, td { border: 1px solid #ccc; padding: 8px; text-align: left; }
th { background-color: #f4f4f4; }
tr:nth-child(even) { background-color: #f9f9f9; }
</style>
</head>
<body>
<h1>Activity Report</h1>
<p>Generated on: {{generated}}</p>
<table>
<thead>
<tr><th>When</th><th>User</th><th>Action</th><th>Details</th></tr>
</thead>
<tbody>
{{#items}}
<tr><td>{{when}}</td><td>{{user}}</td><td>{{action}}</td><td>{{details}}</td></tr>
{{/items}}
</tbody>
</table>
</body>
</html>
)";

}  // namespace

std::string RFC1123(base::Time t, const scheduler::Zone& zone) {
  using namespace std::chrono;
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Floors to whole seconds, so 09:04:05.9 prints as 09:04:05.
  sys_seconds at = floor<seconds>(t);
  local_seconds local = zone.ToLocal(at);
  // The day is taken after the shift to local time, so weekday and date follow the zone: 22:30 UTC
  // on 1 July is 00:30 on Thursday 2 July in Berlin.
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss clock{local - day};
  // c_encoding counts from Sunday as 0, matching kDays, while months count from 1. The
  // abbreviation is asked for the same instant, so it follows daylight saving time.
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}", kDays[weekday(day).c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), clock.hours().count(), clock.minutes().count(),
                     clock.seconds().count(), zone.Abbreviation(at));
}

std::string CSVReport(const std::vector<unifiedActivityItem>& items) {
  std::string out;
  AppendRecord(out, {"When", "User", "Action", "Details"});
  for (const auto& item : items) {
    // The fields are views, some into temporary strings made by value_or; these live until the
    // call ends, so AppendRecord must not keep them.
    AppendRecord(out, {item.when, item.user.value_or(""), item.action, item.details.value_or("")});
  }
  return out;
}

std::string PDFDetails(const std::string& details) {
  if (details.size() <= 40) return details;
  // 37 bytes and three dots make 40, the longest text passed through uncut.
  std::size_t cut = 37;
  // Back up over continuation bytes so the cut falls before a lead byte.
  while (cut > 0 && (static_cast<unsigned char>(details[cut]) & 0xC0) == 0x80) --cut;
  return details.substr(0, cut) + "...";
}

base::Result<std::string> PDFReport(const std::vector<unifiedActivityItem>& items, const std::string& generated,
                                    const std::string& fontDir) {
  // Declared before the document because the handler holds its address: the document is then freed
  // first.
  PDFError error;
  std::unique_ptr<_HPDF_Doc_Rec, DocDeleter> doc(HPDF_New(OnPDFError, &error));
  if (!doc) return base::Fail("pdf: cannot create document");
  HPDF_Doc pdf = doc.get();
  HPDF_SetCompressionMode(pdf, HPDF_COMP_ALL);
  // The UTF-8 encoder has to be registered before it can be selected here or named in
  // HPDF_GetFont.
  HPDF_UseUTFEncodings(pdf);
  HPDF_SetCurrentEncoder(pdf, "UTF-8");
  std::string regular_path = fontDir + "/DejaVuSans.ttf";
  std::string bold_path = fontDir + "/DejaVuSans-Bold.ttf";
  const char* regular_name = HPDF_LoadTTFontFromFile(pdf, regular_path.c_str(), HPDF_TRUE);
  const char* bold_name = HPDF_LoadTTFontFromFile(pdf, bold_path.c_str(), HPDF_TRUE);
  if (regular_name == nullptr || bold_name == nullptr) {
    return base::Fail(fmt::format("pdf: cannot load the fonts from {} (error 0x{:04X})", fontDir, error.code));
  }
  HPDF_Font regular = HPDF_GetFont(pdf, regular_name, "UTF-8");
  HPDF_Font bold = HPDF_GetFont(pdf, bold_name, "UTF-8");

  PDFWriter w(pdf);
  w.AddPage();
  w.Cell(kMarginMM, 40, 10, "Activity Report", bold, 16, false, false);
  w.Down(12);
  w.Cell(kMarginMM, 40, 10, "Generated on: " + generated, regular, 10, false, false);
  w.Down(12);
  // The two title lines moved the cursor from 10 to 34 mm, so the header row spans 34 to 44 mm and
  // the first item starts at 44.
  w.Row({"When", "User", "Action", "Details"}, bold, 10, 10, true);
  for (const auto& item : items) {
    w.Row({item.when, item.user.value_or(""), item.action, PDFDetails(item.details.value_or(""))}, regular, 9, 8,
          false);
  }
  // Catches any failure recorded since the fonts were loaded, in getting them or in drawing.
  if (error.code != HPDF_OK) return base::Fail(fmt::format("pdf: error 0x{:04X} ({})", error.code, error.detail));

  if (HPDF_SaveToStream(pdf) != HPDF_OK) return base::Fail(fmt::format("pdf: save failed (0x{:04X})", error.code));
  std::string out(HPDF_GetStreamSize(pdf), '\0');
  std::size_t filled = 0;
  while (filled < out.size()) {
    HPDF_UINT32 n = static_cast<HPDF_UINT32>(out.size() - filled);
    // n carries the room left in and the bytes read out. The end of the stream is a status other
    // than HPDF_OK, so it is tested before the error check, and a read of nothing also ends the
    // loop.
    HPDF_STATUS st = HPDF_ReadFromStream(pdf, reinterpret_cast<HPDF_BYTE*>(out.data() + filled), &n);
    filled += n;
    if (st == HPDF_STREAM_EOF || n == 0) break;
    if (st != HPDF_OK) return base::Fail(fmt::format("pdf: read failed (0x{:04X})", st));
  }
  out.resize(filled);
  return out;
}

base::Result<std::string> HTMLReport(const std::vector<unifiedActivityItem>& items, const std::string& generated) {
  using kainjow::mustache::data;
  // The template is parsed on each call, so concurrent reports share no parser state. Its
  // double-brace tags escape the values.
  kainjow::mustache::mustache page{std::string(kPageTemplate)};
  if (!page.is_valid()) return base::Fail(page.error_message());
  data rows{data::type::list};
  for (const auto& item : items) {
    data row;
    row.set("when", item.when);
    row.set("user", item.user.value_or(""));
    row.set("action", item.action);
    // Details go in at full length here; only the PDF shortens them.
    row.set("details", item.details.value_or(""));
    rows.push_back(row);
  }
  data view;
  view.set("generated", generated);
  view.set("items", rows);
  return page.render(view);
}

}  // namespace orvalis::activityapi
