/*
 * Checks the report builders against exact text, and the PDF through outside tools that read and
 * render the finished file. The PDF tests share a fixture that writes each report to a temporary
 * directory, and poppler's commands then give its text, fonts, page count and a PNG image. Pixel
 * checks on that image confirm what text extraction cannot show, such as fills and drawn glyphs.
 * The last test requests the export route and checks status, headers and body for each format. The
 * layout numbers here follow from the margins, row heights and column widths in the PDF code, so a
 * change there has to be carried over.
 */
#include "ovrestapi/activityapi/report.h"

#include <png.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "ovrestapi/activityapi/activity_fixture.h"

namespace orvalis::activityapi {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The row id and user id are fixed because no report prints them. Passing nullopt gives an item
// with no user or details at all, which differs from an empty text only before rendering.
unifiedActivityItem Item(std::string when, std::optional<std::string> user, std::string action,
                         std::optional<std::string> details) {
  return unifiedActivityItem{"ua:1", std::move(when), std::move(action), std::move(details), 1, std::move(user)};
}

// The output of a command line (poppler's tools), or "" when it fails.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  // Reads to the end before pclose, so the command can write all its output without being cut off.
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // A non-zero exit status marks the test as failed but does not stop it, and whatever was read is
  // still returned.
  EXPECT_EQ(pclose(p), 0) << command;
  return out;
}

TEST(CSVReportTest, QuotesAndDefusesFieldsByteForByte) {
  std::vector<unifiedActivityItem> items = {
      Item("2026-06-01 08:00:00+00:00", "alice", "Created job", "Job: a, b"),
      Item("2026-06-01 08:01:00+00:00", std::nullopt, "etl success", std::nullopt),
      Item("t", "say \"hi\"", " leading blank", "two\nlines"),
      Item("t", "=HYPERLINK(\"x\")", "+1", "-2,3"),
      Item("t", "@SUM(A1)", "\tTab", "\rCR"),
      Item("t", "\u00a0nbsp", "mid=dle", "plain"),
  };
  // The tab field gets an apostrophe but no quotes, since it no longer begins with white space;
  // the carriage return field gets both, because the character is still in it. The equals sign
  // inside mid=dle is left alone, as only the first character counts.
  EXPECT_EQ(CSVReport(items),
            "When,User,Action,Details\n"
            "2026-06-01 08:00:00+00:00,alice,Created job,\"Job: a, b\"\n"
            "2026-06-01 08:01:00+00:00,,etl success,\n"
            "t,\"say \"\"hi\"\"\",\" leading blank\",\"two\nlines\"\n"
            "t,\"'=HYPERLINK(\"\"x\"\")\",'+1,\"'-2,3\"\n"
            "t,'@SUM(A1),'\tTab,\"'\rCR\"\n"
            "t,\"\u00a0nbsp\",mid=dle,plain\n");
  // With no items the header record is still written.
  EXPECT_EQ(CSVReport({}), "When,User,Action,Details\n");
}

TEST(HTMLReportTest, EscapesEveryValue) {
  auto html = HTMLReport({Item("2026-06-01 08:00:00+00:00", "<script>alert(1)</script>", "A & B", "\"q\" 'x'"),
                          Item("t", std::nullopt, "Logged in", std::nullopt)},
                         "Mon, 01 Jun 2026 10:00:00 CEST");
  // Stops here on failure, because the checks below dereference the result.
  ASSERT_TRUE(html) << html.error().message();
  // The template has no script element of its own, so a match could only come from an item's
  // value.
  EXPECT_THAT(*html, Not(HasSubstr("<script>")));
  EXPECT_THAT(*html, HasSubstr("<td>&lt;script&gt;alert(1)&lt;/script&gt;</td><td>A &amp; B</td>"
                               "<td>&quot;q&quot; &apos;x&apos;</td>"));
  // Absent values leave empty cells, so the row keeps its four columns.
  EXPECT_THAT(*html, HasSubstr("<tr><td>t</td><td></td><td>Logged in</td><td></td></tr>"));
  EXPECT_THAT(*html, HasSubstr("<title>Activity Report</title>"));
  EXPECT_THAT(*html, HasSubstr("<h1>Activity Report</h1>\n<p>Generated on: Mon, 01 Jun 2026 10:00:00 CEST</p>"));
  EXPECT_THAT(*html, HasSubstr("<th>When</th><th>User</th><th>Action</th><th>Details</th>"));
}

TEST(RFC1123Test, LocalTimeWithTheZoneAbbreviation) {
  // Berlin is one hour ahead of UTC in January and two in July, so the cases cover both
  // abbreviations. The first also drops a fraction of a second, and the second crosses midnight
  // into the next weekday.
  auto berlin = *scheduler::Zone::Named("Europe/Berlin");
  struct Case {
    std::string at;
    scheduler::Zone zone;
    std::string want;
  } cases[] = {
      {"2026-01-05T09:04:05.9Z", berlin, "Mon, 05 Jan 2026 10:04:05 CET"},
      {"2026-07-01T22:30:00Z", berlin, "Thu, 02 Jul 2026 00:30:00 CEST"},
      {"2026-07-01T22:30:00Z", scheduler::Zone::Utc(), "Wed, 01 Jul 2026 22:30:00 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(RFC1123(*base::ParseRFC3339(c.at), c.zone), c.want) << c.at;
}

TEST(PDFReportTest, DetailsAreCutAtACharacterBoundary) {
  // The limit is tried at 40 and 41 bytes, then with characters around byte 37. After 35 letters a
  // two-byte character ends just before the cut and is kept, while the three-byte one fills bytes
  // 35 to 37, so the cut moves back from 37 to 35.
  std::string forty(40, 'x');
  struct Case {
    std::string details;
    std::string want;
  } cases[] = {
      {forty, forty},
      {forty + "y", std::string(37, 'x') + "..."},
      {"", ""},
      // "é" is two bytes: bytes 36 and 37 would split it, so it goes whole.
      {std::string(36, 'a') + "\u00e9" + "bbbbbb", std::string(36, 'a') + "..."},
      {std::string(35, 'a') + "\u00e9" + "bbbbbb", std::string(35, 'a') + "\u00e9..."},
      {std::string(35, 'a') + "\u20ac" + "bbbbbb", std::string(35, 'a') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(PDFDetails(c.details), c.want) << c.details;
}

// The page count pdfinfo reads, or -1.
int Pages(const std::string& path) {
  std::string info = Shell("pdfinfo " + path);
  auto at = info.find("Pages:");
  if (at == std::string::npos) return -1;
  // Skips the six characters of the label; atoi passes over the blanks before the number.
  return std::atoi(info.c_str() + at + 6);
}

class PDFFileTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = dir_.Join(name);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a tool opens it. Binary mode keeps the PDF bytes unchanged.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string Report(const std::vector<unifiedActivityItem>& items, const std::string& name) {
    auto pdf = PDFReport(items, "Wed, 01 Jul 2026 14:00:00 CEST", ORVALIS_PDF_FONT_DIR);
    EXPECT_TRUE(pdf) << pdf.error().message();
    // A failed report is written as an empty file, so the test goes on to fail in its own checks
    // instead of reading a missing value.
    return Write(name, pdf.value_or(""));
  }
  testutil::TempDir dir_;
};

// Mixes accented Latin, Greek and Cyrillic letters, so one name shows whether the embedded font
// and the UTF-8 encoding cover all three.
const std::string kName = "Zo\u00eb \u00d8deg\u00e5rd \u03a3\u03bf\u03c6\u03af\u03b1 \u0418\u043b\u044c\u0438\u0447";

TEST_F(PDFFileTest, TextReadsBackWithCutDetailsAndEveryScript) {
  std::string forty = "Job: nightly-export, RunID: 0123456789AB";  // 40 bytes
  std::string forty_one = forty + "B";
  // Guards the test's own data: the two texts have to sit on either side of the 40-byte limit.
  ASSERT_EQ(forty.size(), 40u);
  auto path = Report({Item("2026-06-01 08:00:00+00:00", kName, "Logged in", forty),
                      Item("2026-06-01 07:00:00+00:00", "bob", "Deleted job", forty_one)},
                     "r.pdf");
  std::string text = Shell("pdftotext -layout " + path + " -");
  EXPECT_THAT(text, HasSubstr("Activity Report"));
  EXPECT_THAT(text, HasSubstr("Generated on: Wed, 01 Jul 2026 14:00:00 CEST"));
  EXPECT_THAT(text, HasSubstr(kName));
  // The longer text begins with these same 40 bytes but is cut after 37, so only the uncut row can
  // match.
  EXPECT_THAT(text, HasSubstr(forty));
  EXPECT_THAT(text, HasSubstr(forty_one.substr(0, 37) + "..."));
  EXPECT_THAT(text, Not(HasSubstr(forty_one)));
  std::string fonts = Shell("pdffonts " + path);
  EXPECT_THAT(fonts, HasSubstr("DejaVuSans-Bold"));
  // The search covers the whole listing, so a no in the subset or Unicode column fails it too.
  EXPECT_THAT(fonts, Not(HasSubstr(" no ")));  // every font embedded
  EXPECT_EQ(Pages(path), 1);
  // A4 in points: 210 mm is 595.276 and 297 mm is 841.89.
  EXPECT_THAT(Shell("pdfinfo " + path), HasSubstr("595.276 x 841.89 pts (A4)"));
}

TEST_F(PDFFileTest, RowsBreakTwentyMillimetresAboveTheBottomWithoutRepeatingTheHeader) {
  // 29 rows fit below the header on the first page, 33 on each later one.
  std::vector<unifiedActivityItem> items(96, Item("2026-06-01 08:00:00+00:00", "bob", "Logged in", "d"));
  auto path = Report(items, "long.pdf");
  EXPECT_EQ(Pages(path), 4);
  std::string text = Shell("pdftotext " + path + " -");
  std::size_t headers = 0;
  // The items' details are just "d", so each match is a header row. Moving on by one character
  // keeps the same match from being found again.
  for (std::size_t at = 0; (at = text.find("Details", at)) != std::string::npos; ++at) ++headers;
  EXPECT_EQ(headers, 1u);
  items.resize(95);
  EXPECT_EQ(Pages(Report(items, "fits.pdf")), 3);
}

// A greyscale image of a PNG file, row by row.
struct Gray {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> px;
  // Rows are stored one after another without padding. There is no bounds check, so callers keep x
  // and y inside the image.
  int At(int x, int y) const { return px[static_cast<std::size_t>(y * width + x)]; }
};

Gray ReadPNG(const std::string& path) {
  Gray g;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return g;
  // The format is chosen between the two read calls: PNG_IMAGE_SIZE depends on it, and grey gives
  // one byte per pixel.
  image.format = PNG_FORMAT_GRAY;
  g.width = static_cast<int>(image.width);
  g.height = static_cast<int>(image.height);
  g.px.resize(PNG_IMAGE_SIZE(image));
  // Width and height are already set by now, so a failed read resets everything; a caller then
  // sees a width of 0, not an image with no usable pixels.
  if (!png_image_finish_read(&image, nullptr, g.px.data(), 0, nullptr)) g = Gray{};
  return g;
}

// Dark pixels inside a box given in millimetres from the top-left corner
// of the rendered page.
int Ink(const Gray& g, double x0, double y0, double x1, double y1) {
  // Pixels per millimetre, about 2.83 for a page 595 pixels wide. An empty image gives 0, so the
  // loops do not run and the count is 0.
  const double kPx = g.width / 210.0;
  int ink = 0;
  // One pixel is left off at each edge to keep the border of a cell out of the count. From 10 to
  // 50 mm at 595 pixels, x runs from 29 to 139.
  for (int y = static_cast<int>(y0 * kPx) + 1; y < static_cast<int>(y1 * kPx) - 1; ++y) {
    for (int x = static_cast<int>(x0 * kPx) + 1; x < static_cast<int>(x1 * kPx) - 1; ++x) {
      // The 240 grey of the header fill is well above this threshold, so it does not count as ink.
      if (g.At(x, y) < 128) ++ink;
    }
  }
  return ink;
}

TEST_F(PDFFileTest, FirstPageRendersTitleHeaderRowAndNonASCIIName) {
  auto named = Report({Item("2026-06-01 08:00:00+00:00", kName, "Logged in", "d")}, "named.pdf");
  auto blank = Report({Item("2026-06-01 08:00:00+00:00", std::nullopt, "Logged in", "d")}, "blank.pdf");
  // At 72 dots per inch a pixel is one point, which makes the A4 page about 595 by 842 pixels.
  Shell("pdftoppm -png -r 72 -f 1 -l 1 -singlefile " + named + " " + dir_.Join("named"));
  Shell("pdftoppm -png -r 72 -f 1 -l 1 -singlefile " + blank + " " + dir_.Join("blank"));
  Gray page = ReadPNG(dir_.Join("named.png"));
  Gray empty = ReadPNG(dir_.Join("blank.png"));
  // An unreadable PNG has width 0 and ends the test here, before any pixel is looked up.
  ASSERT_NEAR(page.width, 595, 1);
  ASSERT_NEAR(page.height, 842, 1);
  auto px = [&](double mm) { return static_cast<int>(mm * page.width / 210.0); };
  // Title (10-20 mm down), the header row (34-44 mm) on its grey fill, and
  // the first row's User cell (45 mm wide column from 55 mm, 44-52 mm down).
  EXPECT_GT(Ink(page, 10, 10, 50, 20), 40) << "title";
  EXPECT_GT(Ink(page, 10, 34, 200, 44), 60) << "header row";
  // 198 mm is near the right end of the Details column, clear of its label, so the pixel shows the
  // bare fill. The same x at 50 mm falls in the first item row, which has none.
  EXPECT_NEAR(page.At(px(198), px(36)), 240, 2) << "header fill";
  EXPECT_EQ(page.At(px(198), px(50)), 255) << "rows unfilled";
  int name_ink = Ink(page, 55, 44, 90, 52);
  EXPECT_GT(name_ink, 60) << "the name's glyphs are drawn";
  EXPECT_LT(Ink(empty, 55, 44, 90, 52), 5) << "an absent user leaves the cell empty";
}

class ExportRouteTest : public testing::ActivityRoutesTest {};

TEST_F(ExportRouteTest, FormatsAnswerTheirFilesAndOthersAreRefused) {
  AddActivity(5, "2026-06-01 08:00:00+00:00", "Updated profile", "=cmd");
  // Leaving the format out gives CSV, but an empty one is refused like an unknown name. The
  // upper-case cases show that letter case does not matter.
  struct Case {
    std::string query;
    int status;
    std::string type;
    std::string disposition;
    std::string starts;
  } cases[] = {
      {"", 200, "text/csv", "attachment;filename=activity_report.csv", "When,User,Action,Details\n"},
      {"?format=CSV", 200, "text/csv", "attachment;filename=activity_report.csv", "When,User"},
      {"?format=PDF", 200, "application/pdf", "attachment;filename=activity_report.pdf", "%PDF-"},
      {"?format=html", 200, "text/html", "attachment;filename=activity_report.html", "<!DOCTYPE html>"},
      {"?format=", 400, "", "", ""},
      {"?format=xml", 400, "", "", ""},
  };
  for (const auto& c : cases) {
    auto res = Get("/activity/export" + c.query);
    EXPECT_EQ(res.status, c.status) << c.query;
    if (c.status != 200) {
      // A body that is not JSON becomes a null value, so the comparison fails without an exception
      // from the parser.
      EXPECT_EQ(base::ParseJson(res.body).value_or(base::Json())["message"], "Unsupported format") << c.query;
      continue;
    }
    EXPECT_EQ(res.Header("Content-Type"), c.type) << c.query;
    EXPECT_EQ(res.Header("Content-Disposition"), c.disposition) << c.query;
    // Only the start is compared here; the full CSV body is checked after the loop.
    EXPECT_TRUE(res.body.starts_with(c.starts)) << c.query << ": " << res.body.substr(0, 40);
  }
  // The stored details begin with an equals sign, so the whole route has to deliver them with the
  // apostrophe in front.
  EXPECT_EQ(Get("/activity/export").body,
            "When,User,Action,Details\n2026-06-01 08:00:00+00:00,User 5,Updated profile,'=cmd\n");
  // The report time is the server's local time; filters apply as in the feed.
  EXPECT_THAT(Get("/activity/export?format=html").body,
              HasSubstr("Generated on: Wed, 01 Jul 2026 14:00:00 CEST"));
  EXPECT_EQ(Get("/activity/export?action=nothing").body, "When,User,Action,Details\n");
}

}  // namespace
}  // namespace orvalis::activityapi
