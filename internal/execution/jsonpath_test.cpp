/*
 * Checks JSONPath parsing and lookup on small in-memory documents, mostly through tables whose
 * rows pair a path with the exact dumped result or error message, so message wording and member
 * order are pinned too. Two tables parse first to check definite() as well; the other tests go
 * through JsonPathLookup. The later tests bound nesting depth, memory and stack use, running the
 * memory probes in child processes so that a lowered limit stays out of the test process.
 */
#include "internal/execution/jsonpath.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace orvalis::execution {
namespace {

using base::Json;

// Built on the first call and shared by several tests, so a change here shifts expected strings in
// more than one table.
const Json& Doc() {
  static const Json doc = Json::parse(R"({
    "store": {
      "book": [
        {"title": "A", "price": 8.95, "isbn": "x"},
        {"title": "B", "price": 12.99},
        {"title": "C", "price": 8.99, "isbn": "y"}
      ],
      "bicycle": {"color": "red", "price": 19.95}
    },
    "user": {"id": 42, "name": "ann", "tags": ["a", "b", "c", "d"]},
    "odd key": 1,
    "n": null
  })");
  return doc;
}

TEST(JsonPathTest, DefinitePathsSelectOneValue) {
  struct Case {
    std::string_view path;
    std::string want;  // compact JSON
  };
  // Index -1 of the four tags is 4 - 1 = 3, "d". The "$.n" row shows that a member holding null
  // counts as found.
  const Case cases[] = {
      {"$.user.id", "42"},
      {"$['user'][\"name\"]", R"("ann")"},
      {"$['odd key']", "1"},
      {"$.user.tags[0]", R"("a")"},
      {"$.user.tags[-1]", R"("d")"},
      {"$.store.book[1].price", "12.99"},
      {"$.n", "null"},
      {" $.user.id ", "42"},
  };
  for (const auto& c : cases) {
    auto path = JsonPath::Parse(c.path);
    ASSERT_TRUE(path) << c.path << ": " << path.error().message();
    EXPECT_TRUE(path->definite()) << c.path;
    auto got = path->Lookup(Doc());
    ASSERT_TRUE(got) << c.path << ": " << got.error().message();
    EXPECT_EQ(got->dump(), c.want) << c.path;
  }
  auto quoted = JsonPathLookup(R"($['a\'b'])", Json::parse(R"({"a'b": true})"));
  ASSERT_TRUE(quoted);
  EXPECT_EQ(*quoted, Json(true));
  EXPECT_EQ(*JsonPathLookup("$", Doc()), Doc());
}

TEST(JsonPathTest, OtherPathsSelectAList) {
  struct Case {
    std::string_view path;
    std::string want;
  };
  // Members are walked by name, so "$..price" gives bicycle's 19.95 before the books' prices.
  // Bounds past the end are clamped, while a union skips index 9 and 'none'. A missing member does
  // not equal null, so that filter selects nothing.
  const Case cases[] = {
      {"$.user.tags[*]", R"(["a","b","c","d"])"},
      {"$.user.*", R"([42,"ann",["a","b","c","d"]])"},
      {"$.user.tags[1:3]", R"(["b","c"])"},
      {"$.user.tags[::2]", R"(["a","c"])"},
      {"$.user.tags[::-1]", R"(["d","c","b","a"])"},
      {"$.user.tags[-2:]", R"(["c","d"])"},
      {"$.user.tags[:100]", R"(["a","b","c","d"])"},
      {"$.user.tags[3:1]", "[]"},
      {"$.user.tags[0,2,9]", R"(["a","c"])"},
      {"$.user['id','name','none']", R"([42,"ann"])"},
      {"$..price", "[19.95,8.95,12.99,8.99]"},
      {"$..id", "[42]"},
      {"$.store..title", R"(["A","B","C"])"},
      {"$..book[0].title", R"(["A"])"},
      {"$.store.book[?(@.price < 10)].title", R"(["A","C"])"},
      {"$.store.book[?(@.isbn)].title", R"(["A","C"])"},
      {"$.store.book[?(@.title == 'B' || @.price > 10)].title", R"(["B"])"},
      {"$.store.book[?(!(@.price < 10) && @.title != \"x\")].title", R"(["B"])"},
      {"$.store.book[?(@.price >= $.store.book[2].price)].title", R"(["B","C"])"},
      {"$.store.book[?(@.missing == null)].title", "[]"},
      {"$.user.missing[*]", "[]"},
      {"$.user.tags[?(@ == 'c')]", R"(["c"])"},
  };
  for (const auto& c : cases) {
    auto path = JsonPath::Parse(c.path);
    ASSERT_TRUE(path) << c.path << ": " << path.error().message();
    // Holds even for "$..id", which matches once: the path's form decides, and the result stays an
    // array.
    EXPECT_FALSE(path->definite()) << c.path;
    auto got = path->Lookup(Doc());
    ASSERT_TRUE(got) << c.path << ": " << got.error().message();
    EXPECT_EQ(got->dump(), c.want) << c.path;
  }
}

TEST(JsonPathTest, MissingMembersAndBadPathsFail) {
  struct Case {
    std::string_view path;
    std::string error;
  };
  // The first five paths parse and fail against the document; the others fail in parsing and quote
  // the path. Offsets count from 0: in "$.a b" the "b" is at 4. The R"x(...)x" delimiter is needed
  // because that message itself contains a parenthesis followed by a quote.
  const Case cases[] = {
      {"$.user.missing", R"(unknown key "missing")"},
      {"$.user.tags[9]", "index 9 out of range"},
      {"$.user.tags[-5]", "index -5 out of range"},
      {"$.user.id.x", R"(key "x" applied to number)"},
      {"$.user[0]", "index 0 applied to object"},
      {"user.id", R"(invalid path "user.id": path must begin with $)"},
      {"", R"(invalid path "": path must begin with $)"},
      {"$.user[", R"(invalid path "$.user[": unclosed bracket)"},
      {"$.user.tags[1:2:0]", R"(invalid path "$.user.tags[1:2:0]": slice step must not be 0)"},
      {"$.a b", R"(invalid path "$.a b": unexpected "b" at offset 4)"},
      {"$['a", R"(invalid path "$['a": unclosed quoted name)"},
      {"$..", R"(invalid path "$..": unexpected end of path)"},
      {"$.", R"(invalid path "$.": unexpected end of path)"},
      {"$[?(@.a <)]", R"x(invalid path "$[?(@.a <)]": unexpected ")" at offset 9)x"},
      {"$[?(@.a == 1]", R"(invalid path "$[?(@.a == 1]": unexpected "]" at offset 12)"},
      {"$[?(5)]", R"(invalid path "$[?(5)]": a filter needs a comparison or a path)"},
      {"$[99999999999999999999]", R"(invalid path "$[99999999999999999999]": index out of range at offset 2)"},
  };
  for (const auto& c : cases) {
    auto got = JsonPathLookup(c.path, Doc());
    ASSERT_FALSE(got) << c.path << " gave " << got->dump();
    EXPECT_EQ(got.error().message(), c.error) << c.path;
  }
}

TEST(JsonPathTest, DeepInputIsRefusedNotCrashed) {
  std::string filter = "$[?(" + std::string(1000, '(') + "@.a" + std::string(1000, ')') + ")]";
  auto got = JsonPathLookup(filter, Doc());
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("filter nested too deeply"), std::string::npos);

  Json deep = Json::array();
  // Each round wraps the previous value in a one-element array, giving 2001 nested arrays. The
  // path itself is valid, so the refusal comes from the lookup.
  for (int i = 0; i < 2000; ++i) deep = Json::array({deep});
  auto descent = JsonPathLookup("$..*", deep);
  ASSERT_FALSE(descent);
  EXPECT_EQ(descent.error().message(), "document nested too deeply");
}

TEST(JsonPathTest, UnicodeEscapesDecodeAsInJson) {
  // The "u0041" member is a decoy: a decoder that only dropped the backslash would return 2
  // instead of 1.
  const Json doc = Json::parse(R"({"A": 1, "u0041": 2, "\u00e9t\u00e9": 3, "\ud83c\udfb8": 4, "q": 5,
    "bands": [{"band": "Mot\u00f6rhead", "id": 7}, {"band": "Motorhead", "id": 8}]})");
  struct Case {
    std::string_view path;
    std::string want;  // compact JSON, or the error
  };
  // An unknown escape such as \q yields the character itself. Surrogates are accepted only as a
  // high and low pair. Errors print the backslash doubled, but offset 3 is its place in the path
  // as given.
  const Case cases[] = {
      {R"($['\u0041'])", "1"},
      {R"($["\u00E9t\u00e9"])", "3"},
      {R"($['\ud83c\udfb8'])", "4"},
      {R"($.bands[?(@.band == 'Mot\u00f6rhead')].id)", "[7]"},
      {R"($.bands[?(@.band != "Mot\u00F6rhead")].id)", "[8]"},
      {R"($['\q'])", "5"},
      {R"($['\u00'])", R"(invalid path "$['\\u00']": invalid \u escape at offset 3)"},
      {R"($['\u00g1'])", R"(invalid path "$['\\u00g1']": invalid \u escape at offset 3)"},
      {R"($['\ud83c'])", R"(invalid path "$['\\ud83c']": invalid \u escape at offset 3)"},
      {R"($['\ud83cx'])", R"(invalid path "$['\\ud83cx']": invalid \u escape at offset 3)"},
      {R"($['\udfb8'])", R"(invalid path "$['\\udfb8']": invalid \u escape at offset 3)"},
  };
  for (const auto& c : cases) {
    auto got = JsonPathLookup(c.path, doc);
    EXPECT_EQ(got ? got->dump() : got.error().message(), c.want) << c.path;
  }
}

// Runs `fn` in a child process whose address space may grow by only
// `headroom` bytes: a selection that would copy gigabytes fails there
// instead of taking the machine's memory.
void ExpectWithinMemory(std::size_t headroom, const std::function<bool()>& fn) {
  // This style re-executes the test binary for the child, which then runs the test again up to
  // this statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first field of statm is the address space in pages, so the limit is current size plus
  // headroom. Only a true result gives exit code 0; an exception leaving `fn` fails the check as
  // well.
  EXPECT_EXIT(
      {
        std::size_t pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + headroom;
        setrlimit(RLIMIT_AS, &limit);
        std::_Exit(fn() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(JsonPathTest, LargeSelectionsAreRefusedWithinBoundedMemory) {
  constexpr std::size_t kHeadroom = 512u << 20;
  // A union of many wildcards over a long array: refused at the bound, not
  // after every selector of the node ran.
  ExpectWithinMemory(kHeadroom, [] {
    Json array = Json::array();
    for (int i = 0; i < 10000; ++i) array.push_back(i);
    std::string path = "$[*";
    // With the first one this makes 50,000 wildcards over 10,000 elements, 500 million matches if
    // nothing stopped the selection.
    for (int i = 1; i < 50000; ++i) path += ",*";
    path += "]";
    auto got = JsonPathLookup(path, array);
    return !got && got.error().message() == "selection too large";
  });
  // Few nodes, but each deep one is copied once per ancestor: about 300 KB
  // of text would copy to about half a gigabyte.
  ExpectWithinMemory(kHeadroom, [] {
    std::string text;
    for (int level = 0; level < 250; ++level) {
      text += "[";
      // Every string ends in a comma, so the next "[" or the final "0" becomes the array's last
      // element. The 250 levels must stay below the nesting limit, or a different error would come
      // back.
      for (int i = 0; i < 300; ++i) text += "\"a\",";
    }
    text += "0" + std::string(250, ']');
    auto doc = base::ParseJson(text);
    if (!doc) return false;
    auto got = JsonPathLookup("$..*", *doc);
    return !got && got.error().message() == "selection too large";
  });
  // A large selection below the bounds still comes back whole.
  ExpectWithinMemory(kHeadroom, [] {
    Json array = Json::array();
    for (int i = 0; i < 50000; ++i) array.push_back(std::string(100, 'x'));
    // Element 0 is selected twice and duplicates are kept, hence 50,000 + 1 results.
    auto got = JsonPathLookup("$[*,0]", array);
    return got && got->size() == 50001;
  });
}

// Filters with long chains of || and && are evaluated without recursing
// once per term, so a worker's stack holds them.
TEST(JsonPathTest, LongFilterChainsOnASmallStack) {
  const Json doc = Json::parse(R"([{"a": 1, "id": "one"}, {"a": 2, "id": "two"}])");
  // Only the last term settles each chain for the matching element: 80,000 false terms before a
  // true one, or 80,000 true ones before the id test, so short-circuiting cannot hide the length.
  std::string any_of, all_of;
  for (int i = 0; i < 80000; ++i) {
    any_of += "@.a == 3 || ";
    all_of += "@.a == 1 && ";
  }
  any_of = "$[?(" + any_of + "@.a == 2)].id";
  all_of = "$[?(" + all_of + "@.id == 'one')].id";
  // 1 MiB over 80,001 terms leaves about 13 bytes each, too little for a call frame per term.
  testutil::RunWithStack(1 << 20, [&] {
    auto any = JsonPathLookup(any_of, doc);
    ASSERT_TRUE(any) << any.error().message();
    EXPECT_EQ(any->dump(), R"(["two"])");
    auto all = JsonPathLookup(all_of, doc);
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ(all->dump(), R"(["one"])");
  });
}

}  // namespace
}  // namespace orvalis::execution
