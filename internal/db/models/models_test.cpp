/*
 * Checks the row types against the embedded reference database and pins the exact values that the
 * codecs and JSON forms produce. Descriptors() turns the column metadata into plain structs,
 * Reference reads the same facts back from SQLite, and the two are compared first table by table,
 * then as whole sets of table names. The later tests feed literal values through Encode, Decode,
 * ToJson, FromJson and JsonText and compare with literal results, so a change in the stored format
 * shows up as a difference in text. Reference opens a private copy of the database per test, so
 * the tests can run in any order.
 */
#include "internal/db/models/models.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <ostream>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/db/embedded_schema.h"
#include "internal/db/models/json_text.h"

namespace orvalis::db::models {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// sys_days is midnight UTC, so no local time zone enters the sum. `ns` counts nanoseconds:
// 250000000 is a quarter of a second.
Time At(int y, unsigned mo, unsigned d, int h, int mi, int s, int ns = 0) {
  return sys_days(year{y} / month{mo} / day{d}) + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
}

// ---- descriptors against the reference database -------------------------------

struct ColumnSpec {
  std::string name;
  std::string sql_type;
  bool not_null;
  bool primary_key;
  // Compares all four fields, with sql_type as plain text, so even a different spelling of the
  // same declared type counts as a mismatch.
  bool operator==(const ColumnSpec&) const = default;
};

struct TableSpec {
  std::string table;
  std::vector<ColumnSpec> columns;
};

// GoogleTest finds PrintTo through the argument's namespace, so it has to stay beside the struct.
// It makes a failed comparison list readable columns instead of raw bytes.
void PrintTo(const ColumnSpec& c, std::ostream* os) {
  *os << c.name << " " << c.sql_type << (c.not_null ? " NOT NULL" : "") << (c.primary_key ? " KEY" : "");
}
void PrintTo(const TableSpec& t, std::ostream* os) { *os << t.table; }

std::vector<TableSpec> Descriptors() {
  std::vector<TableSpec> out;
  // The row type arrives only as a template argument, without a row object, so everything below
  // comes from static metadata.
  ForEachRowType([&]<typename Row>() {
    TableSpec t{std::string(Row::TableName()), {}};
    for (const auto& c : RowMeta<Row>::columns) {
      // Columns keep their descriptor order, which the comparison with the reference table relies
      // on.
      t.columns.push_back({std::string(c.name), std::string(c.sql_type), c.not_null(), c.primary_key()});
    }
    out.push_back(std::move(t));
  });
  return out;
}

// An in-memory copy of the reference database.
class Reference {
 public:
  // Loads the embedded database image into a private connection, so the embedded bytes are only
  // read.
  Reference() {
    sqlite3_open(":memory:", &db_);
    auto bytes = EmbeddedSchemaDB();
    // The buffer must come from SQLite's own allocator: the flags below let SQLite grow it and
    // free it at close, which would be invalid for memory from new or for the embedded bytes
    // themselves.
    auto* copy = static_cast<unsigned char*>(sqlite3_malloc64(bytes.size()));
    std::memcpy(copy, bytes.data(), bytes.size());
    // The two sizes are the database's length and the buffer's capacity, equal here because there
    // is no spare room. From this call on SQLite owns `copy`.
    sqlite3_deserialize(db_, "main", copy, static_cast<sqlite3_int64>(bytes.size()),
                        static_cast<sqlite3_int64>(bytes.size()),
                        SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
  }
  ~Reference() { sqlite3_close(db_); }

  // Returns the whole result as text: SQLite converts integers, so a flag reads "1". NULL becomes
  // an empty string and can't be told apart from an empty text.
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* stmt = nullptr;
    // A failed prepare records a test failure but does not stop: `stmt` stays null, stepping it
    // yields no row, finalizing it does nothing, and the caller gets an empty list.
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        // The pointer lasts only until the next step or finalize, so the text is copied into the
        // row at once.
        const auto* text = sqlite3_column_text(stmt, i);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

class DescriptorTest : public ::testing::TestWithParam<TableSpec> {};

// Compares whole column lists, so order matters as well as content. A table unknown to the
// database gives no rows and fails against its non-empty descriptor.
TEST_P(DescriptorTest, MatchesReferenceTable) {
  const TableSpec& spec = GetParam();
  Reference ref;
  std::vector<ColumnSpec> actual;
  // table_info: cid, name, type, notnull, dflt_value, pk
  for (const auto& r : ref.Rows("PRAGMA table_info(\"" + spec.table + "\")")) {
    // The pk field is the column's 1-based place in the primary key, not a flag: the second column
    // of a composite key reads "2". Hence the test against "0" rather than for "1".
    actual.push_back({r[1], r[2], r[3] == "1", r[5] != "0"});
  }
  EXPECT_EQ(spec.columns, actual) << spec.table;
}

// Table names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(AllTables, DescriptorTest, ::testing::ValuesIn(Descriptors()),
                         [](const auto& info) { return info.param.table; });

// Covers the other direction: the parameterised test starts from the descriptors and would not
// notice a database table without a row type.
TEST(DescriptorTest, EveryReferenceTableHasARowType) {
  Reference ref;
  std::vector<std::string> tables;
  for (const auto& r : ref.Rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                                "ORDER BY name")) {
    tables.push_back(r[0]);
  }
  std::vector<std::string> described;
  for (const auto& t : Descriptors()) described.push_back(t.table);
  // Row types come in their own order while the query sorts by name, so this side is sorted too.
  // Duplicates are kept, so a table described twice also fails.
  std::sort(described.begin(), described.end());
  EXPECT_EQ(described, tables);
}

// ---- codecs -------------------------------------------------------------------

TEST(TimeCodec, WritesStoredFormInUtc) {
  // Trailing zeros of the fraction are dropped, giving .25, and a whole second has no fraction at
  // all.
  EXPECT_EQ(Encode(At(2025, 6, 1, 12, 3, 7, 250000000)), Value(std::string("2025-06-01 12:03:07.25+00:00")));
  EXPECT_EQ(Encode(At(2025, 6, 1, 12, 3, 7)), Value(std::string("2025-06-01 12:03:07+00:00")));
  EXPECT_EQ(Encode(OptTime{}), Value{});
}

// Offsets are applied on reading: 14:03:07.25 at +02:00 is 12:03:07.25 UTC. A text without an
// offset is taken as UTC, and missing time parts count as zero. The integer 1748779387 is the same
// moment in epoch seconds, less the fraction, yet is refused because times are stored as text.
TEST(TimeCodec, ReadsEveryStoredForm) {
  Time base = At(2025, 6, 1, 12, 3, 7, 250000000);
  struct Case {
    Value stored;
    std::optional<Time> want;  // nullopt: refused
  } cases[] = {
      {std::string("2025-06-01 12:03:07.25+00:00"), base},
      {std::string("2025-06-01 14:03:07.25+02:00"), base},
      {std::string("2025-06-01 14:03:07.25 +0200 CEST m=+0.000123"), base},
      {std::string("2025-06-01T12:03:07.25Z"), base},
      {std::string("2025-06-01 12:03:07.25"), base},
      {std::string("2025-06-01T12:03"), At(2025, 6, 1, 12, 3, 0)},
      {std::string("2025-06-01"), At(2025, 6, 1, 0, 0, 0)},
      {Bytes{"2025-06-01 12:03:07.25+00:00"}, base},
      {std::string("yesterday"), std::nullopt},
      {std::int64_t{1748779387}, std::nullopt},
  };
  for (auto& c : cases) {
    Time got{};
    // Decode takes an rvalue and may consume it, so it gets a copy of the stored value.
    auto s = Decode(Value(c.stored), got);
    if (c.want) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(got, *c.want);
    } else {
      EXPECT_FALSE(s);
    }
  }
  // Starts out filled, so the check shows that NULL clears an earlier value.
  OptTime absent = base;
  ASSERT_TRUE(Decode(Value{}, absent));
  EXPECT_FALSE(absent.has_value());
}

TEST(JsonCodec, WritesCompactWithSortedKeys) {
  Json doc = Json::parse(R"({"b": 1, "a": {"z": [1, 2], "y": "x"}})");
  EXPECT_EQ(Encode(doc), Value(std::string(R"({"a":{"y":"x","z":[1,2]},"b":1})")));
  EXPECT_EQ(Encode(OptJson{}), Value{});
  // A default Json is null, yet it is stored as an empty object, because a JSON column holds
  // objects only.
  EXPECT_EQ(Encode(Json{}), Value(std::string("{}")));
}

// 12345678901234567890 exceeds the signed 64-bit range but fits unsigned, and the negative number
// is the signed minimum, so both ends must survive without turning into doubles. NULL and empty
// text read as {}. Valid JSON that is not an object is refused just like broken text.
TEST(JsonCodec, ReadsObjectsAndRefusesOtherValues) {
  struct Case {
    Value stored;
    std::string want;  // dumped object, or the start of the error text
    bool ok;
  } cases[] = {
      {std::string(R"({"b":1,"a":2})"), R"({"a":2,"b":1})", true},
      {Bytes{R"({"k":"v"})"}, R"({"k":"v"})", true},
      {std::string(R"({"big":12345678901234567890,"neg":-9223372036854775808})"),
       R"({"big":12345678901234567890,"neg":-9223372036854775808})", true},
      {Value{}, "{}", true},
      {std::string(""), "{}", true},
      {std::int64_t{42}, "Failed to unmarshal JSONB value:42", false},
      {3.5, "Failed to unmarshal JSONB value:", false},
      {std::string("[1]"), "Failed to unmarshal JSONB value:[1]", false},
      {std::string("\"x\""), "Failed to unmarshal JSONB value:", false},
      {std::string("{broken"), "Failed to unmarshal JSONB value:", false},
  };
  for (auto& c : cases) {
    Json got;
    auto s = Decode(Value(c.stored), got);
    if (c.ok) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(base::DumpJson(got), c.want);
    } else {
      ASSERT_FALSE(s) << c.want;
      EXPECT_THAT(s.error().message(), StartsWith(c.want));
    }
  }
  // Unlike the plain field above, an optional one turns NULL into absence, not into {}.
  OptJson opt = Json::object();
  ASSERT_TRUE(Decode(Value{}, opt));
  EXPECT_FALSE(opt.has_value());
}

// The number callers see and the text written back are separate: 1e400 reads as infinity and
// 1e-400 as zero, but both are stored again with their original digits.
TEST(JsonCodec, NumbersComeBackAsStored) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string stored;
    double value;  // what callers read as the value of "n"
  } cases[] = {
      {R"({"n":1.10})", 1.1},
      {R"({"n":123456789012345678901234567890})", 1.2345678901234568e29},
      {R"({"n":1e400})", inf},
      {R"({"n":-1E+400})", -inf},
      {R"({"n":0.000e-400})", 0.0},
      {R"({"n":1e-400})", 0.0},
  };
  for (const auto& c : cases) {
    Json doc;
    auto s = Decode(Value(c.stored), doc);
    ASSERT_TRUE(s) << c.stored << ": " << s.error().message();
    EXPECT_EQ(doc["n"].get<double>(), c.value) << c.stored;
    EXPECT_EQ(Encode(doc), Value(c.stored));
    // Matches the stored text only because these inputs are already compact and have a single key.
    EXPECT_EQ(doc.CanonicalText(), c.stored);
  }
}

TEST(JsonCodec, UnchangedValueKeepsItsStoredTextChangedOneIsWrittenAfresh) {
  // Spaces, unsorted keys and escapes make this text differ from its canonical form, so the checks
  // can tell which of the two was returned.
  const std::string stored = R"({ "b": 1.10, "a": [1e400, "\u00e9\ud83d\ude00", {"y": null, "x": true}] })";
  Json doc;
  ASSERT_TRUE(Decode(Value(stored), doc));
  EXPECT_EQ(Encode(doc), Value(stored));
  // Keys are sorted at both levels, spaces go, and the escapes become UTF-8, the surrogate pair
  // joining into one character. The digits 1.10 and 1e400 stay.
  EXPECT_EQ(doc.CanonicalText(), "{\"a\":[1e400,\"\u00e9\U0001F600\",{\"x\":true,\"y\":null}],\"b\":1.10}");
  Json copy = doc;
  EXPECT_EQ(Encode(copy), Value(stored));

  // One changed member gives up the stored text for the whole document, not just for that member.
  doc["b"] = 2;
  EXPECT_EQ(Encode(doc), Value(base::DumpJson(static_cast<const base::Json&>(doc))));
  EXPECT_EQ(doc.CanonicalText(), base::DumpJson(static_cast<const base::Json&>(doc)));
  // Whether the text still holds is decided by comparing values, not by a "changed" mark: 1.10
  // reads as 1.1, so putting 1.1 back makes the stored text valid again.
  doc["b"] = 1.1;  // the value it was read with again
  EXPECT_EQ(Encode(doc), Value(stored));
}

TEST(JsonCodec, ConvertsToPlainValuesAsTheValueItHolds) {
  Json doc;
  ASSERT_TRUE(Decode(Value(std::string(R"({"k":[1,2]})")), doc));
  base::Json plain = doc;
  EXPECT_EQ(plain, base::Json::parse(R"({"k":[1,2]})"));
  base::Json holder;
  // The nested value must be the object itself, not an array wrapped around it.
  holder["doc"] = doc;
  EXPECT_EQ(base::DumpJson(holder), R"({"doc":{"k":[1,2]}})");
  EXPECT_EQ(base::DumpJson(base::OrderedJson(doc)), R"({"k":[1,2]})");
  std::optional<base::Json> opt = doc;
  EXPECT_TRUE(opt->is_object());
}

// Both readers must refuse the same inputs, among them lone surrogates, a raw newline inside a
// string, leading zeros, and a second value after the first.
TEST(JsonTextTest, RefusesWhatIsNotJson) {
  for (std::string_view bad : {"", "{", "{\"a\":}", "{\"a\":1,}", "[1 2]", "01", "1.", "-", "1e", "+1", ".5",
                               "\"\\x\"", "\"\\ud800\"", "\"\\udc00\"", "\"\\u12\"", "\"a\nb\"", "nul",
                               "{} {}", "{'a':1}"}) {
    EXPECT_FALSE(JsonText::Read(bad)) << bad;
    EXPECT_FALSE(JsonText::ReadValue(bad)) << bad;
  }
  std::string deep(300, '[');
  deep += std::string(300, ']');
  auto r = JsonText::Read(deep);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("nesting deeper than 256"));
  auto v = JsonText::ReadValue(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), r.error().message());
  // 256 levels is the deepest nesting accepted; the 300 above go past it.
  EXPECT_TRUE(JsonText::Read(std::string(256, '[') + std::string(256, ']')));
  EXPECT_TRUE(JsonText::ReadValue(std::string(256, '[') + std::string(256, ']')));
}

TEST(JsonTextTest, ReadsValuesAsNlohmannDoes) {
  // The key "a" appears twice, and the later value, 1, must win as it does in nlohmann.
  for (std::string_view text : {R"({"a":[true,false,null,"s\"\\\/\b\f\n\r\t",-0,18446744073709551615,)"
                                R"(-9223372036854775808,9223372036854775808,2.5e-3,{}],"a":1,"b":{"c":[]}})",
                                " [ 1 , 2 ] ", "\"x\"", "12"}) {
    auto mine = JsonText::Read(text);
    ASSERT_TRUE(mine) << text << ": " << mine.error().message();
    base::Json theirs = base::Json::parse(text);
    EXPECT_EQ(mine->Value(), theirs) << text;
    // nlohmann treats equal numbers of different types as equal, so the type is checked
    // separately.
    EXPECT_EQ(mine->Value().type(), theirs.type()) << text;
    EXPECT_EQ(mine->Canonical(), theirs.dump()) << text;
    auto direct = JsonText::ReadValue(text);
    ASSERT_TRUE(direct) << text;
    EXPECT_EQ(*direct, theirs) << text;
    EXPECT_EQ(direct->dump(), theirs.dump()) << text;
  }
  // Beyond nlohmann's reach: the two readings agree.
  for (std::string_view text : {R"({"x":1e400,"y":-1e400,"z":1e-400,"k":{"a":[1,{"b":2}],"a":{"c":3}},"k":[]})",
                                R"([123456789012345678901234567890,1.10,"\u00e9\ud83d\ude00"])"}) {
    auto tree = JsonText::Read(text);
    auto direct = JsonText::ReadValue(text);
    ASSERT_TRUE(tree && direct) << text;
    // nlohmann's parser throws on 1e400, so the tree and direct readings are checked against each
    // other instead. Repeated keys are here too: the last "k", an empty array, replaces both the
    // objects before it.
    EXPECT_EQ(direct->dump(), tree->Value().dump()) << text;
  }
}

TEST(ScalarCodec, FlagsIntegersTextsAndOptionals) {
  EXPECT_EQ(Encode(true), Value(std::int64_t{1}));
  EXPECT_EQ(Encode(false), Value(std::int64_t{0}));
  EXPECT_EQ(Encode(OptBool(false)), Value(std::int64_t{0}));  // present false is written
  EXPECT_EQ(Encode(OptBool{}), Value{});
  EXPECT_EQ(Encode(OptInt(0)), Value(std::int64_t{0}));
  // An empty text is present and must not be stored as NULL.
  EXPECT_EQ(Encode(OptText("")), Value(std::string()));
  EXPECT_EQ(Encode(Int32{-7}), Value(std::int64_t{-7}));

  Bool flag = false;
  ASSERT_TRUE(Decode(Value(std::int64_t{1}), flag));
  EXPECT_TRUE(flag);
  ASSERT_TRUE(Decode(Value(std::int64_t{0}), flag));
  EXPECT_FALSE(flag);
  OptBool opt_flag = true;
  ASSERT_TRUE(Decode(Value{}, opt_flag));
  EXPECT_FALSE(opt_flag.has_value());
  ASSERT_TRUE(Decode(Value(std::int64_t{0}), opt_flag));
  EXPECT_EQ(opt_flag, false);

  Int32 narrow = 0;
  // 1 << 40 needs more than 32 bits. Cutting it down would silently give 0, so it has to fail.
  EXPECT_FALSE(Decode(Value(std::int64_t{1} << 40), narrow));
  Int wide = 0;
  // Text is accepted as an integer only when all of it is a number; "12abc" must not read as 12.
  EXPECT_FALSE(Decode(Value(std::string("12abc")), wide));
  ASSERT_TRUE(Decode(Value(std::string("-12")), wide));
  EXPECT_EQ(wide, -12);
  Text text;
  ASSERT_TRUE(Decode(Value(std::int64_t{5}), text));
  EXPECT_EQ(text, "5");
}

TEST(ZeroTest, WhatCountsAsUnset) {
  EXPECT_TRUE(IsZero(Int{0}));
  EXPECT_TRUE(IsZero(Text{}));
  EXPECT_TRUE(IsZero(false));
  EXPECT_TRUE(IsZero(Time{}));
  EXPECT_TRUE(IsZero(Json::object()));
  EXPECT_TRUE(IsZero(OptBool{}));
  // An optional counts as unset only when absent, so an update can still write an explicit false
  // or 0.
  EXPECT_FALSE(IsZero(OptBool(false)));
  EXPECT_FALSE(IsZero(OptInt(0)));
  EXPECT_FALSE(IsZero(Json{{"a", 1}}));
}

// ---- JSON form of rows --------------------------------------------------------

std::vector<std::string> Keys(const base::OrderedJson& j) {
  // OrderedJson iterates in insertion order, so the list shows the order in which ToJson added the
  // keys.
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(RowJson, KeysFollowColumnOrder) {
  // A default row is enough, since absent fields still appear, as null.
  EXPECT_EQ(Keys(ToJson(DbConnection{})),
            (std::vector<std::string>{"id", "name", "driver", "dsn", "description", "autoCheckEnabled",
                                      "autoCheckIntervalSeconds", "agentUuid", "createdAt", "updatedAt", "lastStatus",
                                      "lastError", "lastCheckedAt", "alertEmails", "alertPhones", "notifyOnFailure",
                                      "enabled"}));
  EXPECT_EQ(Keys(ToJson(Agent{})),
            (std::vector<std::string>{"uuid", "name", "status", "publicKey", "approvedByUserId", "approvedAt",
                                      "lastSeenIp", "lastSeenAt", "version", "os", "arch", "osVersion", "osType",
                                      "runningUser", "metadataJson"}));
}

TEST(RowJson, NeverCarriesPasswordHashOrSessionVersion) {
  OvUser u;
  u.ID = 3;
  u.Email = "a@example.com";
  u.Password = "$2b$10$hash";
  u.Sv = 4;
  auto j = ToJson(u);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"id", "email", "name", "phone", "forcePasswordChange", "enabled",
                                               "admin", "timeZone", "timeFormat"}));
  // Searches the whole output, so the value would also be caught under some other key.
  EXPECT_THAT(base::DumpJson(j), ::testing::Not(HasSubstr("hash")));

  OvUser parsed;
  // Input is guarded as well: the column is skipped under either spelling, and such keys are
  // ignored rather than failing the read.
  ASSERT_TRUE(FromJson(Json::parse(R"({"email":"b@example.com","Password":"x","password":"y","sv":9})"), parsed));
  EXPECT_EQ(parsed.Email, "b@example.com");
  EXPECT_FALSE(parsed.Password.has_value());
  EXPECT_EQ(parsed.Sv, 0);
}

TEST(RowJson, ValuesAndAttachments) {
  BugReport r;
  r.ID = 7;
  r.Summary = "s";
  r.CreatedAt = At(2025, 6, 1, 12, 3, 7, 250000000);
  auto j = ToJson(r);
  EXPECT_EQ(j["createdAt"], "2025-06-01T12:03:07.25Z");
  // Null means the attachments were not loaded; the empty list below means loaded, with none
  // found.
  EXPECT_TRUE(j["feedbackAttachments"].is_null());
  EXPECT_EQ(Keys(j).back(), "feedbackAttachments");

  r.FeedbackAttachments.emplace();
  EXPECT_EQ(ToJson(r)["feedbackAttachments"], base::OrderedJson::array());
  FeedbackAttachment a;
  a.ID = 1;
  a.BugReportID = 7;
  a.FileName = "x.txt";
  r.FeedbackAttachments->push_back(a);
  auto list = ToJson(r)["feedbackAttachments"];
  // Stops the test here on a wrong size, before list[0] is used.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["fileName"], "x.txt");
  EXPECT_TRUE(list[0]["featureRequestId"].is_null());

  Job job;
  job.ScheduleJSON = Json{{"type", "cron"}};
  job.Enabled = false;
  auto jj = ToJson(job);
  EXPECT_EQ(jj["scheduleJson"], base::OrderedJson({{"type", "cron"}}));
  EXPECT_EQ(jj["enabled"], false);
  EXPECT_TRUE(jj["connectionId"].is_null());
}

TEST(RowJson, RoundTrips) {
  Job job;
  job.ID = 5;
  job.Name = "nightly";
  job.ScheduleJSON = Json{{"b", 1}, {"a", "x"}};
  job.Enabled = true;
  job.NotifyOnError = false;
  // The 6 nanoseconds check that the JSON time text keeps full precision.
  job.CreatedAt = At(2025, 1, 2, 3, 4, 5, 6);
  Job back;
  // Goes through real text, so writing and parsing are part of the round trip.
  ASSERT_TRUE(FromJson(Json::parse(base::DumpJson(ToJson(job))), back));
  EXPECT_EQ(back, job);
  EXPECT_FALSE(FromJson(Json::parse(R"({"id":"five"})"), back));
}

TEST(JsonKeyTest, LowerCamelOfColumn) {
  // Only the letter after an underscore is raised, so "ip" becomes "Ip", not "IP".
  EXPECT_EQ(JsonKey("last_seen_ip"), "lastSeenIp");
  EXPECT_EQ(JsonKey("metadata_json"), "metadataJson");
  EXPECT_EQ(JsonKey("id"), "id");
  EXPECT_EQ(JsonKey("approved_by_user_id"), "approvedByUserId");
}

}  // namespace
}  // namespace orvalis::db::models
