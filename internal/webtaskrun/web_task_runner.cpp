#include "internal/webtaskrun/web_task_runner.h"

#include <map>

#include "internal/base/text.h"

namespace orvalis::webtaskrun {

namespace {

bool IsTokenByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!IsTokenByte(c)) return false;
  }
  return true;
}

// The scheme of an absolute URL in lower case, or empty text when the URL
// has none (a relative reference).
std::string SchemeOf(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  auto scheme = url.substr(0, colon);
  if (!((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z'))) return {};
  for (char c : scheme) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.';
    if (!ok) return {};
  }
  return base::ToLower(scheme);
}

base::Error CreateRequestError(std::string cause) { return base::Wrap(base::Error(std::move(cause)), "create request"); }

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (unsigned char c : name) {
    if (!IsTokenByte(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

base::Status ValidateRequest(std::string_view method, std::string_view url,
                             const std::optional<HeaderMap>& headers) {
  if (!method.empty() && !IsToken(method)) return base::Fail(CreateRequestError("invalid method " + base::Quote(method)));
  auto scheme = SchemeOf(url);
  if (scheme != "http" && scheme != "https") {
    return base::Fail(CreateRequestError("unsupported protocol scheme " + base::Quote(scheme)));
  }
  if (url.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return base::Fail(CreateRequestError("invalid control character in URL"));
  }
  if (!headers) return base::Ok();
  for (const auto& [name, value] : *headers) {
    if (!IsToken(name)) return base::Fail(CreateRequestError("invalid header field name " + base::Quote(name)));
    // The value is not quoted back: it may be a credential.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return base::Fail(CreateRequestError("invalid header field value for " + base::Quote(name)));
    }
  }
  return base::Ok();
}

std::string StatusText(int code) {
  static const std::map<int, std::string_view> kReasons = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  std::string text = std::to_string(code);
  if (auto it = kReasons.find(code); it != kReasons.end()) {
    text += ' ';
    text += it->second;
  }
  return text;
}

}  // namespace orvalis::webtaskrun
