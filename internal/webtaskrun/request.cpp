/*
 * Turns a connection's base address and credentials into the URL and authentication header of a
 * request, and rewrites URLs for the log. The functions share no state and do not call one
 * another. CredentialMayGoTo parses absolute URLs only, so with a base address set it needs the
 * joined URL: a relative one has no origin and gets false.
 */
#include "internal/webtaskrun/request.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "internal/base/text.h"

namespace orvalis::webtaskrun {

std::string JoinBaseURL(std::string_view base_url, std::string_view url) {
  if (base_url.empty() || base::ToLower(url.substr(0, 4)) == "http") return std::string(url);
  if (base_url.ends_with('/')) base_url.remove_suffix(1);
  if (url.starts_with('/')) url.remove_prefix(1);
  std::string joined(base_url);
  joined += '/';
  joined += url;
  return joined;
}

std::string ApplyAuthentication(HeaderMap& headers, std::string_view auth_type,
                                const std::optional<Credentials>& credentials) {
  if (!credentials) return {};
  std::string name;
  std::string value;
  auto type = base::ToLower(auth_type);
  if (type == "basic") {
    name = "Authorization";
    value = "Basic " + Base64Encode(credentials->username + ":" + credentials->password);
  } else if (type == "bearer") {
    name = "Authorization";
    value = "Bearer " + credentials->token;
  } else if (type == "header" && !credentials->header_name.empty()) {
    name = credentials->header_name;
    value = credentials->header_value;
  } else {
    // The map has not been touched at this point, so a step's own Authorization header survives.
    return {};
  }
  // One header per canonical name goes on the wire; drop step headers that
  // would compete with the credential.
  auto canonical = CanonicalHeaderKey(name);
  // The entry spelled exactly like `name` is left for the assignment below to overwrite. With the
  // name "x-api-key", an "X-API-KEY" entry is erased here.
  std::erase_if(headers, [&](const auto& entry) {
    return entry.first != name && CanonicalHeaderKey(entry.first) == canonical;
  });
  headers[name] = std::move(value);
  return name;
}

namespace {

// "scheme://host:port" of an absolute URL, lower-cased; nullopt when `url`
// is not one.
std::optional<std::string> OriginOf(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::nullopt;
  std::string text(url);
  // Without a default-scheme flag, text that has no scheme is rejected. The flags admit schemes
  // this libcurl does not support, and spaces, so such URLs can still be compared.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  // libcurl allocates the returned text, so it is copied and then released with curl_free. A part
  // that is absent becomes empty text.
  auto part = [&](CURLUPart which, unsigned flags) -> std::string {
    char* value = nullptr;
    if (curl_url_get(u.get(), which, &value, flags) != CURLUE_OK || value == nullptr) return {};
    std::string out(value);
    curl_free(value);
    return out;
  };
  return base::ToLower(part(CURLUPART_SCHEME, 0)) + "://" + base::ToLower(part(CURLUPART_HOST, 0)) + ":" +
         part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

}  // namespace

bool CredentialMayGoTo(std::string_view base_url, std::string_view url) {
  if (base::TrimSpace(base_url).empty()) return true;
  auto base_origin = OriginOf(base::TrimSpace(base_url));
  auto target_origin = OriginOf(url);
  // If either URL has no origin the answer is false; two failures do not count as equal.
  return base_origin && target_origin && *base_origin == *target_origin;
}

std::string LogURL(std::string_view url) {
  std::string out;
  auto rest = url;
  // "//" opens an authority only when no "/", "?" or "#" comes before it, so the one in "/a//b"
  // stays part of the path.
  if (auto sep = rest.find("//"); sep != std::string_view::npos && rest.substr(0, sep).find_first_of("/?#") == std::string_view::npos) {
    auto authority_begin = sep + 2;
    auto authority_end = rest.find_first_of("/?#", authority_begin);
    auto authority = rest.substr(authority_begin, authority_end == std::string_view::npos ? std::string_view::npos
                                                                                          : authority_end - authority_begin);
    out.append(rest.substr(0, authority_begin));
    // Cuts at the last "@", so user info that itself contains one is removed whole.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    out.append(authority);
    rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  }
  auto query_begin = rest.find('?');
  auto fragment_begin = rest.find('#');
  // A "?" behind "#" belongs to the fragment, so "/a#b?c=1" has no query.
  if (query_begin == std::string_view::npos || (fragment_begin != std::string_view::npos && fragment_begin < query_begin)) {
    out.append(rest);
    return out;
  }
  out.append(rest.substr(0, query_begin + 1));
  auto query_end = fragment_begin == std::string_view::npos ? rest.size() : fragment_begin;
  auto query = rest.substr(query_begin + 1, query_end - query_begin - 1);
  bool first = true;
  // Masks item by item from the first "=": "a=1&b&c=x=y" becomes "a=***&b&c=***".
  while (true) {
    auto amp = query.find('&');
    auto item = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    auto eq = item.find('=');
    out.append(item.substr(0, eq));
    if (eq != std::string_view::npos) out.append("=***");
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  out.append(rest.substr(query_end));
  return out;
}


}  // namespace orvalis::webtaskrun
