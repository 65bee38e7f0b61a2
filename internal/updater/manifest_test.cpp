/*
 * Pins down the version ordering, the plain-name rule and the decoding of both release documents,
 * using literal inputs only. Most of the tests walk a table of inputs and expected answers, and
 * the manifest tests also write records back to JSON and read them again. The tests share no state
 * and can run in any order.
 */
#include "internal/updater/manifest.h"

#include <gtest/gtest.h>

namespace orvalis::updater {
namespace {

// Runs the whole chain from prefix removal to comparison. Suffixes do not count, so "1.2.3-beta"
// and "1.2.3" are equal and neither is newer.
TEST(Versions, NewerFollowsTheComparisonRules) {
  struct Case {
    const char* current;
    const char* latest;
    bool newer;
  };
  const Case cases[] = {
      {"0.0.38", "0.0.39", true},
      {"0.0.39", "0.0.39", false},
      {"v0.0.38", "0.0.39", true},
      {"V0.0.38", "0.0.39", true},
      {"1.10", "1.9", false},  // numbers, not text
      {"1.9", "1.10", true},
      {"1.2.3-beta", "1.2.3", false},
      {"1.2.3", "1.2.4+build.7", true},
      {"1.2", "1.2.0", false},
      {"dev", "9.9.9", false},
      {"DEV", "9.9.9", false},
      {"  dev ", "9.9.9", false},
      {"", "1.0", false},
      {"1.0", "", false},
      {"1.2", "release-5", true},  // text comparison: '1' sorts before 'r'
  };
  for (const auto& c : cases) {
    // The failure text names the pair, since a failed EXPECT does not end the loop.
    EXPECT_EQ(IsNewerVersion(c.current, c.latest), c.newer) << c.current << " vs " << c.latest;
  }
  // The "v" test comes before trimming, so " v1.2" is compared as text.
  EXPECT_FALSE(parseVersionParts(" v1.2").has_value());
  // The blank is trimmed for the text comparison, and 'v' sorts after '1', so the text with the
  // lower number comes out greater.
  EXPECT_EQ(compareVersions(" v1.2", "1.3"), 1);
  EXPECT_FALSE(IsNewerVersion(" v1.2", "1.3"));
}

// The range applies to the value and not to the length: both twenty-digit texts are equally long,
// but the zeros lead to 1 while the nines exceed 9223372036854775807.
TEST(Versions, PartsParseLeadingDigitsWithinRange) {
  struct Case {
    const char* text;
    std::optional<std::vector<long long>> parts;
  };
  const Case cases[] = {
      {"1.2.3", std::vector<long long>{1, 2, 3}},
      {"2a.10rc1", std::vector<long long>{2, 10}},
      {" 1 . 2 ", std::vector<long long>{1, 2}},
      {"1.2.3-beta.1", std::vector<long long>{1, 2, 3}},
      {"00000000000000000001", std::vector<long long>{1}},
      {"99999999999999999999", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.", std::nullopt},
      {"x", std::nullopt},
      {"1.rc1", std::nullopt},
      {"", std::nullopt},
      {"v", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseVersionParts(c.text), c.parts) << c.text;
}

// The first two pairs are compared as numbers, with missing positions taken as 0; the last two do
// not parse and are compared as trimmed text.
TEST(Versions, CompareGivesAllThreeAnswers) {
  EXPECT_EQ(compareVersions("1.2", "1.2.0.0"), 0);
  EXPECT_EQ(compareVersions("1.2.1", "1.2"), 1);
  EXPECT_EQ(compareVersions("abc", " abc "), 0);
  EXPECT_EQ(compareVersions("abc", "abd"), -1);
}

TEST(PlainName, RefusesPathsAndOddCharacters) {
  struct Case {
    // A std::string and not a char pointer, so that the case with a zero byte keeps all five of
    // its bytes.
    std::string name;
    bool plain;
  };
  const Case cases[] = {
      {"0.0.39", true},
      {"1.2.3-beta+build_7", true},
      {"linux-amd64", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {".hidden", false},
      {"..", false},
      {"1..2", false},
      {"../../etc/passwd", false},
      {"1.0/evil", false},
      {"1.0\\evil", false},
      {"1.0 beta", false},
      {std::string("1.0\0x", 5), false},
      {"v1.0\n", false},
  };
  // Printed as JSON so that the zero byte and the newline show up escaped in a failure text.
  for (const auto& c : cases) EXPECT_EQ(IsPlainName(c.name), c.plain) << base::DumpJson(base::Json(c.name));
  EXPECT_EQ(CheckVersionName("../x").error().message(), "invalid version \"../x\"");
}

// Mixes unknown keys at three depths ("unknown", "extra", "size") with a null text and a missing
// map, then checks that writing and reading again loses nothing.
TEST(Manifest, ReadsKnownKeysAndLeavesTheRestEmpty) {
  auto m = ParseVersionManifest(R"({
    "server": {"version": "0.0.39", "release_date": "2026-12-01", "release_notes": null, "extra": 5,
               "binaries": {"linux-amd64": {"url": "https://x/y", "sha256": "ab", "signature": "cd", "size": 3}}},
    "orvalis-agent": {"version": "0.0.12"},
    "unknown": [1, 2]
  })");
  // An ASSERT, because the lines after it use the value inside m.
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->server.version, "0.0.39");
  EXPECT_EQ(m->server.release_date, "2026-12-01");
  EXPECT_EQ(m->server.release_notes, "");
  ASSERT_TRUE(m->server.binaries.has_value());
  // The outer parentheses keep the macro from splitting the braces at their commas.
  EXPECT_EQ(m->server.binaries->at("linux-amd64"), (BinaryInfo{"https://x/y", "ab", "cd"}));
  EXPECT_EQ(m->agent.version, "0.0.12");
  EXPECT_FALSE(m->agent.binaries.has_value());

  // Written back with the documents' keys; the missing map is null.
  EXPECT_EQ(base::DumpJson(ToJson(m->agent)),
            R"({"version":"0.0.12","release_date":"","release_notes":"","binaries":null})");
  // Those 11 characters show that an empty record is still written as an object, not as null.
  EXPECT_EQ(base::DumpJson(ToJson(VersionManifest{})).substr(0, 11), R"({"server":{)");
  auto again = ParseVersionManifest(base::DumpJson(ToJson(*m)));
  ASSERT_TRUE(again.has_value());
  // Also covers the agent's missing map, which goes out as null and must come back as absent.
  EXPECT_EQ(*again, *m);
}

TEST(Manifest, RefusesDocumentsOfTheWrongShape) {
  // Each text breaks the shape elsewhere: no JSON at all, a list as the document, then a wrong
  // type for a record, a text, the binaries map and a single binary.
  for (const char* text : {"", "garbage", "[]", R"({"server": "0.0.39"})", R"({"server": {"version": 39}})",
                           R"({"server": {"binaries": []}})", R"({"server": {"binaries": {"linux-amd64": "x"}}})"}) {
    EXPECT_FALSE(ParseVersionManifest(text).has_value()) << text;
  }
  // Absent and null records are accepted and come out empty.
  for (const char* text : {"{}", R"({"server": null})"}) EXPECT_TRUE(ParseVersionManifest(text).has_value()) << text;

  auto list = ParseVersionsManifest(R"({"server": [{"version": "1"}, {"version": "2"}], "orvalis-agent": null})");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->server.size(), 2u);
  EXPECT_EQ(list->server[1].version, "2");
  EXPECT_TRUE(list->agent.empty());
  // A single record is not taken for a list of one.
  EXPECT_FALSE(ParseVersionsManifest(R"({"server": {"version": "1"}})").has_value());
}

}  // namespace
}  // namespace orvalis::updater
