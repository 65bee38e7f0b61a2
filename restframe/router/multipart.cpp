#include "restframe/router/multipart.h"

#include "internal/base/text.h"

namespace orvalis::router {

namespace {

// The value of `param` in a header value like `form-data; name="x"`.
std::string HeaderParam(std::string_view value, std::string_view param) {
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
    if (base::ToLower(base::TrimSpace(rest.substr(0, eq))) != param) continue;
    std::string_view v = rest.substr(eq + 1);
    if (!v.empty() && v.front() == '"') {
      std::string out;
      for (std::size_t i = 1; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) {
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

}  // namespace

const FormPart* MultipartForm::File(std::string_view name) const {
  for (const auto& p : parts) {
    if (p.name == name && !p.filename.empty()) return &p;
  }
  return nullptr;
}

const FormPart* MultipartForm::Value(std::string_view name) const {
  for (const auto& p : parts) {
    if (p.name == name && p.filename.empty()) return &p;
  }
  return nullptr;
}

base::Result<std::string> MultipartBoundary(std::string_view content_type) {
  std::string type = base::ToLower(base::TrimSpace(content_type.substr(0, content_type.find(';'))));
  if (type != "multipart/form-data") return base::Fail("request Content-Type isn't multipart/form-data");
  std::string boundary = HeaderParam(content_type, "boundary");
  if (boundary.empty() || boundary.size() > 70) return base::Fail("no multipart boundary param in Content-Type");
  return boundary;
}

base::Result<MultipartForm> ParseMultipart(const Request& request, MultipartLimits limits) {
  auto boundary = MultipartBoundary(request.headers.Get("Content-Type"));
  if (!boundary) return base::Fail(boundary.error());
  const std::string dash = "--" + *boundary;
  const std::string delimiter = "\r\n" + dash;
  std::string_view body = request.body;

  // The first delimiter may open the body without a preceding line break.
  std::size_t pos = body.starts_with(dash) ? 0 : body.find(delimiter);
  if (pos == std::string_view::npos) return base::Fail("multipart: no opening boundary");
  pos += body.starts_with(dash) && pos == 0 ? dash.size() : delimiter.size();

  MultipartForm form;
  while (true) {
    if (body.substr(pos).starts_with("--")) return form;  // closing delimiter
    // Transport padding after a delimiter, then the line break.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (!body.substr(pos).starts_with("\r\n")) return base::Fail("multipart: malformed boundary line");
    pos += 2;
    if (form.parts.size() >= limits.max_parts) return base::Fail("multipart: too many parts");

    auto header_end = body.find("\r\n\r\n", pos);
    if (header_end == std::string_view::npos || header_end - pos > limits.max_part_header_bytes) {
      if (body.substr(pos).starts_with("\r\n")) {
        header_end = pos - 2;  // a part without headers
      } else {
        return base::Fail("multipart: part headers missing or too large");
      }
    }
    FormPart part;
    std::string_view headers = header_end >= pos ? body.substr(pos, header_end - pos) : std::string_view();
    while (!headers.empty()) {
      auto eol = headers.find("\r\n");
      std::string_view line = headers.substr(0, eol);
      headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) return base::Fail("multipart: malformed part header");
      std::string name = base::ToLower(base::TrimSpace(line.substr(0, colon)));
      std::string_view value = base::TrimSpace(line.substr(colon + 1));
      if (name == "content-disposition") {
        part.name = HeaderParam(value, "name");
        part.filename = HeaderParam(value, "filename");
      } else if (name == "content-type") {
        part.content_type = std::string(value);
      }
    }
    std::size_t data_start = header_end + 4;
    auto data_end = body.find(delimiter, data_start);
    if (data_end == std::string_view::npos) return base::Fail("multipart: unexpected end of body");
    part.data = body.substr(data_start, data_end - data_start);
    form.parts.push_back(std::move(part));
    pos = data_end + delimiter.size();
  }
}

}  // namespace orvalis::router
