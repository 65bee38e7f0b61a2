/*
 * Turns the two release documents from JSON text into plain records and back, and decides how
 * version texts are ordered and which names are acceptable. Reading descends from the document
 * object to its version records and then to their texts and binaries; the first failure goes
 * straight up to the caller, so a partly filled record never gets out. Writing mirrors this with
 * one ToJson overload per level, each calling the one below. The version rules stack the same way:
 * IsNewerVersion rests on compareVersions, which rests on parseVersionParts. Nothing here keeps
 * state between calls.
 */
#include "internal/updater/manifest.h"

#include <cerrno>
#include <charconv>

#include "internal/base/text.h"

namespace orvalis::updater {

namespace {

using base::Json;

// A member's text: missing or null is empty, any other kind is a decode error.
base::Result<std::string> TextMember(const Json& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Fail(base::Errorf("json: cannot read {}.{}: not a text", where, key));
  return it->get<std::string>();
}

// Unlike ReadVersion, this refuses null: a platform that is listed must have an object, though
// that object's texts may be missing.
base::Result<BinaryInfo> ReadBinary(const Json& v, std::string_view where) {
  if (!v.is_object()) return base::Fail(base::Errorf("json: cannot read {}: not an object", where));
  BinaryInfo b;
  // The pairs point into b, so each pass fills one member; the first pair spells out its type and
  // thereby fixes it for the others.
  for (auto [field, key] : {std::pair{&b.url, "url"}, {&b.sha256, "sha256"}, {&b.signature, "signature"}}) {
    auto text = TextMember(v, key, where);
    if (!text) return base::Fail(text.error());
    *field = std::move(*text);
  }
  return b;
}

// `where` is the path used in error texts. A null value gives an empty record, which is how
// ParseVersionManifest gets one for a missing key.
base::Result<VersionInfo> ReadVersion(const Json& v, std::string_view where) {
  VersionInfo info;
  if (v.is_null()) return info;
  if (!v.is_object()) return base::Fail(base::Errorf("json: cannot read {}: not an object", where));
  for (auto [field, key] : {std::pair{&info.version, "version"},
                            {&info.release_date, "release_date"},
                            {&info.release_notes, "release_notes"}}) {
    auto text = TextMember(v, key, where);
    if (!text) return base::Fail(text.error());
    *field = std::move(*text);
  }
  auto it = v.find("binaries");
  if (it == v.end() || it->is_null()) return info;
  if (!it->is_object()) return base::Fail(base::Errorf("json: cannot read {}.binaries: not an object", where));
  // From here on the map exists even if it gets no entry: "binaries": {} is kept apart from a
  // missing or null one and is written back as {} instead of null.
  info.binaries.emplace();
  for (const auto& [platform, entry] : it->items()) {
    // The path grows with the depth, so a number as url is reported as
    // "server.binaries.linux-amd64.url: not a text".
    auto binary = ReadBinary(entry, std::string(where) + ".binaries." + platform);
    if (!binary) return base::Fail(binary.error());
    (*info.binaries)[platform] = std::move(*binary);
  }
  return info;
}

// Keeps the order of the document, on which a search for the first matching entry depends. A null
// element becomes an empty record and is not skipped.
base::Result<std::vector<VersionInfo>> ReadVersionList(const Json& obj, const char* key) {
  std::vector<VersionInfo> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) return base::Fail(base::Errorf("json: cannot read {}: not a list", key));
  for (const auto& entry : *it) {
    auto info = ReadVersion(entry, key);
    if (!info) return base::Fail(info.error());
    out.push_back(std::move(*info));
  }
  return out;
}

base::Result<Json> ParseObject(std::string_view text) {
  auto doc = base::ParseJson(text);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Fail("json: cannot read the document: not an object");
  return doc;
}

}  // namespace

base::Result<VersionManifest> ParseVersionManifest(std::string_view text) {
  auto doc = ParseObject(text);
  if (!doc) return base::Fail(doc.error());
  VersionManifest m;
  // Gives a null value for a missing key, so that ReadVersion treats both cases alike; the
  // contains test comes first so that [] is used only on a key that exists.
  auto at = [&](const char* key) { return doc->contains(key) ? (*doc)[key] : Json(); };
  auto server = ReadVersion(at("server"), "server");
  if (!server) return base::Fail(server.error());
  auto agent = ReadVersion(at(kAgentKey), kAgentKey);
  if (!agent) return base::Fail(agent.error());
  m.server = std::move(*server);
  m.agent = std::move(*agent);
  return m;
}

base::Result<VersionsManifest> ParseVersionsManifest(std::string_view text) {
  auto doc = ParseObject(text);
  if (!doc) return base::Fail(doc.error());
  VersionsManifest m;
  auto server = ReadVersionList(*doc, "server");
  if (!server) return base::Fail(server.error());
  auto agent = ReadVersionList(*doc, kAgentKey);
  if (!agent) return base::Fail(agent.error());
  m.server = std::move(*server);
  m.agent = std::move(*agent);
  return m;
}

base::OrderedJson ToJson(const BinaryInfo& binary) {
  return base::OrderedJson{{"url", binary.url}, {"sha256", binary.sha256}, {"signature", binary.signature}};
}

base::OrderedJson ToJson(const VersionInfo& info) {
  base::OrderedJson out{{"version", info.version},
                        {"release_date", info.release_date},
                        {"release_notes", info.release_notes},
                        {"binaries", nullptr}};
  // The key was already placed as null above, so replacing its value leaves it in fourth position.
  // Platforms follow in the sorted order of the map.
  if (info.binaries) {
    out["binaries"] = base::OrderedJson::object();
    for (const auto& [platform, binary] : *info.binaries) out["binaries"][platform] = ToJson(binary);
  }
  return out;
}

base::OrderedJson ToJson(const VersionManifest& manifest) {
  return base::OrderedJson{{"server", ToJson(manifest.server)}, {kAgentKey, ToJson(manifest.agent)}};
}

base::OrderedJson ToJson(const VersionsManifest& manifest) {
  // Made as arrays at once, so that an empty list is written as [] and not as null.
  base::OrderedJson server = base::OrderedJson::array();
  base::OrderedJson agent = base::OrderedJson::array();
  for (const auto& v : manifest.server) server.push_back(ToJson(v));
  for (const auto& v : manifest.agent) agent.push_back(ToJson(v));
  return base::OrderedJson{{"server", std::move(server)}, {kAgentKey, std::move(agent)}};
}

std::optional<std::vector<long long>> parseVersionParts(std::string_view v) {
  // Both prefixes are tested on the untrimmed text: " v1.2" keeps its "v".
  if (v.starts_with('v')) v.remove_prefix(1);
  // The order matters: "vV1.2" loses both letters, while "Vv1.2" loses only the "V" and is then
  // refused at the "v".
  if (v.starts_with('V')) v.remove_prefix(1);
  v = base::TrimSpace(v);
  if (v.empty()) return std::nullopt;
  // Cutting before the split keeps the dots of a suffix out of the numbers: "1.2.3-beta.1" gives
  // 1, 2, 3. A text such as "-1" becomes empty here and fails on its first piece below.
  if (auto cut = v.find_first_of("-+"); cut != std::string_view::npos) v = v.substr(0, cut);
  std::vector<long long> parts;
  while (true) {
    auto dot = v.find('.');
    auto piece = base::TrimSpace(v.substr(0, dot));
    // The empty test must come first, since piece[0] needs a character. With a digit in front, the
    // conversion below can fail only on range.
    if (piece.empty() || piece[0] < '0' || piece[0] > '9') return std::nullopt;
    long long n = 0;
    // Stops at the first character that is not a digit and ignores the rest, so "10rc1" counts as
    // 10.
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    (void)end;
    if (ec != std::errc()) return std::nullopt;  // beyond the 64-bit range
    parts.push_back(n);
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return parts;
}

int compareVersions(std::string_view a, std::string_view b) {
  auto pa = parseVersionParts(a);
  auto pb = parseVersionParts(b);
  if (!pa || !pb) {
    // One text that does not parse sends both down this path. The result is reduced to its sign
    // because compare may return any magnitude and IsNewerVersion tests for exactly -1.
    int c = base::TrimSpace(a).compare(base::TrimSpace(b));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  for (std::size_t i = 0; i < std::max(pa->size(), pb->size()); ++i) {
    // The shorter list is filled up with zeros: for "1.2" and "1.2.1" the third position compares
    // 0 with 1 and gives -1.
    long long x = i < pa->size() ? (*pa)[i] : 0;
    long long y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool IsNewerVersion(std::string_view current, std::string_view latest) {
  if (current.empty() || latest.empty()) return false;
  // Needed before the comparison, because "dev" does not parse and would count as older than a
  // text like "release-5".
  if (base::ToLower(base::TrimSpace(current)) == "dev") return false;
  return compareVersions(current, latest) == -1;
}

// Sizes are in bytes, and the loop visits each one, so a zero byte inside the name is refused like
// a slash or a blank.
bool IsPlainName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '+' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Checks only the characters, not whether the version parses: "abc" passes.
base::Status CheckVersionName(std::string_view version) {
  if (!IsPlainName(version)) return base::Fail("invalid version " + base::Quote(version));
  return base::Ok();
}

}  // namespace orvalis::updater
