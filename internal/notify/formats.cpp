/*
 * Renders a notification as a subject line, a plain body, an HTML page or an SMS text. The entry
 * points read the JSON data through small lookup helpers that fall back to null, empty text or 0,
 * so a field of the wrong type is left out or replaced rather than raising an error. NamedTarget
 * supplies the subject and the HTML title, while OutputOf and Steps lead to the run output. The
 * plain and HTML renderers walk the steps in the same order with the same conditions and limits,
 * so a change to one usually belongs in the other. Escaping happens in the HTML path alone, where
 * a value is inserted.
 */
#include "internal/notify/formats.h"

#include <ctime>
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "internal/base/time_text.h"

namespace orvalis::notify {

namespace {

// The limit counts list entries as they arrive, including those skipped because they are no
// objects. The two limits below count bytes before the truncation marker is added.
constexpr std::size_t kMaxResultRows = 10;
constexpr std::size_t kMaxOutputBytes = 2000;
constexpr std::size_t kMaxSMSErrorBytes = 64;

// Changes ASCII letters only, whatever the locale. Bytes of multi-byte UTF-8 characters lie
// outside a-z and pass through untouched.
std::string Upper(std::string s) {
  for (auto& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}
std::string Lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Each input character is replaced once, so the ampersands of inserted entities are not escaped
// again: "a & <b>" becomes "a &amp; &lt;b&gt;". Text that is already escaped would be escaped a
// second time, so callers pass raw values.
std::string Escape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// Texts unchanged, numbers in shortest round-trip form, nested values as
// compact JSON, null as "<nil>".
std::string ValueText(const base::Json* v) {
  // A null pointer means the key was absent. Absent and explicit null therefore look the same in a
  // table cell or detail line.
  if (v == nullptr || v->is_null()) return "<nil>";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  return base::DumpJson(*v);
}

// The result points into `obj` and is valid only while that document lives unchanged. A key
// holding JSON null gives a non-null pointer, so callers still have to check the type.
const base::Json* Member(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}
// Missing, non-text and empty values all come back as an empty string. Where that difference
// matters, IsText is asked first.
std::string TextOf(const base::Json& obj, const char* key) {
  const auto* v = Member(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}
bool IsText(const base::Json& obj, const char* key) {
  const auto* v = Member(obj, key);
  return v != nullptr && v->is_string();
}

// A count: integers, or floats truncated toward zero; 0 for anything else.
std::int64_t CountOf(const base::Json& obj, const char* key) {
  const auto* v = Member(obj, key);
  if (v == nullptr) return 0;
  // Unsigned values also count as integers here. Those above INT64_MAX are clamped, as a plain
  // conversion would turn them negative and the "> 0" checks of the callers would then drop them.
  if (v->is_number_integer()) return v->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                                   v->get<std::uint64_t>(), INT64_MAX))
                                                             : v->get<std::int64_t>();
  if (v->is_number_float()) {
    double d = std::trunc(v->get<double>());
    // Converting a double outside the target range is undefined in C++, so the bounds stay just
    // inside the 64-bit limits of about 9.22e18. They also catch both infinities. Within them 2.9
    // gives 2 and -0.5 gives 0.
    if (std::isnan(d) || d <= -9.2e18 || d >= 9.2e18) return 0;
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

// Unknown keys are shown as they are. Details are listed by key, not by label, so renaming a label
// does not move its line.
std::string Label(const std::string& key) {
  if (key == "job_id") return "Job ID";
  if (key == "run_id") return "Run ID";
  if (key == "status") return "Status";
  if (key == "message") return "Message";
  if (key == "job_name") return "Job Name";
  if (key == "finished_at") return "Finished At";
  return key;
}

// The name and upper-cased status of a job or connection notification, when
// it names one.
struct Named {
  std::string name;
  std::string status;
};
// Returns nothing when the category is neither job nor connection, or when the name is missing,
// empty or no text; callers then use the notification's own subject. With job_name "nightly",
// severity "error" and no status, the result is "nightly" and "ERROR".
std::optional<Named> NamedTarget(const db::models::Notification& n) {
  if (!n.Data) return std::nullopt;
  const char* key = n.Category == "job" ? "job_name" : n.Category == "connection" ? "connection_name" : nullptr;
  if (key == nullptr) return std::nullopt;
  std::string name = TextOf(*n.Data, key);
  std::string status = TextOf(*n.Data, "status");
  // The status in the data wins over the severity, which steps in when the status is missing,
  // empty or no text. A job can thus read SUCCESS under severity "error".
  if (status.empty()) status = n.Severity;
  if (name.empty() || status.empty()) return std::nullopt;
  return Named{name, Upper(status)};
}

// A non-null result is a list with at least one entry. formatOutputForSMS relies on this when it
// calls back().
const base::Json* Steps(const base::Json& output) {
  const auto* steps = Member(output, "steps");
  if (steps == nullptr || !steps->is_array() || steps->empty()) return nullptr;
  return steps;
}

// Points into the notification's own data, so `n` must outlive the use of the result. An "output"
// that is no object counts as absent.
const base::Json* OutputOf(const db::models::Notification& n) {
  if (!n.Data) return nullptr;
  const auto* out = Member(*n.Data, "output");
  return out != nullptr && out->is_object() ? out : nullptr;
}

// The first row fixes the columns for the whole table. Keys that appear only in later rows are not
// shown, and a later row lacking one of these columns gets "<nil>" there.
std::vector<std::string> Columns(const base::Json& first) {
  std::vector<std::string> cols;
  for (auto it = first.begin(); it != first.end(); ++it) cols.push_back(it.key());
  return cols;
}

// The array order is the order in which both e-mail renderers print the streams.
constexpr struct {
  const char* key;
  const char* heading;
} kStreams[] = {{"stdout", "Stdout:"}, {"stderr", "Stderr:"}, {"response_body", "Response Body:"}};

// Needs a non-empty list because it reads front(); ResultLines makes sure of that. If the first
// entry is no object there are no columns, and the heading stands alone.
void PlainResults(std::string& out, const base::Json& lines) {
  out += "\nResult Sample:\n";
  if (!lines.front().is_object()) return;
  auto cols = Columns(lines.front());
  out += "| " + fmt::format("{}", fmt::join(cols, " | ")) + " |\n";
  // This separator line ends in a space after its last bar, unlike the header and data lines. The
  // tests compare it exactly.
  out += "| ";
  for (std::size_t i = 0; i < cols.size(); ++i) out += "--- | ";
  out += "\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // With 12 rows, indexes 0 to 9 are handled and index 10 writes "2 more rows". With exactly 10
    // the loop ends before reaching this index, so no note appears.
    if (i == kMaxResultRows) {
      out += fmt::format("\n... ({} more rows)\n", lines.size() - kMaxResultRows);
      break;
    }
    if (!lines[i].is_object()) continue;
    std::vector<std::string> cells;
    for (const auto& c : cols) cells.push_back(ValueText(Member(lines[i], c.c_str())));
    out += "| " + fmt::format("{}", fmt::join(cells, " | ")) + " |\n";
  }
}

// Has the same precondition and row limit as PlainResults. Column names and cells both come from
// the data, so both are escaped.
void HTMLResults(std::string& out, const base::Json& lines) {
  out += "<div style='margin-top: 10px; font-weight: bold;'>Result Sample:</div>";
  if (!lines.front().is_object()) return;
  auto cols = Columns(lines.front());
  out += "<table class='result-table'><thead><tr>";
  for (const auto& c : cols) out += "<th>" + Escape(c) + "</th>";
  out += "</tr></thead><tbody>";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The note spans all columns. Leaving by break rather than return keeps the closing table tags
    // below in the output.
    if (i == kMaxResultRows) {
      out += fmt::format("<tr><td colspan='{}' style='text-align: center; color: #888;'>... ({} more rows)</td></tr>",
                         cols.size(), lines.size() - kMaxResultRows);
      break;
    }
    if (!lines[i].is_object()) continue;
    out += "<tr>";
    for (const auto& c : cols) out += "<td>" + Escape(ValueText(Member(lines[i], c.c_str()))) + "</td>";
    out += "</tr>";
  }
  out += "</tbody></table>";
}

const base::Json* ResultLines(const base::Json& step) {
  const auto* lines = Member(step, "result_lines");
  return lines != nullptr && lines->is_array() && !lines->empty() ? lines : nullptr;
}

// The exact text "ok" stands for nothing to report, as does a missing or empty message; other
// texts are printed.
bool ShowsExpectation(const base::Json& step) {
  std::string e = TextOf(step, "expect_message");
  return !e.empty() && e != "ok";
}

// Goes into the page unescaped as one block. The class names must match those written by the HTML
// functions, and CompleteDocument in the tests holds a full copy of this text, so an edit here
// needs the same edit there.
constexpr const char* kStyle =
    "body { font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, Helvetica, Arial, sans-serif; "
    "line-height: 1.6; color: #333; margin: 0; padding: 0; background-color: #f4f7f9; }"
    ".container { max-width: 800px; margin: 20px auto; padding: 20px; }"
    ".card { background: #fff; border-radius: 8px; box-shadow: 0 2px 4px rgba(0,0,0,0.1); overflow: hidden; }"
    ".header { padding: 20px; color: #fff; font-size: 24px; font-weight: bold; }"
    ".content { padding: 30px; }"
    ".section-title { font-size: 18px; font-weight: bold; margin-top: 25px; margin-bottom: 10px; border-bottom: 2px "
    "solid #eee; padding-bottom: 5px; }"
    ".details-table { width: 100%; border-collapse: collapse; margin-bottom: 20px; }"
    ".details-table td { padding: 8px 12px; border-bottom: 1px solid #eee; }"
    ".details-table td.label { font-weight: bold; width: 150px; color: #666; }"
    ".step-card { border: 1px solid #e0e0e0; border-radius: 4px; margin-bottom: 15px; background: #fafafa; }"
    ".step-header { padding: 10px 15px; border-bottom: 1px solid #e0e0e0; font-weight: bold; display: flex; "
    "justify-content: space-between; }"
    ".step-body { padding: 15px; }"
    ".status-badge { padding: 2px 8px; border-radius: 12px; font-size: 12px; text-transform: uppercase; "
    "font-weight: bold; }"
    ".status-success { background: #e8f5e9; color: #2e7d32; }"
    ".status-error { background: #ffebee; color: #c62828; }"
    ".result-table { width: 100%; border-collapse: collapse; margin-top: 10px; font-size: 13px; }"
    ".result-table th { background: #f0f0f0; padding: 8px; text-align: left; border: 1px solid #ddd; }"
    ".result-table td { padding: 8px; border: 1px solid #ddd; }"
    ".code-block { background: #2d2d2d; color: #f8f8f2; padding: 15px; border-radius: 4px; font-family: monospace; "
    "font-size: 13px; white-space: pre-wrap; overflow-x: auto; margin: 10px 0; }"
    ".footer { text-align: center; padding: 20px; font-size: 12px; color: #888; }";

// Compares without regard to ASCII case, so "Warning" gives the warning colour. Unknown severities
// get the last one. The colour follows the severity even when the title shows a different status
// from the data.
std::string HeaderColour(const std::string& severity) {
  std::string s = Lower(severity);
  if (s == "error") return "#f44336";
  if (s == "success") return "#4caf50";
  if (s == "warning") return "#ff9800";
  return "#2196f3";
}

// Shifts the instant by the offset first and then splits it as if it were UTC, so the date rolls
// over with the hour: 23:30:05.9 on 31 December with +2 h prints 01:30:05 on 1 January. Fractions
// are cut, and floor also gives the right day before 1970.
std::string LocalText(base::Time now, std::chrono::seconds offset) {
  auto local = std::chrono::floor<std::chrono::seconds>(now) + offset;
  auto day = std::chrono::floor<std::chrono::days>(local);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{local - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

}  // namespace

// The marker comes on top of `max`: a 100-byte text cut at 64 returns 64 bytes plus the 16 of the
// marker.
std::string truncateString(const std::string& s, std::size_t max) {
  if (s.size() <= max) return s;
  return s.substr(0, max) + "\n... (truncated)";
}

std::string formatAlertSubject(const db::models::Notification& n) {
  if (auto named = NamedTarget(n)) return fmt::format("Orvalis alert: {}: {}", named->name, named->status);
  return fmt::format("[{}] {}", Upper(n.Severity), n.Subject);
}

std::string formatAlertBody(const db::models::Notification& n) {
  std::string out = n.Subject;
  if (n.Origin) out += "\nOrigin: " + *n.Origin;
  // The heading depends on data being set, not on its content, so an empty object still prints
  // "Details:" with no lines.
  if (n.Data) {
    out += "\n\nDetails:\n";
    if (n.Data->is_object()) {
      for (auto it = n.Data->begin(); it != n.Data->end(); ++it) {
        // The run output is left out of the list because it is rendered as its own section after
        // it.
        if (it.key() == "output") continue;
        out += fmt::format("- {}: {}\n", Label(it.key()), ValueText(&*it));
      }
    }
  }
  if (const auto* output = OutputOf(n)) out += formatOutputForEmail(*output);
  return out;
}

std::string formatOutputForEmail(const base::Json& output) {
  const auto* steps = Steps(output);
  if (steps == nullptr) return "";
  std::string out = "\nJob Output:\n";
  for (const auto& step : *steps) {
    // Entries that are no objects are skipped without a trace; the steps around them still appear.
    if (!step.is_object()) continue;
    out += fmt::format("\n### Step: {} [{}]\n", TextOf(step, "name"), TextOf(step, "status"));
    // Zero, negative and non-numeric counts print no line, since CountOf returns 0 for what is no
    // number.
    if (auto rows = CountOf(step, "rows_count"); rows > 0) out += fmt::format("- Rows Count: {}\n", rows);
    if (auto rows = CountOf(step, "rows_affected"); rows > 0) out += fmt::format("- Rows Affected: {}\n", rows);
    if (const auto* lines = ResultLines(step)) PlainResults(out, *lines);
    if (ShowsExpectation(step)) out += "- Expectation: " + TextOf(step, "expect_message") + "\n";
    if (auto e = TextOf(step, "error_message"); !e.empty()) out += "- Error: " + e + "\n";
    for (const auto& s : kStreams) {
      auto text = TextOf(step, s.key);
      if (text.empty()) continue;
      // The text is cut before it is placed between the fences, so the closing fence survives
      // truncation.
      out += fmt::format("\n{}\n```\n{}\n```\n", s.heading, truncateString(text, kMaxOutputBytes));
    }
  }
  return out;
}

std::string formatOutputForEmailHTML(const base::Json& output) {
  const auto* steps = Steps(output);
  if (steps == nullptr) return "";
  std::string out = "<div class='section-title'>Job Output</div>";
  for (const auto& step : *steps) {
    if (!step.is_object()) continue;
    // A missing or non-text status is shown as "unknown", while an empty text stays empty. TextOf
    // alone could not tell the two apart.
    std::string status = IsText(step, "status") ? TextOf(step, "status") : "unknown";
    // The match is exact and in lower case; whatever is neither of these two words, "unknown"
    // included, gets the success style.
    const char* badge = status == "error" || status == "failed" ? "status-error" : "status-success";
    out += "<div class='step-card'><div class='step-header'><span>" + Escape(TextOf(step, "name")) +
           "</span><span class='status-badge " + badge + "'>" + Escape(status) + "</span></div><div class='step-body'>";
    if (auto rows = CountOf(step, "rows_count"); rows > 0) {
      out += fmt::format("<div><strong>Rows Count:</strong> {}</div>", rows);
    }
    if (auto rows = CountOf(step, "rows_affected"); rows > 0) {
      out += fmt::format("<div><strong>Rows Affected:</strong> {}</div>", rows);
    }
    if (const auto* lines = ResultLines(step)) HTMLResults(out, *lines);
    if (ShowsExpectation(step)) {
      out += "<div style='margin-top: 5px;'><strong>Expectation:</strong> " + Escape(TextOf(step, "expect_message")) +
             "</div>";
    }
    if (auto e = TextOf(step, "error_message"); !e.empty()) {
      out += "<div style='margin-top: 5px; color: #d32f2f;'><strong>Error:</strong> " + Escape(e) + "</div>";
    }
    for (const auto& s : kStreams) {
      auto text = TextOf(step, s.key);
      if (text.empty()) continue;
      out += std::string("<div style='margin-top: 10px; font-weight: bold;'>") + s.heading + "</div>";
      // Cutting comes before escaping, so the limit counts original bytes and the cut cannot fall
      // inside an entity such as "&lt;".
      out += "<div class='code-block'>" + Escape(truncateString(text, kMaxOutputBytes)) + "</div>";
    }
    out += "</div></div>";
  }
  return out;
}

std::string generateEmailHTML(const db::models::Notification& n, base::Time now, std::chrono::seconds utc_offset) {
  std::string title = n.Subject;
  if (auto named = NamedTarget(n)) {
    // NamedTarget answers for two categories only, so anything that is not "job" at this point is
    // a connection.
    title = fmt::format("{}: {} \u2014 {}", n.Category == "job" ? "Job" : "Connection", named->name, named->status);
  }
  std::string out = std::string("<!DOCTYPE html><html><head><style>") + kStyle + "</style></head><body>";
  out += "<div class='container'><div class='card'>";
  out += "<div class='header' style='background-color: " + HeaderColour(n.Severity) + ";'>" + Escape(title) + "</div>";
  out += "<div class='content'>";
  if (n.Origin) out += "<p><strong>Origin:</strong> " + Escape(*n.Origin) + "</p>";
  if (n.Data) {
    out += "<div class='section-title'>Details</div><table class='details-table'>";
    if (n.Data->is_object()) {
      for (auto it = n.Data->begin(); it != n.Data->end(); ++it) {
        if (it.key() == "output") continue;
        out += "<tr><td class='label'>" + Escape(Label(it.key())) + "</td><td>" + Escape(ValueText(&*it)) +
               "</td></tr>";
      }
    }
    out += "</table>";
    if (const auto* output = OutputOf(n)) out += formatOutputForEmailHTML(*output);
  }
  out += "</div></div>";
  out += "<div class='footer'>Sent by Orvalis &bull; " + LocalText(now, utc_offset) + "</div>";
  out += "</div></body></html>";
  return out;
}

// Reports the last step alone, and one detail of it at most: the error if there is one, else the
// affected rows, else the row count. If the last entry is no object the result is empty, even when
// earlier steps are usable.
std::string formatOutputForSMS(const base::Json& output) {
  const auto* steps = Steps(output);
  if (steps == nullptr || !steps->back().is_object()) return "";
  const auto& last = steps->back();
  std::string line = fmt::format("Last Step: {} [{}]", TextOf(last, "name"), TextOf(last, "status"));
  if (auto e = TextOf(last, "error_message"); !e.empty()) return line + "\nErr: " + truncateString(e, kMaxSMSErrorBytes);
  if (auto rows = CountOf(last, "rows_affected"); rows > 0) return line + fmt::format("\nAffected: {}", rows);
  if (auto rows = CountOf(last, "rows_count"); rows > 0) return line + fmt::format("\nRows: {}", rows);
  return line;
}

std::string formatAlertSMS(const db::models::Notification& n) {
  std::string out = formatAlertSubject(n);
  // The line break is added whenever an output object exists, so one without usable steps leaves
  // the subject followed by a bare newline.
  if (const auto* output = OutputOf(n)) out += "\n" + formatOutputForSMS(*output);
  return out;
}

// The offset is taken at `t` itself, because daylight saving can make it differ between two times
// in one zone. localtime_r writes into the local `tm` rather than a buffer shared between threads.
std::chrono::seconds LocalUTCOffset(base::Time t) {
  std::time_t secs = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  return std::chrono::seconds(tm.tm_gmtoff);
}

}  // namespace orvalis::notify
