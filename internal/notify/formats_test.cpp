/*
 * Checks the rendered alert texts against literal strings, mostly through tables of cases whose
 * names are traced on failure. Small builders create the notification, the run output and the
 * result rows. Time and zone offset are passed in as fixed values, so the page footer is the same
 * on any machine. Short texts are compared whole; longer ones are searched for a part that must
 * appear and, for the limits, a part that must not. One test pins the complete HTML page, style
 * sheet included, so a change of markup shows up there.
 */
#include "internal/notify/formats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/time_text.h"

namespace orvalis::notify {
namespace {

using testing::HasSubstr;
using testing::Not;

// The default subject is recognisable text, so a case that expects "Something happened" shows that
// no name was found in the data. Origin stays unset, and tests that need one assign it afterwards.
db::models::Notification Note(std::string category, std::string severity, std::optional<base::Json> data,
                              std::string subject = "Something happened") {
  db::models::Notification n;
  n.ID = 1;
  n.Category = std::move(category);
  n.Severity = std::move(severity);
  n.Subject = std::move(subject);
  n.Data = std::move(data);
  return n;
}

// `steps` is normally a list, but another value is wrapped just the same.
base::Json Output(base::Json steps) { return base::Json{{"steps", std::move(steps)}}; }

// Ids start at 0, so the tenth row is "r9" and id 10 belongs to the first row beyond the limit.
base::Json Rows(int n) {
  base::Json rows = base::Json::array();
  for (int i = 0; i < n; ++i) rows.push_back({{"id", i}, {"name", "r" + std::to_string(i)}});
  return rows;
}

// Parsed once before the tests run; the text must be valid, as the result is dereferenced
// directly.
const base::Time kNow = *base::ParseRFC3339("2026-03-01T10:00:00Z");

// The <div class='header' ...>...</div> of a document.
std::string Header(const std::string& html) {
  // The search includes the opening tag, so the ".header" rule in the style sheet does not match.
  // The 6 is the length of "</div>", which keeps the closing tag in the result. This works because
  // the header holds no nested div.
  auto start = html.find("<div class='header'");
  return html.substr(start, html.find("</div>", start) + 6 - start);
}

// Each case checks the subject and the HTML header together, since both take name and status from
// the same lookup. The "job status wins" case has severity "error" and status "success": the words
// say SUCCESS while the colour remains that of an error. An empty status falls back to the
// severity, and a numeric name counts as none. The last case shows angle brackets kept in the
// subject but escaped in the header.
TEST(AlertSubjectTest, NamesTheJobOrConnectionWhenTheDataDoes) {
  struct Case {
    const char* name;
    db::models::Notification n;
    std::string subject;
    std::string header;
  } cases[] = {
      {"job without status", Note("job", "error", base::Json{{"job_name", "nightly"}}), "Orvalis alert: nightly: ERROR",
       "<div class='header' style='background-color: #f44336;'>Job: nightly \u2014 ERROR</div>"},
      {"job status wins", Note("job", "error", base::Json{{"job_name", "nightly"}, {"status", "success"}}),
       "Orvalis alert: nightly: SUCCESS",
       "<div class='header' style='background-color: #f44336;'>Job: nightly \u2014 SUCCESS</div>"},
      {"connection without name", Note("connection", "success", base::Json::object()), "[SUCCESS] Something happened",
       "<div class='header' style='background-color: #4caf50;'>Something happened</div>"},
      {"connection", Note("connection", "error", base::Json{{"connection_name", "pg"}, {"status", ""}}),
       "Orvalis alert: pg: ERROR",
       "<div class='header' style='background-color: #f44336;'>Connection: pg \u2014 ERROR</div>"},
      {"name that is no text", Note("job", "error", base::Json{{"job_name", 5}}), "[ERROR] Something happened",
       "<div class='header' style='background-color: #f44336;'>Something happened</div>"},
      {"job name on another category", Note("system", "Warning", base::Json{{"job_name", "x"}}),
       "[WARNING] Something happened",
       "<div class='header' style='background-color: #ff9800;'>Something happened</div>"},
      {"info without data", Note("security", "info", std::nullopt, "Admin <login> code used"),
       "[INFO] Admin <login> code used",
       "<div class='header' style='background-color: #2196f3;'>Admin &lt;login&gt; code used</div>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatAlertSubject(c.n), c.subject);
    // The empty braces are a zero offset; the footer is not part of what is compared here.
    EXPECT_EQ(Header(generateEmailHTML(c.n, kNow, {})), c.header);
  }
}

// Keys are given out of order on purpose: zeta, run_id, job_id must print as job_id, run_id, zeta.
// In the "every label" case finished_at comes first for the same reason. The value cases pin that
// 1.0 keeps its decimal, null prints "<nil>" and a nested object is compact with sorted keys.
TEST(AlertBodyTest, DetailsInKeyOrderWithLabelsAndValueTexts) {
  struct Case {
    const char* name;
    std::optional<base::Json> data;
    std::optional<std::string> origin;
    std::string body;
  } cases[] = {
      {"labels and order", base::Json{{"zeta", true}, {"run_id", "r1"}, {"job_id", 3}}, std::nullopt,
       "s\n\nDetails:\n- Job ID: 3\n- Run ID: r1\n- zeta: true\n"},
      {"no data", std::nullopt, std::nullopt, "s"},
      {"empty data", base::Json::object(), "agent 7", "s\nOrigin: agent 7\n\nDetails:\n"},
      {"value texts",
       base::Json{{"f", 7.9}, {"g", 1.0}, {"n", nullptr}, {"nested", {{"b", {1, "x"}}, {"a", false}}}, {"neg", -4}},
       std::nullopt,
       "s\n\nDetails:\n- f: 7.9\n- g: 1.0\n- n: <nil>\n- neg: -4\n- nested: {\"a\":false,\"b\":[1,\"x\"]}\n"},
      {"every label", base::Json{{"status", "error"}, {"message", "m"}, {"job_name", "j"}, {"finished_at", "t"}},
       std::nullopt, "s\n\nDetails:\n- Finished At: t\n- Job Name: j\n- Message: m\n- Status: error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The one-letter subject keeps the expected bodies short. The category has no effect on them,
    // because the body starts with the raw subject even when the data names a job.
    auto n = Note("job", "error", c.data, "s");
    n.Origin = c.origin;
    EXPECT_EQ(formatAlertBody(n), c.body);
  }
}

// One document covers most branches of the plain renderer. A rows_count of 2.9 prints as 2, while
// a rows_affected of 0 and the text "7" print nothing. The first row sets columns a and b; the
// text entry among the rows is skipped, and the last row shows "<nil>" twice, once for the missing
// a and once for the null b. The empty stderr, the "ok" expectation and the entry that is no step
// leave no trace.
TEST(RunOutputTest, PlainRendering) {
  auto output = Output({{{"name", "load <x>"},
                         {"status", "error"},
                         {"rows_count", 2.9},
                         {"rows_affected", 0},
                         {"result_lines", {{{"b", "y"}, {"a", 1}}, "not a row", {{"b", nullptr}}}},
                         {"expect_message", "expected 3 rows"},
                         {"error_message", "boom"},
                         {"stdout", "out"},
                         {"stderr", ""},
                         {"response_body", "{}"}},
                        "not a step",
                        {{"name", "quiet"}, {"expect_message", "ok"}, {"rows_affected", "7"}}});
  EXPECT_EQ(formatOutputForEmail(output),
            "\nJob Output:\n"
            "\n### Step: load <x> [error]\n"
            "- Rows Count: 2\n"
            "\nResult Sample:\n"
            "| a | b |\n"
            "| --- | --- | \n"
            "| 1 | y |\n"
            "| <nil> | <nil> |\n"
            "- Expectation: expected 3 rows\n"
            "- Error: boom\n"
            "\nStdout:\n```\nout\n```\n"
            "\nResponse Body:\n```\n{}\n```\n"
            "\n### Step: quiet []\n");
}

// Tests both sides of each limit. Of 12 rows the last one shown is r9 and "| 10 |" must be absent;
// 10 rows give no note. In the 2001-byte case the final "b" is the one byte beyond the limit, so
// finding "ab" would mean the cut came too late. That search works in HTML because this output has
// neither a style sheet nor a table, whose markup would itself contain "ab".
TEST(RunOutputTest, LimitsOfRowsAndOutputs) {
  struct Case {
    const char* name;
    base::Json step;
    std::string plain_has, plain_lacks, html_has, html_lacks;
  } cases[] = {
      {"12 rows", {{"result_lines", Rows(12)}}, "| 9 | r9 |\n\n... (2 more rows)\n", "| 10 |",
       "<tr><td colspan='2' style='text-align: center; color: #888;'>... (2 more rows)</td></tr></tbody>",
       "<td>10</td>"},
      {"10 rows", {{"result_lines", Rows(10)}}, "| 9 | r9 |\n", "more rows", "<td>9</td><td>r9</td></tr></tbody>",
       "more rows"},
      {"stdout of 2001 bytes", {{"stdout", std::string(2000, 'a') + "b"}},
       "```\n" + std::string(2000, 'a') + "\n... (truncated)\n```", "ab",
       "<div class='code-block'>" + std::string(2000, 'a') + "\n... (truncated)</div>", "ab"},
      {"stdout of 2000 bytes", {{"stdout", std::string(2000, 'a')}}, "```\n" + std::string(2000, 'a') + "\n```",
       "truncated", "<div class='code-block'>" + std::string(2000, 'a') + "</div>", "truncated"},
      {"first row no object", {{"result_lines", {1, {{"a", 1}}}}}, "\nResult Sample:\n", "| a |",
       "Result Sample:</div></div></div>", "<table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The braces put the step into a list of one, the shape the renderers expect under "steps".
    auto out = Output({c.step});
    EXPECT_THAT(formatOutputForEmail(out), HasSubstr(c.plain_has));
    EXPECT_THAT(formatOutputForEmail(out), Not(HasSubstr(c.plain_lacks)));
    EXPECT_THAT(formatOutputForEmailHTML(out), HasSubstr(c.html_has));
    EXPECT_THAT(formatOutputForEmailHTML(out), Not(HasSubstr(c.html_lacks)));
  }
}

// The three inputs are a missing key, a value that is no list and an empty list; all renderers
// must treat them alike.
TEST(RunOutputTest, NothingForMissingOrEmptySteps) {
  for (const auto& out : {base::Json::object(), base::Json{{"steps", "x"}}, Output(base::Json::array())}) {
    EXPECT_EQ(formatOutputForEmail(out), "");
    EXPECT_EQ(formatOutputForEmailHTML(out), "");
    EXPECT_EQ(formatOutputForSMS(out), "");
  }
  // Here the output object exists but has no steps. The body stops after its heading because
  // "output" is not listed as a detail, the SMS keeps the newline added before the empty output
  // text, and the page holds a table without rows.
  auto n = Note("job", "error", base::Json{{"output", Output(base::Json::array())}}, "s");
  EXPECT_EQ(formatAlertBody(n), "s\n\nDetails:\n");
  EXPECT_EQ(formatAlertSMS(n), "[ERROR] s\n");
  EXPECT_THAT(generateEmailHTML(n, kNow, {}), HasSubstr("<table class='details-table'></table></div></div>"));
}

// The first step carries an error message "e" in every case, so an SMS that looked beyond the last
// step would not match. The cases then follow the order of preference: the error hides 3 affected
// rows, affected rows hide the count, and a count of -2 leaves the line alone. When the last entry
// is no object, nothing is taken from the first step instead.
TEST(AlertSMSTest, OnlyTheLastStepCounts) {
  struct Case {
    const char* name;
    base::Json last;
    std::string sms;
  } cases[] = {
      {"error cut at 64 bytes", {{"name", "load"}, {"status", "error"}, {"error_message", std::string(100, 'e')}, {"rows_affected", 3}},
       "Orvalis alert: nightly: ERROR\nLast Step: load [error]\nErr: " + std::string(64, 'e') + "\n... (truncated)"},
      {"affected before count", {{"name", "load"}, {"status", "success"}, {"rows_affected", 3.7}, {"rows_count", 5}},
       "Orvalis alert: nightly: ERROR\nLast Step: load [success]\nAffected: 3"},
      {"count", {{"name", "q"}, {"rows_count", 5}}, "Orvalis alert: nightly: ERROR\nLast Step: q []\nRows: 5"},
      {"line alone", {{"name", "q"}, {"status", "ok"}, {"rows_count", -2}}, "Orvalis alert: nightly: ERROR\nLast Step: q [ok]"},
      {"last no object", "x", "Orvalis alert: nightly: ERROR\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a status in the data the subject takes "ERROR" from the severity, which is why that
    // word also appears where the last step succeeded.
    auto data = base::Json{{"job_name", "nightly"}, {"output", Output({{{"name", "first"}, {"error_message", "e"}}, c.last})}};
    EXPECT_EQ(formatAlertSMS(Note("job", "error", data)), c.sms);
  }
  // A text under "output" is treated as no output at all, so there is no trailing newline, unlike
  // the case of an object with empty steps.
  EXPECT_EQ(formatAlertSMS(Note("system", "error", base::Json{{"output", "no object"}})), "[ERROR] Something happened");
}

// Compares the page byte for byte. Both steps are needed: the first has a failed status, a result
// table, an error and a stream, the second a missing status, affected rows and an expectation.
// Texts with angle brackets, quotes and ampersands are placed in the origin, a detail value, a
// step name, a cell and an error to show that each of these places escapes.
TEST(EmailHTMLTest, CompleteDocument) {
  auto n = Note("job", "error",
                base::Json{{"job_name", "nightly"},
                           {"job_id", 7},
                           {"note", "a & b"},
                           {"output", Output({{{"name", "load <x>"},
                                               {"status", "failed"},
                                               {"rows_count", 2},
                                               {"result_lines", {{{"b", "<y>"}, {"a", 1}}}},
                                               {"error_message", "bad 'q' & \"d\""},
                                               {"stdout", "hi"}},
                                              {{"name", "next"}, {"rows_affected", 4}, {"expect_message", "want 5"}}})}},
                "Job 'nightly' finished: boom");
  n.Origin = "agent <1>";
  // The style part repeats the renderer's style sheet, split at other points, and has to be edited
  // along with it. The title is built from job_name and severity, so the notification's subject
  // appears nowhere in the page. The step without a status shows "unknown" with the success badge.
  const std::string expected =
      "<!DOCTYPE html><html><head><style>"
    "body { font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, Helvetica, Arial, sans-se"
    "rif; line-height: 1.6; color: #333; margin: 0; padding: 0; background-color: #f4f7f9; }.container { "
    "max-width: 800px; margin: 20px auto; padding: 20px; }.card { background: #fff; border-radius: 8px; b"
    "ox-shadow: 0 2px 4px rgba(0,0,0,0.1); overflow: hidden; }.header { padding: 20px; color: #fff; font-"
    "size: 24px; font-weight: bold; }.content { padding: 30px; }.section-title { font-size: 18px; font-we"
    "ight: bold; margin-top: 25px; margin-bottom: 10px; border-bottom: 2px solid #eee; padding-bottom: 5p"
    "x; }.details-table { width: 100%; border-collapse: collapse; margin-bottom: 20px; }.details-table td"
    " { padding: 8px 12px; border-bottom: 1px solid #eee; }.details-table td.label { font-weight: bold; w"
    "idth: 150px; color: #666; }.step-card { border: 1px solid #e0e0e0; border-radius: 4px; margin-bottom"
    ": 15px; background: #fafafa; }.step-header { padding: 10px 15px; border-bottom: 1px solid #e0e0e0; f"
    "ont-weight: bold; display: flex; justify-content: space-between; }.step-body { padding: 15px; }.stat"
    "us-badge { padding: 2px 8px; border-radius: 12px; font-size: 12px; text-transform: uppercase; font-w"
    "eight: bold; }.status-success { background: #e8f5e9; color: #2e7d32; }.status-error { background: #f"
    "febee; color: #c62828; }.result-table { width: 100%; border-collapse: collapse; margin-top: 10px; fo"
    "nt-size: 13px; }.result-table th { background: #f0f0f0; padding: 8px; text-align: left; border: 1px "
    "solid #ddd; }.result-table td { padding: 8px; border: 1px solid #ddd; }.code-block { background: #2d"
    "2d2d; color: #f8f8f2; padding: 15px; border-radius: 4px; font-family: monospace; font-size: 13px; wh"
    "ite-space: pre-wrap; overflow-x: auto; margin: 10px 0; }.footer { text-align: center; padding: 20px;"
    " font-size: 12px; color: #888; }"
      "</style></head><body><div class='container'><div class='card'>"
      "<div class='header' style='background-color: #f44336;'>Job: nightly \u2014 ERROR</div>"
      "<div class='content'><p><strong>Origin:</strong> agent &lt;1&gt;</p>"
      "<div class='section-title'>Details</div><table class='details-table'>"
      "<tr><td class='label'>Job ID</td><td>7</td></tr>"
      "<tr><td class='label'>Job Name</td><td>nightly</td></tr>"
      "<tr><td class='label'>note</td><td>a &amp; b</td></tr></table>"
      "<div class='section-title'>Job Output</div>"
      "<div class='step-card'><div class='step-header'><span>load &lt;x&gt;</span>"
      "<span class='status-badge status-error'>failed</span></div><div class='step-body'>"
      "<div><strong>Rows Count:</strong> 2</div>"
      "<div style='margin-top: 10px; font-weight: bold;'>Result Sample:</div>"
      "<table class='result-table'><thead><tr><th>a</th><th>b</th></tr></thead><tbody>"
      "<tr><td>1</td><td>&lt;y&gt;</td></tr></tbody></table>"
      "<div style='margin-top: 5px; color: #d32f2f;'><strong>Error:</strong> bad &#39;q&#39; &amp; &#34;d&#34;</div>"
      "<div style='margin-top: 10px; font-weight: bold;'>Stdout:</div><div class='code-block'>hi</div>"
      "</div></div>"
      "<div class='step-card'><div class='step-header'><span>next</span>"
      "<span class='status-badge status-success'>unknown</span></div><div class='step-body'>"
      "<div><strong>Rows Affected:</strong> 4</div>"
      "<div style='margin-top: 5px;'><strong>Expectation:</strong> want 5</div>"
      "</div></div>"
      "</div></div>"
      "<div class='footer'>Sent by Orvalis &bull; 2026-03-01 11:00:00</div>"
      "</div></body></html>";
  // The offset of one hour turns 10:00:00 UTC into the 11:00:00 of the expected footer.
  EXPECT_EQ(generateEmailHTML(n, kNow, std::chrono::hours(1)), expected);
  // The plain body leaves the same texts unescaped.
  EXPECT_THAT(formatAlertBody(n), HasSubstr("\n### Step: load <x> [failed]\n"));
  EXPECT_THAT(formatAlertBody(n), HasSubstr("- Error: bad 'q' & \"d\"\n"));
  EXPECT_THAT(formatAlertBody(n), HasSubstr("Origin: agent <1>\n"));
}

// Crosses a year boundary in both directions, so day, month and year all have to follow the
// shifted time. With +2 h, 23:30:05.9 on 31 December 2026 becomes 01:30:05 on 1 January 2027, the
// fraction being dropped rather than rounded up to 06.
TEST(EmailHTMLTest, FooterInTheLocalZone) {
  auto n = Note("system", "error", std::nullopt);
  EXPECT_THAT(generateEmailHTML(n, *base::ParseRFC3339("2026-12-31T23:30:05.9Z"), std::chrono::hours(2)),
              HasSubstr("Sent by Orvalis &bull; 2027-01-01 01:30:05</div>"));
  // A negative offset moves the time back over midnight: 00:30:05 less five hours is 19:30:05 on
  // the last day of 2025.
  EXPECT_THAT(generateEmailHTML(n, *base::ParseRFC3339("2026-01-01T00:30:05Z"), -std::chrono::hours(5)),
              HasSubstr("Sent by Orvalis &bull; 2025-12-31 19:30:05</div>"));
}

}  // namespace
}  // namespace orvalis::notify
