/*
 * Matches header names without regard to case in a list searched from the front, and turns a
 * request-target into the fields that the lookups read. SetTarget must succeed before Query has
 * anything to search, because Query works on the raw_query it stores. Cookie and ContentLength
 * read the header list afresh on each call, so they follow later header changes.
 */
#include "restframe/router/request.h"

#include <charconv>
#include <strings.h>
#include <unistd.h>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace orvalis::router {

namespace {

// The sizes are compared first because a view need not end in a NUL, so the length must bound the
// comparison.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view HeaderList::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (SameName(f.name, name)) return f.value;
  }
  return {};
}

bool HeaderList::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (SameName(f.name, name)) return true;
  }
  return false;
}

void HeaderList::Set(std::string_view name, std::string_view value) {
  // Remove runs before Add copies its arguments, so neither view may point into a field being
  // replaced. The new field goes to the end of the list.
  Remove(name);
  Add(name, value);
}

void HeaderList::Add(std::string_view name, std::string_view value) {
  fields_.push_back({std::string(name), std::string(value)});
}

void HeaderList::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const HeaderField& f) { return SameName(f.name, name); });
}

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status Request::SetTarget(std::string_view request_target) {
  auto parsed = boost::urls::parse_origin_form(request_target);
  // Returning here leaves target, path and raw_query as they were.
  if (!parsed) return base::Fail("invalid request target: " + parsed.error().message());
  target = std::string(request_target);
  path = std::string(parsed->path());
  // The query stays encoded so that Query can split it before decoding; a value holding %26 would
  // otherwise break at the "&".
  raw_query = parsed->has_query() ? std::string(parsed->encoded_query()) : std::string();
  return base::Ok();
}

std::optional<std::string> Request::Query(std::string_view name) const {
  if (raw_query.empty()) return std::nullopt;
  auto params = boost::urls::params_encoded_view(raw_query);
  // Query strings are form encoded: browsers and URLSearchParams send a
  // space as "+", and a literal plus as %2B.
  const boost::urls::encoding_opts form(/*space_as_plus=*/true);
  for (const auto& p : params) {
    // A parameter without "=" yields empty text, which differs from the nullopt of an absent one.
    if (p.key.decode(form) == name) return p.has_value ? p.value.decode(form) : std::string();
  }
  return std::nullopt;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& f : headers.fields()) {
    if (!SameName(f.name, "Cookie")) continue;
    std::string_view rest = f.value;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view pair = Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      auto eq = pair.find('=');
      // Cookie names are compared with case, unlike header names.
      if (eq == std::string_view::npos || Trim(pair.substr(0, eq)) != name) continue;
      std::string_view value = Trim(pair.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::int64_t Request::ContentLength() const {
  std::string_view text = Trim(headers.Get("Content-Length"));
  std::int64_t n = -1;
  if (text.empty()) return -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The number must fill the whole text: "12x", a negative value and an overflow all give -1.
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return -1;
  return n;
}

}  // namespace orvalis::router
