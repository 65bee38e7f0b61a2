#include "restframe/router/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "restframe/router/request_context.h"

namespace orvalis::router {
namespace {

std::string Written(const base::Json& tree) {
  JsonWriter w;
  w.Value(tree);
  return std::move(w).Take();
}

// Texts where escaping, HTML safety and the replacement of bad UTF-8 could
// go wrong: each must come out exactly as the tree marshal writes it.
TEST(JsonWriter, TextsComeOutAsTheTreeMarshalWritesThem) {
  const std::vector<std::string> texts = {
      "",
      "plain",
      "quote \" backslash \\ slash /",
      std::string("nul \0 inside", 12),
      "\x01\x07\b\t\n\x0b\f\r\x0e\x1f \x7f",
      "<script>&amp;</script>",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE4\xB8\xAD",
      "line\xE2\x80\xA8" "para\xE2\x80\xA9" "end",
      "\xE2\x80\xA7\xE2\x80\xAA",          // neighbours of U+2028/2029 stay
      "bad \xFF byte",                     // invalid lead byte
      "\xC0\xAF overlong slash",           // overlong form
      "\xE0\x80\xAF overlong three",       // overlong three-byte form
      "\xED\xA0\x80 surrogate",            // encoded surrogate
      "\xF4\x90\x80\x80 past U+10FFFF",    // beyond the last code point
      "\xF5\x80\x80\x80",                  // lead byte never used
      "cut \xE2\x82",                      // sequence cut at the end
      "cut \xF0\x9F\x98",                  // four-byte sequence cut
      "\xE2\xE2\x80\xA8",                  // a bad lead, then U+2028
      "\x80 lone continuation",
      "\xC3\xA9\x80\xC3",                  // good, stray, cut
      "<\xFF>&",                           // replacement beside HTML escapes
  };
  for (const auto& t : texts) {
    EXPECT_EQ(Written(base::Json(t)), MarshalJson(base::Json(t))) << testing::PrintToString(t);
    JsonWriter w;
    w.BeginObject().Key(t).Value(t).EndObject();
    base::Json tree = base::Json::object();
    tree[t] = t;
    EXPECT_EQ(w.text(), MarshalJson(tree)) << "as key: " << testing::PrintToString(t);
  }
}

// Random bytes biased towards the awkward ones, and random trees of every
// value kind: a fault in the writer shows as a difference from the tree.
TEST(JsonWriter, RandomTextsAndTreesMatchTheTreeMarshal) {
  std::mt19937 rng(20260327);
  const std::string alphabet = std::string("a\"\\<>&/\x01\x1f\x7f\n", 12) + "\xC3\xA9\xE2\x80\xA8\xA9\xF0\x9F\x98\x80\xED\xA0\xFF\xC0";
  auto text = [&] {
    std::string s;
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  std::function<base::Json(int)> tree = [&](int depth) -> base::Json {
    switch (rng() % (depth > 3 ? 6 : 8)) {
      case 0: return nullptr;
      case 1: return rng() % 2 == 0;
      case 2: return static_cast<std::int64_t>(rng()) - (1LL << 31);
      case 3: return std::numeric_limits<std::uint64_t>::max() - rng() % 3;
      case 4: return static_cast<double>(rng() % 100000) / 7.0;
      case 5: return text();
      case 6: {
        base::Json o = base::Json::object();
        for (int i = static_cast<int>(rng() % 4); i > 0; --i) o[text()] = tree(depth + 1);
        return o;
      }
      default: {
        base::Json a = base::Json::array();
        for (int i = static_cast<int>(rng() % 4); i > 0; --i) a.push_back(tree(depth + 1));
        return a;
      }
    }
  };
  for (int i = 0; i < 3000; ++i) {
    const base::Json t = tree(0);
    ASSERT_EQ(Written(t), MarshalJson(t)) << t.dump(-1, ' ', true, base::Json::error_handler_t::replace);
  }
}

TEST(JsonWriter, NumbersAndStructureMatchTheTreeMarshal) {
  const base::Json trees[] = {
      base::Json::object(),
      base::Json::array(),
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::int64_t>::max(),
      std::numeric_limits<std::uint64_t>::max(),
      0.1,
      1e300,
      -0.0,
      std::numeric_limits<double>::quiet_NaN(),
      base::Json::parse(R"({"a":[1,[],{},[{}]],"b":{"c":{"d":null}},"e":[true,false,"x"]})"),
  };
  for (const auto& t : trees) EXPECT_EQ(Written(t), MarshalJson(t)) << t.dump();

  // Written member by member, as the list answers are.
  JsonWriter w;
  w.BeginArray();
  for (int i = 0; i < 2; ++i) {
    w.BeginObject()
        .Key("id").Value(i)
        .Key("none").Value(std::optional<std::string>())
        .Key("some").Value(std::optional<std::string>("x"))
        .Key("tree").Value(base::Json{{"k", {1, 2}}})
        .Key("z").BeginArray().EndArray()
        .EndObject();
  }
  w.EndArray();
  EXPECT_EQ(w.text(), R"([{"id":0,"none":null,"some":"x","tree":{"k":[1,2]},"z":[]},)"
                      R"({"id":1,"none":null,"some":"x","tree":{"k":[1,2]},"z":[]}])");
}

}  // namespace
}  // namespace orvalis::router
