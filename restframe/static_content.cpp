/*
 * Answers a request with bytes from memory or from a file, honouring conditional and range
 * headers. ServeContent and ServeFile each wrap their bytes in a Source, and Serve does the shared
 * work: it sets Last-Modified, checks the preconditions, picks a content type, resolves the range
 * and lets the Source fill the response. An ETag or Content-Type that should count must be on the
 * response before the call, because Serve reads them from there. Date handling works in whole
 * seconds, the precision of the HTTP formats.
 */
#include "restframe/static_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace orvalis::restframe {

namespace {

constexpr std::size_t kSniffBytes = 512;

struct TypeEntry {
  std::string_view extension;
  std::string_view type;
};

// Extensions are written in lower case with their dot, because ContentTypeForName lowers the
// name's extension before comparing. A name not covered here falls through to sniffing.
constexpr TypeEntry kTypes[] = {
    {".css", "text/css; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".webmanifest", "application/manifest+json"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
};

bool IsWhite(unsigned char b) { return b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' '; }

std::string_view SkipWhite(std::string_view s) {
  while (!s.empty() && IsWhite(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  return s;
}

// Pattern letters match either case.
bool StartsWithFolded(std::string_view data, std::string_view pattern) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    unsigned char d = static_cast<unsigned char>(data[i]);
    unsigned char p = static_cast<unsigned char>(pattern[i]);
    // Clearing bit 0x20 turns "h" (0x68) into "H" (0x48). It is done only against an upper-case
    // pattern letter, so patterns must be in upper case and punctuation such as "<" must match
    // exactly.
    if (p >= 'A' && p <= 'Z') d &= 0xDF;
    if (d != p) return false;
  }
  return true;
}

// A signature where '?' in `mask` stands for any byte.
bool MatchesMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  // The mask is indexed alongside the pattern and so must be at least as long.
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (mask[i] != '?' && data[i] != pattern[i]) return false;
  }
  return true;
}

// An HTML signature is followed by a space or ">".
bool IsHtmlStart(std::string_view data) {
  static constexpr std::string_view kTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                               "<DIV",           "<FONT", "<TABLE", "<A",     "<STYLE",  "<TITLE",
                                               "<B",             "<BODY", "<BR",    "<P",     "<!--"};
  for (auto tag : kTags) {
    // The byte after the tag keeps "<B" from matching "<BLOCK>". A tag that ends the data does not
    // count, since nothing shows where its name stops.
    if (StartsWithFolded(data, tag) && data.size() > tag.size() && (data[tag.size()] == ' ' || data[tag.size()] == '>'))
      return true;
  }
  return false;
}

// Reads an ISO media header: a big-endian box length, "ftyp", then four-byte brands. A length of
// 24 gives brands at 8, 16 and 20, and one beginning with "mp4" is enough. The whole box must lie
// inside the data given.
bool IsMp4(std::string_view data) {
  if (data.size() < 12) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(data.data());
  // Each byte is widened to unsigned before shifting, since a high first byte shifted by 24 would
  // not fit a signed int.
  const std::uint32_t box = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  if (box % 4 != 0 || box > data.size() || data.substr(4, 4) != "ftyp") return false;
  for (std::size_t at = 8; at + 3 <= box; at += 4) {
    if (at == 12) continue;  // the minor version
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) count as text, and so do bytes from
// 0x80 up, which lets UTF-8 through.
bool IsBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// The table's patterns need the sv suffix: it keeps the literal's full length, while building a
// view from a plain char pointer would stop at the first NUL byte.
struct Signature {
  std::string_view pattern;
  std::string_view mask;  // empty: every byte counts
  std::string_view type;
};

using namespace std::string_view_literals;

// Order matters where signatures overlap (the RIFF family, the BOMs).
constexpr Signature kSignatures[] = {
    {"%PDF-"sv, ""sv, "application/pdf"sv},
    {"%!PS-Adobe-"sv, ""sv, "application/postscript"sv},
    {"\xFE\xFF"sv, ""sv, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFE"sv, ""sv, "text/plain; charset=utf-16le"sv},
    {"\xEF\xBB\xBF"sv, ""sv, "text/plain; charset=utf-8"sv},
    {"\x00\x00\x01\x00"sv, ""sv, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, ""sv, "image/x-icon"sv},
    {"BM"sv, ""sv, "image/bmp"sv},
    {"GIF87a"sv, ""sv, "image/gif"sv},
    {"GIF89a"sv, ""sv, "image/gif"sv},
    {"RIFF\0\0\0\0WEBPVP"sv, "xxxx????xxxxxx"sv, "image/webp"sv},
    {"\x89PNG\r\n\x1A\n"sv, ""sv, "image/png"sv},
    {"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"sv},
    {"FORM\0\0\0\0AIFF"sv, "xxxx????xxxx"sv, "audio/aiff"sv},
    {"ID3"sv, ""sv, "audio/mpeg"sv},
    {"OggS\x00"sv, ""sv, "application/ogg"sv},
    {"MThd\x00\x00\x00\x06"sv, ""sv, "audio/midi"sv},
    {"RIFF\0\0\0\0AVI "sv, "xxxx????xxxx"sv, "video/avi"sv},
    {"RIFF\0\0\0\0WAVE"sv, "xxxx????xxxx"sv, "audio/wave"sv},
    {"\x1A\x45\xDF\xA3"sv, ""sv, "video/webm"sv},
    {"\x00\x01\x00\x00"sv, ""sv, "font/ttf"sv},
    {"OTTO"sv, ""sv, "font/otf"sv},
    {"ttcf"sv, ""sv, "font/collection"sv},
    {"wOFF"sv, ""sv, "font/woff"sv},
    {"wOF2"sv, ""sv, "font/woff2"sv},
    {"\x1F\x8B\x08"sv, ""sv, "application/x-gzip"sv},
    {"PK\x03\x04"sv, ""sv, "application/zip"sv},
    {"Rar!\x1A\x07\x00"sv, ""sv, "application/x-rar-compressed"sv},
    {"Rar!\x1A\x07\x01\x00"sv, ""sv, "application/x-rar-compressed"sv},
    {"\x00" "asm"sv, ""sv, "application/wasm"sv},
};

// ---- HTTP dates ----

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The result counts from zero, as tm_mon expects, and the name must match in case.
std::optional<int> MonthIndex(std::string_view name) {
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == name) return static_cast<int>(i);
  }
  return std::nullopt;
}

// The whole text must be a number; empty text, trailing characters and overflow give nullopt.
std::optional<int> Digits(std::string_view text) {
  int v = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// `month` counts from zero, `year` is the full year and `clock` is "hh:mm:ss".
std::optional<base::Time> FromParts(int year, int month, int day, std::string_view clock) {
  if (clock.size() != 8 || clock[2] != ':' || clock[5] != ':') return std::nullopt;
  auto h = Digits(clock.substr(0, 2));
  auto m = Digits(clock.substr(3, 2));
  auto s = Digits(clock.substr(6, 2));
  // A second of 60 is let through for leap seconds; timegm carries it into the next minute.
  if (!h || !m || !s || *h > 23 || *m > 59 || *s > 60 || day < 1 || day > 31) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = *h;
  tm.tm_min = *m;
  tm.tm_sec = *s;
  // timegm reads the fields as UTC, where mktime would apply the server's time zone.
  const std::time_t secs = timegm(&tm);
  return base::Time(std::chrono::seconds(secs));
}

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    // Skipping runs of white space makes "Nov  6", which asctime pads with two spaces, two fields
    // and not three.
    text = SkipWhite(text);
    auto end = text.find(' ');
    if (text.empty()) break;
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end);
  }
  return out;
}

// ---- answers ----

struct OwnedFd {
  explicit OwnedFd(int f) : fd(f) {}
  int fd;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  // Hands the descriptor to the caller, who must close it; the -1 left behind keeps the destructor
  // from closing it too.
  int Release() { return std::exchange(fd, -1); }
};

void PlainError(router::Response& res, int status, std::string_view text) {
  res.status = status;
  // A file body takes precedence over `body`, so it must go for the error text to be sent. Headers
  // not named here stay, which lets a Content-Range set beforehand survive.
  res.file_body.reset();
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.body = std::string(text) + "\n";
}

// kNone means that no usable condition was given, so only kFalse refuses the request.
enum class Cond { kNone, kTrue, kFalse };

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One entity tag at the start of `s` ("xyz" or W/"xyz"), or empty.
std::string_view ScanETag(std::string_view s) {
  // For W/"a1", "b2" the result is W/"a1" with its prefix and quotes, so its size tells the caller
  // how far to advance.
  std::size_t start = 0;
  if (s.starts_with("W/")) start = 2;
  if (s.size() <= start || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '"') return s.substr(0, i + 1);
    // Refuses controls, space and DEL inside the quotes; bytes from 0x80 up are allowed.
    if (b != 0x21 && (b < 0x23 || b == 0x7F)) return {};
  }
  return {};
}

// Drops the weakness mark, so that W/"a1" and "a1" compare equal under weak comparison.
std::string_view Opaque(std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; }

// Checking one side for the weak prefix is enough, because both are equal by then.
bool StrongMatch(std::string_view a, std::string_view b) {
  return !a.empty() && a == b && !a.starts_with("W/");
}

// Whether a comma list of entity tags holds `etag` (strong or weak
// comparison); "*" matches any current content.
template <typename Compare>
bool ListMatches(std::string_view list, std::string_view etag, Compare same) {
  list = TrimOws(list);
  while (!list.empty()) {
    if (list.front() == ',') {
      list = TrimOws(list.substr(1));
      continue;
    }
    if (list.front() == '*') return true;
    auto tag = ScanETag(list);
    // A malformed entry ends the scan, so tags after it are not looked at, while a match before it
    // has already returned.
    if (tag.empty()) return false;
    if (same(tag, etag)) return true;
    list = TrimOws(list.substr(tag.size()));
  }
  return false;
}

// A time at or before the epoch counts as unknown: it sends no Last-Modified and takes no part in
// date conditions.
bool IsUnknownTime(const std::optional<base::Time>& t) {
  return !t || t->time_since_epoch() <= base::Duration::zero();
}

// File times carry nanoseconds but header dates do not. Without the rounding, a file changed at
// 10.4 s would look newer than the 10 s its own Last-Modified reported.
std::chrono::sys_seconds Seconds(base::Time t) { return std::chrono::floor<std::chrono::seconds>(t); }

struct Preconditions {
  bool done = false;       // answered (304 or 412)
  bool honour_range = true;
};

// Conditions are tried in a fixed order: If-Match, or else If-Unmodified-Since, may refuse; then
// If-None-Match, or else If-Modified-Since, may report unchanged content; If-Range comes last. An
// entity tag header displaces its date counterpart even when both are sent. A date that does not
// parse is ignored.
Preconditions CheckPreconditions(router::RequestContext& c, const std::optional<base::Time>& modified) {
  const auto& h = c.request().headers;
  auto& res = c.response();
  // Copied because the view from Get would dangle once headers are removed below.
  const std::string etag(res.headers.Get("ETag"));
  const bool get_or_head = c.request().method == "GET" || c.request().method == "HEAD";

  Cond match = Cond::kNone;
  if (h.Has("If-Match")) {
    match = ListMatches(h.Get("If-Match"), etag, StrongMatch) ? Cond::kTrue : Cond::kFalse;
  } else if (h.Has("If-Unmodified-Since") && !IsUnknownTime(modified)) {
    if (auto t = ParseHttpDate(h.Get("If-Unmodified-Since")))
      match = Seconds(*modified) <= Seconds(*t) ? Cond::kTrue : Cond::kFalse;
  }
  if (match == Cond::kFalse) {
    res.status = 412;
    res.body.clear();
    return {.done = true};
  }

  bool not_modified = false;
  if (h.Has("If-None-Match")) {
    auto weak = [](std::string_view a, std::string_view b) { return !a.empty() && Opaque(a) == Opaque(b); };
    if (ListMatches(h.Get("If-None-Match"), etag, weak)) {
      // 304 only makes sense for a read; for other methods, a matching tag means the condition
      // failed.
      if (!get_or_head) {
        res.status = 412;
        res.body.clear();
        return {.done = true};
      }
      not_modified = true;
    }
  } else if (get_or_head && h.Has("If-Modified-Since") && !IsUnknownTime(modified)) {
    if (auto t = ParseHttpDate(h.Get("If-Modified-Since"))) not_modified = Seconds(*modified) <= Seconds(*t);
  }
  if (not_modified) {
    res.status = 304;
    res.body.clear();
    res.headers.Remove("Content-Type");
    res.headers.Remove("Content-Length");
    // With an ETag present the client has a stronger validator, so the date is left out; without
    // one, Last-Modified stays.
    if (!etag.empty()) res.headers.Remove("Last-Modified");
    return {.done = true};
  }

  // A stale If-Range turns a range request into a request for everything.
  Preconditions out;
  if (get_or_head && h.Has("Range") && h.Has("If-Range")) {
    std::string_view validator = TrimOws(h.Get("If-Range"));
    if (!ScanETag(validator).empty()) {
      // Parts of a file may be joined only if the bytes are identical, so a weak tag does not
      // qualify.
      out.honour_range = StrongMatch(ScanETag(validator), etag);
    } else {
      auto t = ParseHttpDate(validator);
      // The date must be equal, not merely no older, and an unreadable date counts as stale.
      out.honour_range = t && !IsUnknownTime(modified) && Seconds(*modified) == Seconds(*t);
    }
  }
  return out;
}

// Holds a zero-based start and a count, so the last byte sent is start + length - 1.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

enum class RangeVerdict { kIgnore, kUnsatisfiable, kRanges };

// Reading into an unsigned type also refuses a minus sign; overflow gives nullopt.
std::optional<std::uint64_t> ReadNumber(std::string_view text) {
  std::uint64_t v = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Reads "bytes=a-b, -n, a-"; ranges that begin past the end are dropped.
// Another unit is ignored; a malformed specifier, or one whose ranges all
// lie past the end, is unsatisfiable.
RangeVerdict ParseRanges(std::string_view header, std::uint64_t size, std::vector<ByteRange>& out) {
  header = TrimOws(header);
  if (!header.starts_with("bytes=")) return RangeVerdict::kIgnore;
  header.remove_prefix(6);
  bool any = false;
  while (true) {
    const auto comma = header.find(',');
    std::string_view spec = TrimOws(header.substr(0, comma));
    // Empty entries, as in "bytes=0-1,,5-6", are skipped, but a header made up of nothing else is
    // unsatisfiable.
    if (!spec.empty()) {
      any = true;
      const auto dash = spec.find('-');
      if (dash == std::string_view::npos) return RangeVerdict::kUnsatisfiable;
      auto first = TrimOws(spec.substr(0, dash));
      auto last = TrimOws(spec.substr(dash + 1));
      if (first.empty()) {
        auto suffix = ReadNumber(last);
        if (!suffix) return RangeVerdict::kUnsatisfiable;
        if (*suffix > 0 && size > 0) {
          // For 1000 bytes, "-300" gives start 700 and length 300, and "-5000" is cut to the whole
          // content.
          const std::uint64_t n = std::min(*suffix, size);
          out.push_back({size - n, n});
        }
      } else {
        auto start = ReadNumber(first);
        if (!start) return RangeVerdict::kUnsatisfiable;
        // The test for zero keeps size - 1 from wrapping round on empty content.
        std::uint64_t end = size == 0 ? 0 : size - 1;
        if (!last.empty()) {
          auto e = ReadNumber(last);
          if (!e || *e < *start) return RangeVerdict::kUnsatisfiable;
          // For 1000 bytes, "500-5000" ends at 999, which gives a length of 500.
          end = std::min(*e, end);
        }
        // The check comes before the subtraction matters: "1000-" on 1000 bytes has an end of 999,
        // below its start, and is dropped.
        if (*start < size) out.push_back({*start, end - *start + 1});
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (!any || out.empty()) return RangeVerdict::kUnsatisfiable;
  return RangeVerdict::kRanges;
}

// Where the bytes come from: memory or a file; `head` is up to the first
// 512 bytes, read only when the type must be sniffed.
struct Source {
  std::uint64_t size = 0;
  std::function<std::string()> head;
  // Called at most once and as the last step, because the file version gives its descriptor away.
  std::function<void(router::Response&, ByteRange)> fill;
};

void Serve(router::RequestContext& c, std::string_view name, const std::optional<base::Time>& modified,
           const Source& src) {
  auto& res = c.response();
  // Set before the conditions are checked, so that a 304 without an ETag can still carry the date.
  if (!IsUnknownTime(modified)) res.headers.Set("Last-Modified", FormatHttpDate(*modified));
  Preconditions pre = CheckPreconditions(c, modified);
  if (pre.done) return;

  // A type already set by the caller wins, then the extension, then the bytes. This follows the
  // preconditions, so a 304 costs no read of the content.
  if (!res.headers.Has("Content-Type")) {
    std::string_view type = ContentTypeForName(name);
    if (type.empty()) type = SniffContentType(src.head());
    res.headers.Set("Content-Type", type);
  }

  ByteRange whole{0, src.size};
  ByteRange send = whole;
  int status = 200;
  if (pre.honour_range && c.request().headers.Has("Range")) {
    std::vector<ByteRange> ranges;
    switch (ParseRanges(c.request().headers.Get("Range"), src.size, ranges)) {
      case RangeVerdict::kIgnore:
        break;
      case RangeVerdict::kUnsatisfiable:
        res.headers.Set("Content-Range", fmt::format("bytes */{}", src.size));
        PlainError(res, 416, "requested range not satisfiable");
        return;
      case RangeVerdict::kRanges:
        // Several ranges get the whole content, which every client can read.
        if (ranges.size() == 1) {
          // For "bytes=500-" on 1000 bytes, the header reads "bytes 500-999/1000" with status 206.
          send = ranges.front();
          status = 206;
          res.headers.Set("Content-Range",
                          fmt::format("bytes {}-{}/{}", send.start, send.start + send.length - 1, src.size));
        }
        break;
    }
  }
  res.headers.Set("Accept-Ranges", "bytes");
  res.status = status;
  src.fill(res, send);
}

}  // namespace

std::string_view ContentTypeForName(std::string_view name) {
  const auto slash = name.find_last_of('/');
  // Cutting the directory first keeps a dot in a folder name from counting: "v1.2/readme" has no
  // extension, and "app.min.JS" yields ".js".
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  for (char& ch : ext) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  for (const auto& entry : kTypes) {
    if (entry.extension == ext) return entry.type;
  }
  return {};
}

std::string_view SniffContentType(std::string_view head) {
  if (head.size() > kSniffBytes) head = head.substr(0, kSniffBytes);
  // Leading white space is skipped for the markup tests only; binary signatures must begin at the
  // first byte.
  const std::string_view text = SkipWhite(head);
  if (IsHtmlStart(text)) return "text/html; charset=utf-8";
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (const auto& sig : kSignatures) {
    if (sig.mask.empty() ? head.starts_with(sig.pattern) : MatchesMasked(head, sig.pattern, sig.mask))
      return sig.type;
  }
  if (IsMp4(head)) return "video/mp4";
  // Reached only when no signature matched: one binary byte decides against text, and empty
  // content ends up as plain text.
  for (char ch : head) {
    if (IsBinaryByte(static_cast<unsigned char>(ch))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string FormatHttpDate(base::Time t) {
  // Rounds down explicitly, since to_time_t may round or truncate finer times.
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // The names come from fixed English tables, because strftime would follow the locale.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[static_cast<std::size_t>(tm.tm_wday)],
                     tm.tm_mday, kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::optional<base::Time> ParseHttpDate(std::string_view text) {
  // The number of fields tells the three formats apart: six, four or five. The weekday's name is
  // not checked against the date.
  auto f = Fields(TrimOws(text));
  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
  if (f.size() == 6 && f[0].size() == 4 && f[0].back() == ',' && f[5] == "GMT") {
    auto day = Digits(f[1]);
    auto month = MonthIndex(f[2]);
    auto year = Digits(f[3]);
    if (day && month && year && f[1].size() == 2 && f[3].size() == 4) return FromParts(*year, *month, *day, f[4]);
    return std::nullopt;
  }
  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
  if (f.size() == 4 && f[0].back() == ',' && f[3] == "GMT" && f[1].size() == 9 && f[1][2] == '-' && f[1][6] == '-') {
    auto day = Digits(f[1].substr(0, 2));
    auto month = MonthIndex(f[1].substr(3, 3));
    auto yy = Digits(f[1].substr(7, 2));
    if (!day || !month || !yy) return std::nullopt;
    // Two-digit years below 70 fall in the 2000s: 94 becomes 1994 and 69 becomes 2069.
    return FromParts(*yy < 70 ? 2000 + *yy : 1900 + *yy, *month, *day, f[2]);
  }
  // asctime: Sun Nov  6 08:49:37 1994
  if (f.size() == 5) {
    auto month = MonthIndex(f[1]);
    auto day = Digits(f[2]);
    auto year = Digits(f[4]);
    if (month && day && year && f[4].size() == 4) return FromParts(*year, *month, *day, f[3]);
  }
  return std::nullopt;
}

void ServeContent(router::RequestContext& c, std::string_view name, std::string_view bytes,
                  std::optional<base::Time> modified) {
  // Both callbacks run inside Serve and `fill` copies the chosen part into the body, so `bytes`
  // need only live until this call returns.
  Source src;
  src.size = bytes.size();
  src.head = [bytes] { return std::string(bytes.substr(0, kSniffBytes)); };
  src.fill = [bytes](router::Response& res, ByteRange r) {
    res.file_body.reset();
    res.body.assign(bytes.substr(r.start, r.length));
  };
  Serve(c, name, modified, src);
}

void ServeFile(router::RequestContext& c, const std::string& path) {
  auto& res = c.response();
  OwnedFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    // errno must be read before any other call can change it.
    if (errno == ENOENT || errno == ENOTDIR) PlainError(res, 404, "404 page not found");
    else if (errno == EACCES || errno == EPERM) PlainError(res, 403, "403 Forbidden");
    else PlainError(res, 500, "500 Internal Server Error");
    return;
  }
  struct stat st {};
  // Asks the open descriptor and not the path, so size, time and bytes belong to the same file
  // even if the path is replaced meanwhile.
  if (::fstat(file.fd, &st) != 0) {
    PlainError(res, 500, "500 Internal Server Error");
    return;
  }
  // Opening a directory for reading succeeds on Linux, so it is turned away here and answered like
  // a missing file.
  if (!S_ISREG(st.st_mode)) {
    PlainError(res, 404, "404 page not found");
    return;
  }
  const base::Time modified{std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
  const int fd = file.fd;
  Source src;
  src.size = static_cast<std::uint64_t>(st.st_size);
  src.head = [fd] {
    std::string head(kSniffBytes, '\0');
    std::size_t got = 0;
    while (got < head.size()) {
      // pread leaves the file position alone and may return fewer bytes than asked, hence the
      // loop; an interrupted call is retried. A read error or the end of the file ends it with
      // what was read so far.
      const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    head.resize(got);
    return head;
  };
  // Passes the descriptor on to the response, which closes it when its FileBody goes. If Serve
  // answers without a body, as for 304 or 416, this never runs and `file` closes it on return.
  // Capturing by reference is sound because Serve does not keep the Source.
  src.fill = [&file](router::Response& r, ByteRange range) {
    r.body.clear();
    r.file_body = std::make_shared<router::FileBody>(file.Release(), range.start, range.length);
  };
  const auto slash = path.find_last_of('/');
  Serve(c, slash == std::string::npos ? path : path.substr(slash + 1), modified, src);
}

}  // namespace orvalis::restframe
