#pragma once
// The release documents of the update server and the version rules. The
// latest-release manifest (latest.json) names one server and one agent
// release; the version list (versions.json) every published one. Records
// are read with their exact keys (unknown keys ignored, a missing or null
// key leaves its field empty) and written back with the same keys. Plain
// values and pure functions; callable from any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace orvalis::updater {

inline constexpr const char* kAgentKey = "orvalis-agent";

// One downloadable executable.
struct BinaryInfo {
  std::string url;
  std::string sha256;     // 64 lower-case hex digits of the whole file
  std::string signature;  // Ed25519 signature of the whole file, hex

  bool operator==(const BinaryInfo&) const = default;
};

// One published version of one executable.
struct VersionInfo {
  std::string version;
  std::string release_date;  // shown as published, never parsed
  std::string release_notes;
  // Platform key ("linux-amd64") to executable; absent when the document has none.
  std::optional<std::map<std::string, BinaryInfo>> binaries;

  bool operator==(const VersionInfo&) const = default;
};

struct VersionManifest {
  VersionInfo server;
  VersionInfo agent;  // key "orvalis-agent"

  bool operator==(const VersionManifest&) const = default;
};

struct VersionsManifest {
  std::vector<VersionInfo> server;
  std::vector<VersionInfo> agent;  // key "orvalis-agent"
};

// Decoding fails on text that is not JSON or a value of the wrong type
// where a record, list or text belongs.
base::Result<VersionManifest> ParseVersionManifest(std::string_view text);
base::Result<VersionsManifest> ParseVersionsManifest(std::string_view text);

// Keys in the documents' order; a missing binaries map is written as null.
base::OrderedJson ToJson(const BinaryInfo& binary);
base::OrderedJson ToJson(const VersionInfo& info);
base::OrderedJson ToJson(const VersionManifest& manifest);
base::OrderedJson ToJson(const VersionsManifest& manifest);

// The numbers of a version text: one leading "v" and then one "V" dropped
// (before trimming), blanks trimmed, a "-" or "+" suffix cut off, pieces
// split at "." and trimmed, each read as its leading decimal digits.
// Nothing when the text is empty, a piece is empty or does not begin with a
// digit, or a number is beyond the signed 64-bit range.
std::optional<std::vector<long long>> parseVersionParts(std::string_view v);

// -1, 0 or 1. Numerically when both parse (a missing position counts as 0),
// else the trimmed texts byte by byte.
int compareVersions(std::string_view a, std::string_view b);

// Whether `latest` is newer than `current`. Never for an empty text or a
// development build (current "dev" in any case, blanks around it ignored).
bool IsNewerVersion(std::string_view current, std::string_view latest);

// Whether `name` may name a file or folder: 1 to 64 letters, digits, ".",
// "-", "+" or "_", no leading dot and no "..". Versions and platform keys
// from the update server and from agents pass this before they touch disk.
bool IsPlainName(std::string_view name);

// The refusal of a version that is not a plain name: "invalid version %q".
base::Status CheckVersionName(std::string_view version);

}  // namespace orvalis::updater
