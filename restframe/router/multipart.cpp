/*
 * Splits a multipart/form-data body into parts and decodes URL-encoded forms. ParseMultipart takes
 * the boundary from the Content-Type header, then walks the body through Source, which hides
 * whether the bytes sit in memory or in a file. Each round reads a boundary line and a header
 * block, then searches for the next delimiter. A part records where its bytes lie, and one without
 * a file name also gets them copied into value; CopyTo and Bytes work later from that record.
 */
#include "restframe/router/multipart.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>

#include "internal/base/text.h"

namespace orvalis::router {

namespace {

// The largest offset, which no match can have; it lets Find report "not found" apart from a failed
// read.
constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
// Both the step of a file search and the largest piece CopyTo holds in memory.
constexpr std::size_t kPieceBytes = 1 << 20;

bool IsSpecial(char ch) { return std::string_view("()<>@,;:\\\"/[]?=").find(ch) != std::string_view::npos; }

// The value of `param` in a header value like `form-data; name="x"`.
std::string HeaderParam(std::string_view value, std::string_view param) {
  // For `form-data; name="x"` the first semicolon moves pos to 10 and the space to 11, leaving
  // `name="x"` to split at its equals sign. A missing parameter and an empty one both give an
  // empty string.
  std::size_t pos = 0;
  while (pos < value.size()) {
    auto semi = value.find(';', pos);
    if (semi == std::string_view::npos) return {};
    pos = semi + 1;
    std::string_view rest = value.substr(pos);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) {
      rest.remove_prefix(1);
      ++pos;
    }
    auto eq = rest.find('=');
    if (eq == std::string_view::npos) return {};
    // Only the name found is lowered, so callers must pass param in lower case.
    if (base::ToLower(base::TrimSpace(rest.substr(0, eq))) != param) continue;
    std::string_view v = rest.substr(eq + 1);
    if (!v.empty() && v.front() == '"') {
      std::string out;
      for (std::size_t i = 1; i < v.size(); ++i) {
        // Browsers send Windows paths unescaped: a backslash escapes only
        // a character that could not stand there otherwise.
        if (v[i] == '\\' && i + 1 < v.size() && IsSpecial(v[i + 1])) {
          // Taking the next character here keeps an escaped quote from ending the value: `"a\"b"`
          // gives `a"b`, while the backslash in `C:\temp` stays because t is not special.
          out += v[++i];
        } else if (v[i] == '"') {
          return out;
        } else {
          out += v[i];
        }
      }
      return out;
    }
    return std::string(base::TrimSpace(v.substr(0, v.find(';'))));
  }
  return {};
}

// Fills all n bytes or fails. pread takes its own offset and leaves the descriptor's position
// alone, so readers sharing the file do not disturb each other. End of file is an error, since
// callers ask only for ranges the body's length promised.
base::Status ReadAt(int fd, std::uint64_t at, char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Fail(std::string("read upload: ") + std::strerror(errno));
    if (r == 0) return base::Fail("read upload: unexpected end of file");
    got += static_cast<std::size_t>(r);
  }
  return base::Ok();
}

// A write may take fewer bytes than offered, so the loop goes on with the rest. After a failure,
// some of the data may already be written.
base::Status WriteAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return base::Fail(std::string("write: ") + std::strerror(errno));
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return base::Ok();
}

// Reads of the body wherever the listener left it.
class Source {
 public:
  // When file_ is set it decides every branch below and memory_ is ignored.
  explicit Source(const Request& r) : memory_(r.body), file_(r.body_file) {}

  std::uint64_t size() const { return file_ ? file_->length() : memory_.size(); }

  // Up to `n` bytes at `at`, fewer at the end; `buf` holds what a file gives.
  base::Result<std::string_view> Window(std::uint64_t at, std::size_t n, std::string& buf) const {
    // Starting at or past the end gives an empty view, not an error; callers notice because the
    // text they expect is missing.
    if (at >= size()) return std::string_view();
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size() - at));
    if (!file_) return memory_.substr(static_cast<std::size_t>(at), n);
    // For a file the returned view points into buf, so it lasts only until the next call with the
    // same buffer.
    buf.resize(n);
    if (auto read = ReadAt(file_->fd(), file_->offset() + at, buf.data(), n); !read) return base::Fail(read.error());
    return std::string_view(buf);
  }

  // Where `needle` first starts at or after `from`; kNone when nowhere.
  base::Result<std::uint64_t> Find(std::string_view needle, std::uint64_t from) const {
    if (!file_) {
      auto p = memory_.find(needle, static_cast<std::size_t>(from));
      return p == std::string_view::npos ? kNone : p;
    }
    std::string buf;
    // With a 6-byte needle each window has 5 extra bytes, so a match starting on the last byte of
    // a piece is still seen whole.
    for (std::uint64_t at = from; at < size(); at += kPieceBytes) {
      // Windows overlap by one needle less a byte, so no match straddles two.
      auto w = Window(at, kPieceBytes + needle.size() - 1, buf);
      if (!w) return base::Fail(w.error());
      if (auto p = w->find(needle); p != std::string_view::npos) return at + p;
      // A short window has reached the end of the body, so nothing is left to search.
      if (w->size() < kPieceBytes + needle.size() - 1) break;
    }
    return kNone;
  }

  // part.size must be set before this call, because the view in memory is cut to that length. For
  // a file the part shares ownership of the FileBody.
  void Locate(FormPart& part, std::uint64_t at) const {
    part.offset = at;
    if (file_) {
      part.file = file_;
    } else {
      part.memory = memory_.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(part.size));
    }
  }

 private:
  std::string_view memory_;
  std::shared_ptr<const FileBody> file_;
};

base::Status ParseHeaders(std::string_view headers, FormPart& part) {
  while (!headers.empty()) {
    auto eol = headers.find("\r\n");
    std::string_view line = headers.substr(0, eol);
    // The last line has no line break, as the caller cuts the block before the blank line; the
    // empty remainder then ends the loop.
    headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return base::Fail("multipart: malformed part header");
    std::string name = base::ToLower(base::TrimSpace(line.substr(0, colon)));
    std::string_view value = base::TrimSpace(line.substr(colon + 1));
    if (name == "content-disposition") {
      part.name = HeaderParam(value, "name");
      // An absent filename comes back empty, and that alone makes the part a plain value later on.
      part.filename = HeaderParam(value, "filename");
    } else if (name == "content-type") {
      part.content_type = std::string(value);
    }
  }
  return base::Ok();
}

}  // namespace

// Writes from the descriptor's current position. A file part of 2.5 MiB goes out as pieces of 1, 1
// and 0.5 MiB, and an empty one writes nothing. A failure midway leaves the earlier pieces
// written.
base::Status FormPart::CopyTo(int fd) const {
  if (!file) return WriteAll(fd, memory.data(), memory.size());
  std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, size)), '\0');
  for (std::uint64_t done = 0; done < size;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - done));
    // Two offsets add up here: where the body starts in the file, and where the part starts in the
    // body.
    if (auto read = ReadAt(file->fd(), file->offset() + offset + done, piece.data(), n); !read) return read;
    if (auto written = WriteAll(fd, piece.data(), n); !written) return written;
    done += n;
  }
  return base::Ok();
}

base::Result<std::string> FormPart::Bytes() const {
  if (!file) return std::string(memory);
  std::string out(static_cast<std::size_t>(size), '\0');
  if (auto read = ReadAt(file->fd(), file->offset() + offset, out.data(), out.size()); !read) {
    return base::Fail(read.error());
  }
  return out;
}

// The pointer leads into parts, so it is good only while that vector is unchanged. A part sent
// with `filename=""` is not found here but by Value.
const FormPart* MultipartForm::File(std::string_view name) const {
  for (const auto& p : parts) {
    if (p.name == name && !p.filename.empty()) return &p;
  }
  return nullptr;
}

std::vector<const FormPart*> MultipartForm::Files(std::string_view name) const {
  std::vector<const FormPart*> out;
  for (const auto& p : parts) {
    if (p.name == name && !p.filename.empty()) out.push_back(&p);
  }
  return out;
}

const FormPart* MultipartForm::Value(std::string_view name) const {
  for (const auto& p : parts) {
    if (p.name == name && p.filename.empty()) return &p;
  }
  return nullptr;
}

base::Result<std::string> MultipartBoundary(std::string_view content_type) {
  // Only the media type is lowered; the boundary keeps its case because delimiters are matched
  // byte for byte.
  std::string type = base::ToLower(base::TrimSpace(content_type.substr(0, content_type.find(';'))));
  if (type != "multipart/form-data") return base::Fail("request Content-Type isn't multipart/form-data");
  std::string boundary = HeaderParam(content_type, "boundary");
  // An empty boundary would make every line starting with "--" a delimiter; 70 characters is the
  // limit of the MIME standard.
  if (boundary.empty() || boundary.size() > 70) return base::Fail("no multipart boundary param in Content-Type");
  return boundary;
}

base::Result<MultipartForm> ParseMultipart(const Request& request, MultipartLimits limits) {
  auto boundary = MultipartBoundary(request.headers.Get("Content-Type"));
  if (!boundary) return base::Fail(boundary.error());
  // For boundary XY these are `--XY` and the same with a line break in front. That break belongs
  // to the delimiter, not to the data before it.
  const std::string dash = "--" + *boundary;
  const std::string delimiter = "\r\n" + dash;
  const Source body(request);
  std::string buf;

  // The first delimiter may open the body without a preceding line break.
  auto start = body.Window(0, dash.size(), buf);
  if (!start) return base::Fail(start.error());
  std::uint64_t pos = 0;
  if (*start == dash) {
    pos = dash.size();
  } else {
    // Text before the first delimiter is a preamble and is skipped.
    auto found = body.Find(delimiter, 0);
    if (!found) return base::Fail(found.error());
    if (*found == kNone) return base::Fail("multipart: no opening boundary");
    pos = *found + delimiter.size();
  }

  MultipartForm form;
  std::size_t value_bytes = 0;
  // At the top of each round pos stands just behind a delimiter. The round uses up the rest of
  // that line, the headers and the data, and ends behind the next delimiter.
  while (true) {
    // The closing delimiter, or transport padding and the line break.
    auto line = body.Window(pos, limits.max_part_header_bytes + 4, buf);
    if (!line) return base::Fail(line.error());
    std::string_view rest = *line;
    // The only successful way out; whatever follows the closing delimiter is ignored.
    if (rest.starts_with("--")) return form;
    std::size_t skip = 0;
    while (skip < rest.size() && (rest[skip] == ' ' || rest[skip] == '\t')) ++skip;
    if (!rest.substr(skip).starts_with("\r\n")) return base::Fail("multipart: malformed boundary line");
    pos += skip + 2;
    rest.remove_prefix(skip + 2);
    // Tested after the closing delimiter, so a form with exactly max_parts parts still passes.
    if (form.parts.size() >= limits.max_parts) return base::Fail("multipart: too many parts");

    FormPart part;
    std::uint64_t data_start = 0;
    if (rest.starts_with("\r\n")) {
      data_start = pos + 2;  // a part without headers
    } else {
      auto header_end = rest.find("\r\n\r\n");
      if (header_end == std::string_view::npos || header_end > limits.max_part_header_bytes) {
        return base::Fail("multipart: part headers missing or too large");
      }
      // The names are copied into the part's own strings, so buf can be refilled in the next
      // round.
      if (auto parsed = ParseHeaders(rest.substr(0, header_end), part); !parsed) return base::Fail(parsed.error());
      data_start = pos + header_end + 4;
    }
    auto data_end = body.Find(delimiter, data_start);
    if (!data_end) return base::Fail(data_end.error());
    if (*data_end == kNone) return base::Fail("multipart: unexpected end of body");
    // With XY as boundary, data from 60 and the delimiter at 63, the size is 3 and the next round
    // starts at 63 + 6 = 69.
    part.size = *data_end - data_start;
    body.Locate(part, data_start);
    if (part.filename.empty()) {
      value_bytes += static_cast<std::size_t>(part.size);
      // Checked before Bytes, so values over the total are refused without being loaded.
      if (value_bytes > limits.max_value_bytes) return base::Fail("multipart: message too large");
      auto bytes = part.Bytes();
      if (!bytes) return base::Fail(bytes.error());
      part.value = std::move(*bytes);
    }
    form.parts.push_back(std::move(part));
    pos = *data_end + delimiter.size();
  }
}

base::Result<std::vector<std::pair<std::string, std::string>>> ParseUrlEncodedForm(const Request& request) {
  if (request.body_file) return base::Fail("form: body too large");
  // Checked first because params_view throws on a malformed query, where parse_query returns an
  // error.
  auto parsed = boost::urls::parse_query(request.body);
  if (!parsed) return base::Fail("form: " + parsed.error().message());
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : boost::urls::params_view(request.body, opts)) {
    // Drops the empty piece in `a=1&&b=2`; `=x` stays, as it has a value, and a bare `a` stays
    // with an empty one.
    if (p.key.empty() && !p.has_value) continue;
    out.emplace_back(p.key, p.value);
  }
  return out;
}

}  // namespace orvalis::router
