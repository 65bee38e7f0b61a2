/*
 * Checks the key registry against a scratch database and a broker that serves event streams over
 * loopback connections. Tests put keys in directly, call one operation, and then compare the keys
 * in memory, the decrypted table rows and the streams that are still open. The master key for
 * encryption is global state, so the fixture sets it before each test and clears it afterwards.
 */
#include "ovrestapi/authkeys/authkeys.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/db/db_testing.h"
#include "internal/log/log_capture.h"
#include "internal/secret/secret.h"
#include "restframe/frame_fixture.h"
#include "ssebroker/addressing.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvalis::authkeys {
namespace {

using restframe::ClientRequest;
using restframe::TestClient;
using testing::UnorderedElementsAreArray;

class RegistryTest : public ::testing::Test {
 protected:
  // The options point to the fixture's own store and broker, which keeps the tests off the
  // process-wide defaults.
  RegistryTest() : registry_(Options{.q = &store_.q(), .broker = &broker_}) { secret::Setup("registry test key"); }
  ~RegistryTest() override { secret::Reset(); }

  void SetUp() override {
    // Streams filed under the X-Key session and the X-User user.
    lb_.frame->router().GET("/sse", {[this](router::RequestContext& c) {
      const auto& h = c.request().headers;
      ssebroker::NewSession(c, std::string(h.Get("X-Key")), std::atoll(std::string(h.Get("X-User")).c_str()), false,
                            broker_);
    }});
    lb_.Start();
  }

  // Returns once the first chunk has arrived, so the broker already knows the stream and a close
  // issued next cannot miss it.
  std::unique_ptr<TestClient> Stream(const std::string& key, std::int64_t user) {
    auto client = TestClient::Connect(lb_.Port(false), false);
    EXPECT_TRUE(client);
    auto head = (*client)->OpenStream(ClientRequest{
        .target = "/sse", .headers = {{"X-Key", key}, {"X-User", std::to_string(user)}}});
    EXPECT_TRUE(head && head->status == 200);
    EXPECT_TRUE((*client)->ReadChunk(std::chrono::seconds(2)));  // the retry frame
    return std::move(*client);
  }
  // Reads past waiting chunks to the first error. Only a close counts; 2 seconds of silence give
  // false.
  static bool Closed(TestClient& c) {
    for (;;) {
      auto chunk = c.ReadChunk(std::chrono::seconds(2));
      if (!chunk) return chunk.error().message() == "closed";
    }
  }
  // Not the plain opposite of Closed: the read has to time out, so a chunk that arrives within 300
  // ms also gives false.
  static bool Open(TestClient& c) {
    auto chunk = c.ReadChunk(std::chrono::milliseconds(300));
    return !chunk && chunk.error().message() == "timeout";
  }

  // The counter gives each account an e-mail of its own. The returned id is the one the database
  // assigned, which the tests need to build matching keys.
  std::int64_t User(bool enabled, int sv) {
    db::models::OvUser u;
    u.Email = "u" + std::to_string(++users_) + "@example.com";
    u.Name = "User";
    u.Enabled = enabled;
    u.Sv = sv;
    EXPECT_TRUE(store_.q().OvUser.Create(u));
    return u.ID;
  }
  std::vector<std::string> StoredKeys() {
    std::vector<std::string> out;
    auto rows = store_.q().AuthKey.Find();
    EXPECT_TRUE(rows);
    if (!rows) return out;
    for (const auto& row : *rows) {
      if (!row.AuthKey) continue;
      // The prefix check shows that no key lies in the table as plain text.
      EXPECT_TRUE(row.AuthKey->starts_with("enc:")) << *row.AuthKey;
      out.push_back(*secret::Decrypt(*row.AuthKey));
    }
    return out;
  }

  // Members are destroyed in reverse order, so the registry goes before the store and the broker
  // it points to.
  db::testing::ScratchStore store_;
  ssebroker::Broker broker_;
  restframe::LoopbackFrame lb_;
  Registry registry_;
  int users_ = 0;
};

TEST_F(RegistryTest, SyncDropsStaleKeysClosesTheirStreamsAndKeepsMalformedOnes) {
  std::int64_t live = User(true, 0);
  std::int64_t bumped = User(true, 2);
  std::int64_t disabled = User(false, 0);
  const std::string n = std::to_string(live), b = std::to_string(bumped), d = std::to_string(disabled);
  // A key is dropped only if id and version both parse and disagree with the accounts. 4294967296
  // is 2 to the power of 32 and 99999999999999999999 lies above 2 to the power of 64, so both
  // count as unreadable, not as a mismatch.
  struct Case {
    std::string key;
    bool kept;
  } cases[] = {
      {n + ":0:1000", true},
      {n + ":1:1000", false},             // another version
      {b + ":2:5", true},
      {b + ":0:5", false},                // signed in before a full logout
      {d + ":0:1", false},                // account disabled
      {"999:0:1", false},                 // account gone
      {"+" + n + ":0:7", true},           // the same account, written with a sign
      {"malformed", true},                // one part
      {"x:0:1", true},                    // id not a number
      {n + ":y:1", true},                 // version not a number
      {n + ":4294967296:1", true},        // version past 32 bits
      {"99999999999999999999:0:1", true}, // id past 64 bits
      {n + ":0", true},                   // two parts are enough
      {"999:0", false},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    registry_.Insert(c.key);
    if (c.kept) want.push_back(c.key);
  }
  // Both streams belong to one account, so only the key can decide which of them closes.
  auto stale = Stream(n + ":1:1000", live);
  auto kept = Stream(n + ":0:1000", live);

  ASSERT_TRUE(registry_.SyncAuthKeys());
  EXPECT_THAT(registry_.Keys(), UnorderedElementsAreArray(want));
  EXPECT_THAT(StoredKeys(), UnorderedElementsAreArray(want));
  EXPECT_TRUE(Closed(*stale));
  EXPECT_TRUE(Open(*kept));

  // A failed account query drops nothing.
  ASSERT_TRUE(store_.pool().Exec("DROP TABLE ov_users"));
  // Taking the failed read for an empty list of accounts would drop each key that parses.
  EXPECT_FALSE(registry_.SyncAuthKeys());
  EXPECT_THAT(registry_.Keys(), UnorderedElementsAreArray(want));
}

TEST_F(RegistryTest, SaveAndLoadRoundTrip) {
  // A row without a value is never written and left alone.
  db::models::AuthKey null_row;
  // Its key is NULL, which the delete in SaveAuthKeys passes over. With the three keys it makes
  // the 4 rows counted below.
  ASSERT_TRUE(store_.q().AuthKey.Create(null_row));
  for (std::string key : {"1:0:1", "2:0:2", "3:4:5"}) registry_.Insert(key);
  ASSERT_TRUE(registry_.SaveAuthKeys());
  EXPECT_THAT(StoredKeys(), UnorderedElementsAreArray({"1:0:1", "2:0:2", "3:4:5"}));
  EXPECT_EQ(*store_.q().AuthKey.Count(), 4);

  // Rows that do not decrypt, or that decrypt to nothing, are no sessions.
  std::vector<db::models::AuthKey> junk(3);
  junk[0].AuthKey = "enc:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  junk[1].AuthKey = "";
  junk[2].AuthKey = "enc:not base64!";
  ASSERT_TRUE(store_.q().AuthKey.Create(junk));

  store_.Reopen();
  // A second registry starts with an empty set, so what it holds after the load came from the
  // table.
  Registry restarted(Options{.q = &store_.q(), .broker = &broker_});
  ASSERT_TRUE(restarted.LoadAuthKeys());
  EXPECT_THAT(restarted.Keys(), UnorderedElementsAreArray({"1:0:1", "2:0:2", "3:4:5"}));

  // An empty registry leaves the table without keys.
  Registry empty(Options{.q = &store_.q(), .broker = &broker_});
  ASSERT_TRUE(empty.SaveAuthKeys());
  EXPECT_TRUE(StoredKeys().empty());
  // The unreadable rows had a value and went with the delete; only the NULL row is left.
  EXPECT_EQ(*store_.q().AuthKey.Where(store_.q().AuthKey.AuthKey.IsNull()).Count(), 1);
}

TEST_F(RegistryTest, FailedSavesLoseNothing) {
  registry_.Insert("1:0:1");
  ASSERT_TRUE(registry_.SaveAuthKeys());
  // Without the master key nothing can be encrypted: the stored keys stay.
  secret::Reset();
  registry_.Insert("2:0:2");
  // All keys are encrypted before the transaction opens, so this failure does not reach the table.
  EXPECT_FALSE(registry_.SaveAuthKeys());
  // The same master key must be back before StoredKeys can decrypt the rows.
  secret::Setup("registry test key");
  EXPECT_THAT(StoredKeys(), UnorderedElementsAreArray({"1:0:1"}));

  // A failing insert rolls the delete back.
  ASSERT_TRUE(store_.pool().Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON auth_keys BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  EXPECT_FALSE(registry_.SaveAuthKeys());
  // The delete had already run when the trigger aborted the insert; the old row is there again
  // because the whole transaction was undone.
  EXPECT_THAT(StoredKeys(), UnorderedElementsAreArray({"1:0:1"}));
}

TEST_F(RegistryTest, RevokeMatchesTheWholeIdAndClosesTheUsersStreams) {
  // Read as numbers, 7, 07 and the bare 7 all mean user 7. The ids 17 and 70 only contain the
  // digit, and x7 is no number.
  for (std::string key : {"7:0:1", "7:3:2", "07:0:3", "17:0:1", "70:0:1", "7", "x7:0:1"}) registry_.Insert(key);
  auto seven = Stream("7:0:1", 7);
  auto seventeen = Stream("17:0:1", 17);
  registry_.RevokeUserAuthKeys(7);
  EXPECT_THAT(registry_.Keys(), UnorderedElementsAreArray({"17:0:1", "70:0:1", "x7:0:1"}));
  EXPECT_THAT(StoredKeys(), UnorderedElementsAreArray({"17:0:1", "70:0:1", "x7:0:1"}));
  EXPECT_TRUE(Closed(*seven));
  EXPECT_TRUE(Open(*seventeen));
}

TEST_F(RegistryTest, EndSessionClosesOnlyThatSignInsStreams) {
  registry_.Insert("5:0:1");
  registry_.Insert("5:0:2");
  // Both streams belong to user 5, so closing by user instead of by key would end the second one
  // too.
  auto first = Stream("5:0:1", 5);
  auto second = Stream("5:0:2", 5);
  registry_.EndSession("5:0:1");
  EXPECT_THAT(registry_.Keys(), UnorderedElementsAreArray({"5:0:2"}));
  EXPECT_THAT(StoredKeys(), UnorderedElementsAreArray({"5:0:2"}));
  EXPECT_TRUE(Closed(*first));
  EXPECT_TRUE(Open(*second));
}

TEST_F(RegistryTest, IssuedKeysStayUnique) {
  std::string a = registry_.Issue(3, 1, 1000);
  std::string b = registry_.Issue(3, 1, 1000);
  // Each call starts again at 1000: this one finds 1000 and 1001 taken and settles on 1002. User 4
  // below gets 1000, since the id makes the text a different one.
  std::string c = registry_.Issue(3, 1, 1000);
  EXPECT_EQ(a, "3:1:1000");
  EXPECT_EQ(b, "3:1:1001");
  EXPECT_EQ(c, "3:1:1002");
  EXPECT_EQ(registry_.Issue(4, 1, 1000), "4:1:1000");
}

TEST_F(RegistryTest, SetupLoadsAndLogsALoadFailure) {
  log::CaptureLog logs;
  ASSERT_TRUE(store_.pool().Exec("DROP TABLE auth_keys"));
  // With an interval of an hour no sync runs during the test, so the logged error comes from the
  // load. The destructor's stop request ends the wait early.
  Registry r(Options{.q = &store_.q(), .broker = &broker_, .syncInterval = std::chrono::hours(1)});
  r.SetupAuthKeys();
  EXPECT_TRUE(logs.Contains("Error loading auth keys"));
  EXPECT_TRUE(r.Keys().empty());
}

TEST_F(RegistryTest, SyncTaskRunsEveryInterval) {
  for (std::string key : {"999:0:1", "1:0:1"}) {
    // The rows are written past the registry, as if left by an earlier process.
    db::models::AuthKey row;
    row.AuthKey = *secret::Encrypt(key);
    ASSERT_TRUE(store_.q().AuthKey.Create(row));
  }
  Registry r(Options{.q = &store_.q(), .broker = &broker_, .syncInterval = std::chrono::milliseconds(50)});
  // The key 1:0:1 relies on the first account in a fresh table getting id 1.
  User(true, 0);  // account 1
  r.SetupAuthKeys();
  // Both keys are still there because the first sync waits for one interval.
  EXPECT_THAT(r.Keys(), UnorderedElementsAreArray({"999:0:1", "1:0:1"}));
  // Polls for at most 100 * 20 ms = 2 seconds and stops once a single key is left, so the test
  // need not know how long a sync takes.
  for (int i = 0; i < 100 && r.Keys().size() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_THAT(r.Keys(), UnorderedElementsAreArray({"1:0:1"}));
}

}  // namespace
}  // namespace orvalis::authkeys
