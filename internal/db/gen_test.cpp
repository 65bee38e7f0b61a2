/*
 * Exercises the typed query layer against a scratch database, checking both what its calls return
 * and what the store then holds. Most tests go through a fixture that pairs one store with a fake
 * clock: rows are written through the query objects, then read back through them or through raw
 * SQL where the stored form matters. Time moves only when a test advances the clock, so stamped
 * times can be compared exactly. One later test covers the process-wide default query set, and a
 * parameterized suite at the end writes rows to a new store per case to see which ones the schema
 * accepts.
 */
#include "internal/db/gen.h"

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/db/db_testing.h"
#include "internal/log/log_capture.h"

namespace orvalis::db {
namespace {

using namespace std::chrono;
using base::Time;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// The parts are taken as UTC, because sys_days counts days of the system clock with no zone
// applied. At(2025, 6, 1, 12, 0, 0) is therefore the instant that the store writes as "2025-06-01
// 12:00:00+00:00".
Time At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days(year{y} / month{mo} / day{d}) + hours{h} + minutes{mi} + seconds{s};
}

// GoogleTest builds a new fixture object for each test, so rows, keys and clock changes never
// carry over from one test to the next.
class GenTest : public ::testing::Test {
 protected:
  GenTest() : clock_(At(2025, 6, 1, 12, 0, 0)), store_(&clock_) {}

  Query& q() { return store_.q(); }

  // Gives a job that the store accepts, with its key and both times left unset so that Create has
  // to fill them. Tests that need a refused job change one field of it, such as TargetKind.
  models::Job NewJob(std::string name) {
    models::Job j;
    j.Name = std::move(name);
    j.ActionID = 1;
    j.TargetKind = "database";
    j.ScheduleJSON = models::Json{{"kind", "manual"}};
    j.Enabled = true;
    return j;
  }
  // Create writes the new key and times back into j, so the returned copy carries them. A failed
  // insert only records a failure and still returns the job, then without a key; a test that
  // dereferences ID relies on the insert having worked.
  models::Job MustCreateJob(std::string name) {
    auto j = NewJob(std::move(name));
    auto n = q().Job.Create(j);
    EXPECT_TRUE(n) << n.error().message();
    return j;
  }
  std::string Text(const std::string& sql) {
    auto rows = store_.pool().Query(sql);
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows || rows->empty()) return "<none>";
    return rows->rows[0][0].AsText().value_or("NULL");
  }

  // Must stay declared before store_: members are initialized in declaration order and store_ is
  // given this clock's address. It is also destroyed after store_.
  base::FakeClock clock_;
  testing::ScratchStore store_;
};

TEST_F(GenTest, CreateAssignsKeyAndFillsTimes) {
  auto a = MustCreateJob("a");
  auto b = MustCreateJob("b");
  // The keys are optionals, so this has to stop the test before the dereferences that follow.
  ASSERT_TRUE(a.ID && b.ID);
  EXPECT_NE(*a.ID, *b.ID);
  EXPECT_EQ(a.CreatedAt, clock_.Now());
  EXPECT_EQ(a.UpdatedAt, clock_.Now());
  // Raw reads pin the text format of both columns: a time with an explicit UTC offset, and JSON
  // without added spaces.
  EXPECT_EQ(Text("SELECT created_at FROM jobs WHERE id = " + std::to_string(*a.ID)), "2025-06-01 12:00:00+00:00");
  EXPECT_EQ(Text("SELECT schedule_json FROM jobs WHERE id = " + std::to_string(*a.ID)), R"({"kind":"manual"})");

  auto back = q().Job.Where(q().Job.ID.Eq(*a.ID)).First();
  ASSERT_TRUE(back) << back.error().message();
  // Compares the whole row, so a column that is lost or altered on the way to the store and back
  // shows up here without being named.
  EXPECT_EQ(*back, a);
}

// The key of this model is a plain integer rather than an optional, so 0 has to stand for "not
// set". If the insert passed that 0 on, the row would be stored under id 0; the count at the end
// rules that out.
TEST_F(GenTest, ZeroPlainKeyIsLeftToTheStore) {
  models::OvUser u;
  u.Email = "a@example.com";
  u.Name = "Alice";
  u.Enabled = true;
  ASSERT_TRUE(q().OvUser.Create(u));
  EXPECT_GT(u.ID, 0);
  EXPECT_EQ(Text("SELECT COUNT(*) FROM ov_users WHERE id = 0"), "0");
}

// One Create call takes the whole vector and fills the key of every element in place. Each key is
// then used to read its row, and the Action text proves that the key landed on the right element
// and not merely on some element.
TEST_F(GenTest, BatchCreateWritesBackEveryKey) {
  std::vector<models::UserActivity> rows(3);
  for (int i = 0; i < 3; ++i) {
    rows[static_cast<std::size_t>(i)].Action = "act" + std::to_string(i);
    rows[static_cast<std::size_t>(i)].CreatedAt = clock_.Now();
  }
  auto n = q().UserActivity.Create(rows);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3);
  for (const auto& r : rows) {
    ASSERT_TRUE(r.ID);
    auto back = q().UserActivity.Where(q().UserActivity.ID.Eq(*r.ID)).Take();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Action, r.Action);
  }
  // Rows without a key at all (session keys) go in one statement too.
  std::vector<models::AuthKey> keys(2);
  // Only the first of the two rows gets a value, so the second is stored with NULL and the count
  // below is 1.
  keys[0].AuthKey = "enc:a";
  ASSERT_TRUE(q().AuthKey.Create(keys));
  EXPECT_EQ(Text("SELECT COUNT(*) FROM auth_keys WHERE auth_key IS NULL"), "1");
}

// With a conflict clause the store may insert fewer rows than it was given, so new keys can't be
// handed out by position alone. Here "first" and "last" are inserted and "taken" is skipped;
// giving the second new key to the second element would label "taken" with the key of "last".
TEST_F(GenTest, BatchCreateSkippingARowKeysTheOthers) {
  auto var = [](std::string name) {
    models::JobVariable v;
    v.JobID = 7;
    v.Name = std::move(name);
    return v;
  };
  // Occupies the pair (7, "taken") beforehand, so that the middle row of the later batch collides
  // with it.
  std::vector<models::JobVariable> taken{var("taken")};
  ASSERT_TRUE(q().JobVariable.Create(taken));
  std::vector<models::JobVariable> rows{var("first"), var("taken"), var("last")};
  auto n = q().JobVariable.OnConflictDoNothing({q().JobVariable.JobID, q().JobVariable.Name}).Create(rows);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  EXPECT_FALSE(rows[1].ID) << "a skipped row has no key";
  for (std::size_t i : {0u, 2u}) {
    ASSERT_TRUE(rows[i].ID) << rows[i].Name;
    // Looks the name up by the returned key, which catches keys that are present but swapped
    // between rows.
    EXPECT_EQ(Text("SELECT name FROM job_variables WHERE id = " + std::to_string(*rows[i].ID)), rows[i].Name);
  }
}

// First and Take report a missing row as an error, while Find reports it as a successful empty
// list. Callers therefore need IsRecordNotFound only for the single-row reads.
TEST_F(GenTest, NotFoundVersusEmptyList) {
  log::CaptureLog logs;
  auto none = q().Job.Where(q().Job.Name.Eq("missing"));
  auto first = none.First();
  ASSERT_FALSE(first);
  EXPECT_TRUE(IsRecordNotFound(first.error()));
  EXPECT_EQ(first.error().message(), "record not found");
  // Wrapping adds context without hiding the kind of error, so callers further up can still test
  // for it.
  EXPECT_TRUE(IsRecordNotFound(base::Wrap(first.error(), "load job")));
  auto take = none.Take();
  ASSERT_FALSE(take);
  EXPECT_TRUE(IsRecordNotFound(take.error()));
  auto all = none.Find();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  EXPECT_TRUE(logs.lines().empty()) << "a read that finds no row is not a failure";

  // A statement that fails outright, here for an unknown column, must not pass for a missing row;
  // otherwise a caller would treat a broken query as "no such job".
  auto broken = store_.pool().Query("SELECT nope FROM jobs");
  EXPECT_FALSE(broken);
  EXPECT_FALSE(IsRecordNotFound(broken.error()));
}

// First adds the key as the last sort column, behind whatever order the statement already has.
// Without that, the result among equal rows would be up to the store.
TEST_F(GenTest, FirstOrdersByStatementThenKey) {
  auto a = MustCreateJob("same");
  auto b = MustCreateJob("same");
  auto c = MustCreateJob("other");
  auto first = q().Job.First();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ID, a.ID);
  // Sorted by name descending, the rows are "same", "same", "other". The two equal names tie, and
  // a wins because its key is lower than b's.
  auto by_name = q().Job.Order(q().Job.Name.Desc()).First();
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->ID, a.ID);  // "same" first, then the lower key
  // An explicit descending order on the key itself must win over the ascending key that First
  // adds, so the last job created comes back.
  auto newest = q().Job.Order(q().Job.ID.Desc()).First();
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->ID, c.ID);
  (void)b;
}

TEST_F(GenTest, SaveUpdatesByKeyKeepsCreatedAt) {
  auto job = MustCreateJob("a");
  Time created = job.CreatedAt;
  // Moves time on so that the creation and update stamps differ; with equal times a Save that
  // stamped the wrong column would go unnoticed.
  clock_.Advance(minutes(5));
  job.Name = "renamed";
  job.Description = std::nullopt;
  job.CreatedAt = At(2000, 1, 1, 0, 0, 0);  // ignored: created_at keeps its stored value
  ASSERT_TRUE(q().Job.Save(job));
  auto back = q().Job.Where(q().Job.ID.Eq(*job.ID)).First();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Name, "renamed");
  EXPECT_EQ(back->CreatedAt, created);
  EXPECT_EQ(back->UpdatedAt, clock_.Now());
  // Save also writes the new stamp into the caller's object, not just into the row.
  EXPECT_EQ(job.UpdatedAt, clock_.Now());

  // With no key set, Save inserts and fills the key. The final count of 2 shows that the first
  // Save updated its row instead of adding another.
  auto fresh = NewJob("fresh");
  ASSERT_TRUE(q().Job.Save(fresh));
  ASSERT_TRUE(fresh.ID);
  EXPECT_EQ(*q().Job.Count(), 2);
}

// A Save with a key is an update only. When no row matches, it reports not found rather than
// inserting, so a stale copy can't bring back a row that was deleted in the meantime.
TEST_F(GenTest, SaveOfADeletedRowIsNotFoundAndNotRecreated) {
  auto job = MustCreateJob("a");
  ASSERT_EQ(*q().Job.Where(q().Job.ID.Eq(*job.ID)).Delete(), 1);
  auto saved = q().Job.Save(job);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(IsRecordNotFound(saved.error()));
  EXPECT_EQ(*q().Job.Count(), 0);
}

// Compares the ways to change part of a row. A row object can't say "set this to empty", so its
// unset fields are skipped; a column map names its columns, so every value in it is written, false
// included.
TEST_F(GenTest, RowUpdatesSkipUnsetFieldsColumnMapsDoNot) {
  auto job = MustCreateJob("a");
  // Set to true first, so that the later check can tell "left alone" from "reset to the default".
  job.NotifyOnError = true;
  ASSERT_TRUE(q().Job.Save(job));
  // Holds the filter as a value; the update and the read after it both start from it.
  auto by_id = q().Job.Where(q().Job.ID.Eq(*job.ID));
  clock_.Advance(minutes(1));

  models::Job change;
  change.Name = "b";
  change.Enabled = false;  // optional but present: written
  auto n = by_id.Updates(change);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  auto back = *by_id.First();
  EXPECT_EQ(back.Name, "b");
  EXPECT_EQ(back.Enabled, false);
  EXPECT_EQ(back.NotifyOnError, true);  // absent: unchanged
  EXPECT_EQ(back.TargetKind, "database");  // empty text: unchanged
  EXPECT_EQ(back.UpdatedAt, clock_.Now());

  // A plain false flag is unset in a row update, but written from a map.
  models::Action action;
  action.Name = "act";
  action.ActionType = "database";
  action.Dialect = "sqlite";
  action.Enabled = true;
  ASSERT_TRUE(q().Action.Create(action));
  auto act = q().Action.Where(q().Action.ID.Eq(*action.ID));
  // Enabled is a plain bool here, so false looks the same as never set and is skipped. Notes gives
  // the update a column that it does write.
  models::Action off;
  off.Enabled = false;
  off.Notes = "n";
  ASSERT_TRUE(act.Updates(off));
  EXPECT_TRUE(act.First()->Enabled);
  ASSERT_TRUE(act.Updates(ColumnMap{{"enabled", false}}));
  EXPECT_FALSE(act.First()->Enabled);

  clock_.Advance(minutes(1));
  ASSERT_TRUE(act.Update(q().Action.Notes, "x"));
  EXPECT_EQ(act.First()->UpdatedAt, clock_.Now());
  // Keeps the time of the last stamping update, so that the next step can show that UpdateSimple
  // doesn't move updated_at although the clock has advanced by a minute.
  Time stamped = clock_.Now();
  clock_.Advance(minutes(1));
  ASSERT_TRUE(act.UpdateSimple({q().Action.Notes.Value("y")}));
  EXPECT_EQ(act.First()->Notes, "y");
  EXPECT_EQ(act.First()->UpdatedAt, stamped);  // UpdateSimple leaves updated_at

  // A map key has to match a column name as a whole. This one contains a valid name but also extra
  // SQL, and is refused with an error instead of becoming part of the statement.
  auto bad = act.Updates(ColumnMap{{"enabled = 1, name", "x"}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::HasSubstr("has no column"));
}

TEST_F(GenTest, UpdateSimpleWithExpression) {
  models::OvUser u;
  u.Email = "a@example.com";
  u.Name = "Alice";
  u.Sv = 3;
  ASSERT_TRUE(q().OvUser.Create(u));
  // The new value is an expression on the column, so the caller doesn't supply the old one: 3
  // becomes 4 without a read first.
  auto n = q().OvUser.Where(q().OvUser.ID.Eq(u.ID)).UpdateSimple({q().OvUser.Sv.Add(1)});
  ASSERT_TRUE(n);
  EXPECT_EQ(q().OvUser.Where(q().OvUser.ID.Eq(u.ID)).First()->Sv, 4);
}

// The callback's status decides the outcome: Ok commits, a failure or an exception rolls back.
// Statements must go through tx to belong to the transaction.
TEST_F(GenTest, TransactionCommitsOrRollsBack) {
  auto st = q().Transaction([&](Query& tx) -> Status {
    auto a = NewJob("a");
    if (auto r = tx.Job.Create(a); !r) return base::Fail(r.error());
    auto b = NewJob("b");
    if (auto r = tx.Job.Create(b); !r) return base::Fail(r.error());
    return base::Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*q().Job.Count(), 2);

  // Inserts "c" and deletes "a" before failing. The total can't show the rollback by itself, since
  // 2 + 1 - 1 is also 2; the check that "a" still exists is what does.
  st = q().Transaction([&](Query& tx) -> Status {
    auto c = NewJob("c");
    if (auto r = tx.Job.Create(c); !r) return base::Fail(r.error());
    if (auto r = tx.Job.Where(tx.Job.Name.Eq("a")).Delete(); !r) return base::Fail(r.error());
    return base::Fail("refused half-way");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "refused half-way");
  EXPECT_EQ(*q().Job.Count(), 2);
  EXPECT_EQ(*q().Job.Where(q().Job.Name.Eq("a")).Count(), 1);

  // A statement that the store refuses fails the callback, and the rollback
  // takes the earlier statements with it.
  st = q().Transaction([&](Query& tx) -> Status {
    auto d = NewJob("d");
    if (auto r = tx.Job.Create(d); !r) return base::Fail(r.error());
    auto bad = NewJob("e");
    // The value that the store refuses; the insert of "d" before it succeeded and has to disappear
    // with it.
    bad.TargetKind = "ftp";
    if (auto r = tx.Job.Create(bad); !r) return base::Fail(r.error());
    return base::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(*q().Job.Count(), 2);

  // An exception takes the same way out as a failure: the insert is undone, and the exception then
  // reaches the caller unchanged instead of being turned into a status.
  EXPECT_THROW(q().Transaction([&](Query& tx) -> Status {
    auto e = NewJob("thrown");
    (void)tx.Job.Create(e);
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(*q().Job.Where(q().Job.Name.Eq("thrown")).Count(), 0);
  // The connection went back to the pool usable.
  auto after = NewJob("after");
  EXPECT_TRUE(q().Job.Create(after));
}

// An inner transaction that fails undoes only its own writes. Its failure comes back as a status,
// and the outer callback may still return Ok, which commits "outer" without "inner".
TEST_F(GenTest, NestedTransactionIsASavepoint) {
  auto st = q().Transaction([&](Query& tx) -> Status {
    auto a = NewJob("outer");
    (void)tx.Job.Create(a);
    auto inner = tx.Transaction([&](Query& tx2) -> Status {
      auto b = NewJob("inner");
      (void)tx2.Job.Create(b);
      return base::Fail("inner fails");
    });
    EXPECT_FALSE(inner);
    return base::Ok();
  });
  ASSERT_TRUE(st);
  auto names = q().Job.Order(q().Job.Name).Find();
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ(names->front().Name, "outer");
}

TEST_F(GenTest, ConflictDoNothingKeepsTheFirstRow) {
  models::NotificationRecipient r;
  r.NotificationID = 1;
  r.UserID = 2;
  r.DeliveredAt = At(2025, 1, 1, 0, 0, 0);
  // Names the pair of columns whose conflict is to be ignored. The resulting query object is used
  // for both inserts below.
  auto nr = q().NotificationRecipient.OnConflictDoNothing(
      {q().NotificationRecipient.NotificationID, q().NotificationRecipient.UserID});
  EXPECT_EQ(*nr.Create(r), 1);
  // Changes the stored row between the two inserts. If the second one replaced or updated the row,
  // Seen would fall back to false and the later delivery time would show.
  ASSERT_TRUE(q().NotificationRecipient.Where(q().NotificationRecipient.UserID.Eq(2))
                  .UpdateSimple({q().NotificationRecipient.Seen.Value(true)}));
  auto again = r;
  again.DeliveredAt = At(2025, 2, 2, 0, 0, 0);
  auto n = nr.Create(again);
  ASSERT_TRUE(n) << n.error().message();
  // A skipped insert is a success with a count of 0, not an error, so a caller has to look at the
  // count to know whether a row was added.
  EXPECT_EQ(*n, 0);
  auto rows = q().NotificationRecipient.Find();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().DeliveredAt, At(2025, 1, 1, 0, 0, 0));
  EXPECT_TRUE(rows->front().Seen);
  // Without the clause the second pair is refused by the key.
  EXPECT_FALSE(q().NotificationRecipient.Create(again));
}

// The settings table holds a single row under key 0. Save ignores the caller's key for it, and 0
// is here a real key, not the mark for "unset" that it is for users.
TEST_F(GenTest, ServerSettingsRowAlwaysHasKeyZero) {
  models::OvSetting s;
  s.ServerURL = "https://jobs.example.com";
  s.SMTPPort = 587;
  ASSERT_TRUE(q().OvSetting.Save(s));
  EXPECT_EQ(s.ID, 0);
  s.ID = 42;  // whatever the caller holds, the row stays 0
  // Save writes unset optionals as NULL, unlike an update from a row object, so the stored port
  // 587 is cleared.
  s.SMTPPort = std::nullopt;
  s.BrandName = "Ops";
  ASSERT_TRUE(q().OvSetting.Save(s));
  EXPECT_EQ(Text("SELECT COUNT(*) FROM ov_settings"), "1");

  // Reads the row back after the store has been opened again, so the result can't come from state
  // held by the earlier session.
  store_.Reopen();
  auto back = q().OvSetting.Where(q().OvSetting.ID.Eq(0)).First();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->ServerURL, "https://jobs.example.com");
  EXPECT_EQ(back->SMTPPort, std::nullopt);
  EXPECT_EQ(back->BrandName, "Ops");
}

// Related rows are loaded only by Preload, and the optional around the list records whether that
// happened: absent means not asked for, present and empty means asked for with nothing found.
TEST_F(GenTest, PreloadFillsAttachmentsOnlyWhenAsked) {
  models::BugReport with{.ID = {}, .Summary = "s", .Description = "d", .UserID = 1, .CreatedAt = clock_.Now(),
                         .Status = "open", .FeedbackAttachments = {}};
  // Copied before the insert, while the key is still unset, so the second Create makes a report of
  // its own.
  models::BugReport without = with;
  ASSERT_TRUE(q().BugReport.Create(with));
  ASSERT_TRUE(q().BugReport.Create(without));
  // The names are inserted out of alphabetical order on purpose: the later check expects "b.txt"
  // before "a.txt", which a sort by name would reverse.
  for (std::string name : {"b.txt", "a.txt"}) {
    models::FeedbackAttachment a;
    a.BugReportID = with.ID;
    a.FileName = name;
    a.FilePath = "bug_" + name;
    a.CreatedAt = clock_.Now();
    ASSERT_TRUE(q().FeedbackAttachment.Create(a));
  }
  // Carries the same number in FeatureRequestID that the bug report has as its key. A preload that
  // matched on the number without regard to the column would pick it up.
  models::FeedbackAttachment other;  // same id, other kind of report
  other.FeatureRequestID = with.ID;
  other.FileName = "feature.txt";
  ASSERT_TRUE(q().FeedbackAttachment.Create(other));

  auto loaded = q().BugReport.Preload(q().BugReport.FeedbackAttachments).Order(q().BugReport.ID).Find();
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->size(), 2u);
  ASSERT_TRUE((*loaded)[0].FeedbackAttachments);
  std::vector<std::string> names;
  for (const auto& a : *(*loaded)[0].FeedbackAttachments) names.push_back(a.FileName);
  EXPECT_THAT(names, ElementsAre("b.txt", "a.txt"));
  ASSERT_TRUE((*loaded)[1].FeedbackAttachments);
  EXPECT_TRUE((*loaded)[1].FeedbackAttachments->empty());

  auto plain = q().BugReport.Where(q().BugReport.ID.Eq(*with.ID)).First();
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->FeedbackAttachments.has_value());

  // Inside a transaction the relation runs on the transaction's connection.
  auto st = q().Transaction([&](Query& tx) -> Status {
    // No feature request was ever created, so the list is empty even though an attachment refers
    // to one.
    auto r = tx.FeatureRequest.Preload(tx.FeatureRequest.FeedbackAttachments).Find();
    if (!r) return base::Fail(r.error());
    EXPECT_TRUE(r->empty());
    return base::Ok();
  });
  EXPECT_TRUE(st) << st.error().message();
}

// Joins two tables and reads each result row into a struct that matches neither: the notification
// comes from its own columns, the flag from the recipient row.
TEST_F(GenTest, JoinReadsNotificationsWithTheUsersSeenFlag) {
  for (std::string subject : {"one", "two"}) {
    models::Notification n;
    n.CreatedAt = clock_.Now();
    n.Category = "job";
    n.Severity = "info";
    n.Subject = subject;
    ASSERT_TRUE(q().Notification.Create(n));
    models::NotificationRecipient r;
    r.NotificationID = *n.ID;
    r.UserID = 7;
    r.Seen = subject == "two";
    r.DeliveredAt = clock_.Now();
    ASSERT_TRUE(q().NotificationRecipient.Create(r));
  }
  const auto& n = q().Notification;
  const auto& r = q().NotificationRecipient;
  struct UserNotification {
    models::Notification notification;
    bool seen = false;
  };
  std::vector<UserNotification> out;
  auto st = n.Select({n.ALL, r.Seen})
                .Join(r, n.ID.EqCol(r.NotificationID))
                .Where(r.UserID.Eq(7), r.RemovedAt.IsNull())
                .Order(n.ID.Desc())
                .ScanRows([&](const ResultRow& row) -> Status {
                  UserNotification un;
                  // Fills the notification from the columns selected through n.ALL; seen isn't
                  // part of that model and is fetched by name below.
                  if (auto s = row.Into(un.notification); !s) return s;
                  // The flag arrives as an integer, and a null or unreadable one counts as unseen.
                  un.seen = row.Get("seen").AsInt().value_or(0) != 0;
                  out.push_back(std::move(un));
                  return base::Ok();
                });
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].notification.Subject, "two");
  EXPECT_TRUE(out[0].seen);
  EXPECT_FALSE(out[1].seen);
  // The same join with Count in place of a read: only "one" is unseen, so the result is 1.
  EXPECT_EQ(*n.Join(r, n.ID.EqCol(r.NotificationID)).Where(r.Seen.Is(false)).Count(), 1);
}

TEST_F(GenTest, Conditions) {
  for (auto [name, desc, queued] : std::vector<std::tuple<std::string, std::optional<std::string>, int>>{
           {"Alpha", "x", 1}, {"beta", std::nullopt, 2}, {"Gamma", "y", 3}, {"delta", std::nullopt, 4}}) {
    auto j = NewJob(name);
    j.Description = desc;
    // Puts the four jobs on January 1 to 4. The range case asks for at least the 2nd and before
    // the 4th, which leaves "beta" and "Gamma".
    j.CreatedAt = At(2025, 1, queued, 0, 0, 0);
    ASSERT_TRUE(q().Job.Create(j));
  }
  const auto& j = q().Job;
  // Sorts by key, so each expected list is in insertion order: Alpha, beta, Gamma, delta. The
  // order also makes the paging cases exact: skipping one and taking two gives beta and Gamma.
  auto names = [&](const jobDo& d) {
    std::vector<std::string> out;
    auto rows = d.Order(j.ID).Find();
    EXPECT_TRUE(rows) << rows.error().message();
    for (const auto& r : *rows) out.push_back(r.Name);
    return out;
  };
  using V = std::vector<std::string>;
  // Each case is a ready query with the names that it should find. An In with an empty list
  // matches nothing rather than everything. The Or group must stay bracketed: (Alpha or delta)
  // with a null description is only delta, while without brackets Alpha would match as well.
  struct Case {
    const char* what;
    jobDo query;
    V want;
  } cases[] = {
      {"equal", j.Where(j.Name.Eq("beta")), V{"beta"}},
      {"not equal", j.Where(j.Name.Neq("beta")), V{"Alpha", "Gamma", "delta"}},
      {"in", j.Where(j.Name.In({"Alpha", "delta", "none"})), V{"Alpha", "delta"}},
      {"empty in", j.Where(j.Name.In({})), V{}},
      {"not in", j.Where(j.Name.NotIn({"Alpha"})), V{"beta", "Gamma", "delta"}},
      {"is null", j.Where(j.Description.IsNull()), V{"beta", "delta"}},
      {"is not null", j.Where(j.Description.IsNotNull()), V{"Alpha", "Gamma"}},
      {"time range", j.Where(j.CreatedAt.Gte(At(2025, 1, 2, 0, 0, 0)), j.CreatedAt.Lt(At(2025, 1, 4, 0, 0, 0))),
       V{"beta", "Gamma"}},
      {"like ignores ASCII case", j.Where(j.Name.Like("%A%")), V{"Alpha", "beta", "Gamma", "delta"}},
      {"like prefix", j.Where(j.Name.Like("g%")), V{"Gamma"}},
      {"lower", j.Where(j.Name.Lower().Eq("alpha")), V{"Alpha"}},
      {"or group in and", j.Where(Or({j.Name.Eq("Alpha"), j.Name.Eq("delta")}), j.Description.IsNull()), V{"delta"}},
      {"flag", j.Where(j.Enabled.Eq(true)), V{"Alpha", "beta", "Gamma", "delta"}},
      {"limit offset", j.Limit(2).Offset(1), V{"beta", "Gamma"}},
      {"offset only", j.Offset(3), V{"delta"}},
      {"bound text stays text", j.Where(j.Name.Eq("x' OR '1'='1")), V{}},
  };
  for (auto& c : cases) EXPECT_EQ(names(c.query), c.want) << c.what;
  EXPECT_EQ(*j.Where(j.Description.IsNull()).Count(), 2);
  EXPECT_EQ(*j.Limit(1).Count(), 4);  // a count ignores paging

  // Delete counts; a session-key sync never removes NULL rows.
  models::AuthKey null_key;
  // Stored with a NULL auth_key. IsNotNull leaves it out of the delete below, so one row is
  // deleted and one remains.
  ASSERT_TRUE(q().AuthKey.Create(null_key));
  models::AuthKey live{.AuthKey = "enc:x"};
  ASSERT_TRUE(q().AuthKey.Create(live));
  EXPECT_EQ(*q().AuthKey.Where(q().AuthKey.AuthKey.IsNotNull()).Delete(), 1);
  EXPECT_EQ(*q().AuthKey.Count(), 1);
}

// Columns left out of Select aren't read, so their fields keep the model's defaults. Such a row is
// partial: an empty Email here says nothing about the stored address.
TEST_F(GenTest, SelectedColumnsLeaveOtherFieldsZero) {
  models::OvUser u;
  u.Email = "a@example.com";
  u.Name = "Alice";
  u.Sv = 5;
  u.Enabled = true;
  ASSERT_TRUE(q().OvUser.Create(u));
  const auto& o = q().OvUser;
  auto rows = o.Select({o.ID, o.Sv}).Where(o.Enabled.Is(true)).Find();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].ID, u.ID);
  EXPECT_EQ((*rows)[0].Sv, 5);
  EXPECT_EQ((*rows)[0].Email, "");
  std::vector<models::OvUser> scanned;
  ASSERT_TRUE(o.Select({o.Email}).Scan(scanned));
  ASSERT_EQ(scanned.size(), 1u);
  EXPECT_EQ(scanned[0].Email, "a@example.com");
}

TEST_F(GenTest, UnreadableJsonColumnFailsTheRead) {
  auto job = MustCreateJob("a");
  // Goes past the typed layer to store a number where the model expects a JSON object. The read
  // then fails as a whole instead of returning a job with an empty schedule.
  ASSERT_TRUE(store_.pool().Exec("UPDATE jobs SET schedule_json = 42"));
  log::CaptureLog logs;
  auto r = q().Job.Find();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("Failed to unmarshal JSONB value:42"));
  // Unlike a row that isn't found, a row that can't be read is logged.
  EXPECT_FALSE(logs.lines().empty());
}

// The message names what the column held, also for a text that is read
// in place rather than copied.
TEST_F(GenTest, UnreadableJsonTextNamesItsText) {
  MustCreateJob("a");
  // The first and last texts are valid JSON, but not objects, and are refused just like the broken
  // one in the middle. Each round overwrites the same row.
  for (const std::string text : {"[1,2]", "{\"open\":", "\"just text\""}) {
    ASSERT_TRUE(store_.pool().Exec("UPDATE jobs SET schedule_json = ?", {text}));
    log::CaptureLog logs;
    auto r = q().Job.Find();
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), "Failed to unmarshal JSONB value:" + text);
  }
}

// Each gives the same rows in the same order as Find, but passes them to a callback singly instead
// of building the list.
TEST_F(GenTest, EachHandsTheRowsFindReadsOneAtATime) {
  for (const char* name : {"c", "a", "b"}) MustCreateJob(name);
  const auto& j = q().Job;
  auto found = j.Order(j.Name.Asc()).Find();
  ASSERT_TRUE(found);
  std::vector<models::Job> each;
  ASSERT_TRUE(j.Order(j.Name.Asc()).Each([&](models::Job& row) -> Status {
    // The callback gets a mutable row and may move from it, since Each doesn't need the row again.
    each.push_back(std::move(row));
    return base::Ok();
  }));
  ASSERT_EQ(each.size(), 3u);
  for (std::size_t i = 0; i < each.size(); ++i) {
    EXPECT_EQ(each[i].ID, (*found)[i].ID);
    EXPECT_EQ(each[i].Name, (*found)[i].Name);
    EXPECT_EQ(each[i].ScheduleJSON, (*found)[i].ScheduleJSON);
    EXPECT_EQ(each[i].CreatedAt, (*found)[i].CreatedAt);
  }

  // A failure of the callback ends the read there and is what comes back.
  int calls = 0;
  // Fails on the second of three rows. The count staying at 2 shows that the third is never handed
  // over.
  auto stopped = j.Order(j.Name.Asc()).Each([&](models::Job&) -> Status {
    return ++calls == 2 ? base::Fail("enough") : base::Ok();
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "enough");
  EXPECT_EQ(calls, 2);

  // Inside a transaction it reads on the transaction's connection, so it
  // sees the transaction's own writes.
  ASSERT_TRUE(q().Transaction([&](Query& tx) -> Status {
    // Not committed yet when Each runs, so "d" can appear in the names only if the read uses the
    // transaction's own connection.
    auto d = NewJob("d");
    if (auto created = tx.Job.Create(d); !created) return base::Fail(created.error());
    std::vector<std::string> names;
    auto read = tx.Job.Order(tx.Job.Name.Asc()).Each([&](models::Job& row) -> Status {
      names.push_back(row.Name);
      return base::Ok();
    });
    EXPECT_TRUE(read);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d"}));
    return base::Ok();
  }));
}

// JSON columns keep their original text through a read and a Save unless the value was changed.
// Rewriting every column from its parsed form would alter data that the caller never touched.
TEST_F(GenTest, ReadModifySaveLeavesUntouchedJsonColumnsByteForByte) {
  // The spaces and the trailing zero of 1.10 would both be lost if this text were parsed and
  // written out again.
  const std::string expectation = R"({ "kind": "rowCount", "op": "eq", "expected": 1.10 })";
  // Holds an integer too large for 64 bits and a number beyond the range of a double, so a parsed
  // form can't carry these values exactly.
  const std::string capture = R"({"vars":[{"name":"n","limit":123456789012345678901234567890,"cap":1e400}]})";
  struct Case {
    const char* name;
    std::function<void(models::ActionStep&)> edit;
    bool expectation_changed;
  } cases[] = {
      {"another column", [](models::ActionStep& s) { s.Name = "renamed"; }, false},
      {"the expectation", [](models::ActionStep& s) { (*s.Expectation)["op"] = "gt"; }, true},
  };
  for (const auto& c : cases) {
    models::ActionStep step;
    step.ActionID = 1;
    step.Name = "s";
    step.SqlText = "SELECT 1";
    ASSERT_TRUE(q().ActionStep.Create(step));
    const std::string id = std::to_string(*step.ID);
    // Raw SQL puts the two texts in exactly as written; going through the model could normalize
    // them before the test begins.
    ASSERT_TRUE(store_.pool().Exec("UPDATE action_steps SET expectation = ?, output_capture = ? WHERE id = " + id,
                                   {expectation, capture}));

    auto read = q().ActionStep.Where(q().ActionStep.ID.Eq(*step.ID)).First();
    ASSERT_TRUE(read) << c.name << ": " << read.error().message();
    c.edit(*read);
    ASSERT_TRUE(q().ActionStep.Save(*read)) << c.name;

    // Neither edit touches this column, so it has to match in both cases, also when the JSON
    // column next to it was rewritten.
    EXPECT_EQ(Text("SELECT output_capture FROM action_steps WHERE id = " + id), capture) << c.name;
    // An edited value is written out afresh: keys in sorted order, no spaces, and 1.10 as 1.1. An
    // unedited one keeps its text.
    EXPECT_EQ(Text("SELECT expectation FROM action_steps WHERE id = " + id),
              c.expectation_changed ? R"({"expected":1.1,"kind":"rowCount","op":"gt"})" : expectation)
        << c.name;
  }
}

// As, Table and Where return new query objects. The fields of the copy carry the new table name,
// and the object that they were called on stays as it was, so it can be shared freely.
TEST_F(GenTest, QueryObjectCopiesLeaveTheOriginal) {
  const auto& j = q().Job;
  EXPECT_EQ(j.GetFieldByName("nope"), std::nullopt);
  ASSERT_TRUE(j.GetFieldByName("target_kind"));
  EXPECT_EQ(j.GetFieldByName("target_kind")->Sql(), R"("jobs"."target_kind")");
  EXPECT_EQ(j.fieldMap.size(), models::RowMeta<models::Job>::columns.size());

  auto aliased = j.As("j2");
  EXPECT_EQ(aliased.Name.Sql(), R"("j2"."name")");
  // The lookup map has to be rebuilt along with the named fields; otherwise a field found by name
  // would still refer to the old table.
  EXPECT_EQ(aliased.fieldMap.at("name").Sql(), R"("j2"."name")");
  EXPECT_EQ(j.Name.Sql(), R"("jobs"."name")");
  EXPECT_EQ(j.ALL.Sql(), R"("jobs".*)");
  auto other = j.Table("jobs_copy");
  EXPECT_EQ(other.table(), "jobs_copy");
  EXPECT_EQ(other.Name.Sql(), R"("jobs_copy"."name")");
  EXPECT_EQ(j.table(), "jobs");

  MustCreateJob("x");
  auto via_alias = aliased.Where(aliased.Name.Eq("x")).First();
  ASSERT_TRUE(via_alias) << via_alias.error().message();
  EXPECT_EQ(via_alias->Name, "x");
  // The alias has to work in updates and deletes too, not just in reads.
  EXPECT_EQ(*aliased.Where(aliased.Name.Eq("x")).Update(aliased.Notes, "n"), 1);
  EXPECT_EQ(*aliased.Where(aliased.Name.Eq("x")).Delete(), 1);

  // A chain never changes the value it starts from.
  auto filtered = j.Where(j.Name.Eq("none"));
  (void)filtered;
  MustCreateJob("y");
  // The job "x" was deleted through the alias, so only "y" is left. A filter leaking from the
  // discarded chain above would make this 0.
  EXPECT_EQ(*j.Count(), 1);
}

// A query set without a store answers with an error instead of crashing. SetDefault fills the
// global set and points the global shortcuts into it.
TEST(QuerySetTest, EmptyUntilSetDefault) {
  Query empty;
  EXPECT_FALSE(empty.ready());
  auto r = empty.Job.Find();
  EXPECT_FALSE(r);
  testing::ScratchStore store;
  // Holds only while nothing in the process has called SetDefault before, because the pointer is
  // global.
  EXPECT_EQ(UserActivity, nullptr);
  SetDefault(store.pool_ptr());
  ASSERT_NE(UserActivity, nullptr);
  EXPECT_EQ(UserActivity, &Q.UserActivity);
  EXPECT_TRUE(Q.ready());
  models::UserActivity a{.ID = {}, .UserID = 0, .CreatedAt = base::SystemClock().Now(), .Action = "Job finished",
                         .Details = {}, .IP = {}, .UserAgent = {}};
  ASSERT_TRUE(UserActivity->Create(a));  // user 0 (the system) has no user row
  EXPECT_EQ(*Q.UserActivity.Count(), 1);
  // Q outlives the local store, so it is emptied before that store goes away.
  Q = Query();
}

// ---- schema constraints ------------------------------------------------------------

struct ConstraintCase {
  // Also becomes the name of the generated test, so it has to be unique in the table and made of
  // letters, digits and underscores only.
  const char* what;
  // Gets the query set of an empty store and makes every write that the case needs, earlier rows
  // included.
  std::function<Status(Query&)> write;  // the last write decides
  bool stored;
};

// Takes the row by value, so the key that Create writes back stays in the copy. A case can thus
// put the same object twice, and the second attempt again goes in without a key.
template <typename Row>
Status Put(Do<Row> d, Row row) {
  auto r = d.Create(row);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// The name is derived from the driver, so two calls with the same driver give the same name. The
// case with a repeated connection name rests on that.
models::DbConnection DbConn(std::string driver) {
  models::DbConnection c;
  c.Name = "c-" + driver;
  c.Driver = std::move(driver);
  c.Dsn = "enc:x";
  c.AutoCheckEnabled = 0;
  c.AutoCheckIntervalSeconds = 3600;
  c.Enabled = true;
  return c;
}
models::Action Act(std::string type, std::string dialect) {
  models::Action a;
  a.Name = "a-" + type + "-" + dialect;
  a.ActionType = std::move(type);
  a.Dialect = std::move(dialect);
  return a;
}
// The default size lies within the accepted range, so cases about the mode fail or pass on the
// mode alone. Command and script are optional because the mode decides which of them may be set.
models::ShellActionStep Shell(std::int64_t order, std::string mode, std::optional<std::string> command,
                              std::optional<std::string> script, std::int64_t max_bytes = 65536) {
  models::ShellActionStep s;
  s.ActionID = 1;
  s.StepOrder = order;
  s.Name = "s";
  s.RunMode = std::move(mode);
  s.Command = std::move(command);
  s.ScriptText = std::move(script);
  s.ShellPath = "";
  s.OutputCaptureMaxBytes = max_bytes;
  s.OutputTruncation = "tail";
  return s;
}
models::WebtaskActionStep Web(std::int64_t action, std::int64_t order) {
  models::WebtaskActionStep w;
  w.ActionID = action;
  w.StepOrder = order;
  w.Name = "w";
  w.Method = "GET";
  w.URL = "/x";
  return w;
}
// Steps of this kind may share a position: the table below expects a second step with the same
// order to be stored, unlike for shell and webtask steps.
models::ActionStep Sql(std::int64_t order) {
  models::ActionStep s;
  s.ActionID = 1;
  s.StepOrder = order;
  s.Name = "q";
  s.SqlText = "SELECT 1";
  return s;
}
models::JobVariable Var(std::int64_t job, std::string name) {
  models::JobVariable v;
  v.JobID = job;
  v.Name = std::move(name);
  return v;
}
models::Agent AgentRow(std::string status) {
  models::Agent a;
  a.UUID = "u-" + status;
  a.Name = "n";
  a.Status = std::move(status);
  a.PublicKey = "k";
  return a;
}
// Leaving out the creation time lets a case start from a row whose created_at Create has to fill.
models::AgentRegistrationRequest Request(std::string status, bool with_created) {
  models::AgentRegistrationRequest r;
  r.RequestID = "r-" + status;
  r.UUID = "u";
  r.Name = "n";
  r.PublicKey = "k";
  r.Status = std::move(status);
  r.ExpiresAt = At(2025, 1, 1, 0, 5, 0);
  if (with_created) r.CreatedAt = At(2025, 1, 1, 0, 0, 0);
  return r;
}
// Serves both report models, which share these fields; the type has to be named in the call, since
// the argument doesn't determine it.
template <typename Report>
Report ReportRow(std::string status) {
  Report r;
  r.Summary = "s";
  r.Description = "d";
  r.UserID = 1;
  r.Status = std::move(status);
  return r;
}

class ConstraintTest : public ::testing::TestWithParam<ConstraintCase> {};

TEST_P(ConstraintTest, StoreAcceptsOrRefuses) {
  // A store per case keeps the unique keys apart, so the same names and positions can be used
  // across cases.
  testing::ScratchStore store;
  Status st = GetParam().write(store.q());
  EXPECT_EQ(static_cast<bool>(st), GetParam().stored) << (st ? "stored" : st.error().message());
}

// The first write has already run when this is called; the second is passed as a function so that
// it runs only after the first succeeded. Two plain statuses would both be evaluated, in an order
// that C++ doesn't fix.
Status Both(Status a, const std::function<Status()>& b) {
  if (!a) return a;
  return b();
}

// Most cases change one thing from a row that is otherwise accepted, so the result can be put down
// to that change. Limits are tested on both sides: capture sizes 1 and 1048576 are stored, 0 and
// 1048577 refused. Status and driver texts are matched exactly, so "Active" and "Open" are refused
// for their capital letter.
INSTANTIATE_TEST_SUITE_P(
    Schema, ConstraintTest,
    ::testing::Values(
        ConstraintCase{"driver_mssql", [](Query& q) { return Put(q.DbConnection, DbConn("mssql")); }, true},
        ConstraintCase{"driver_PostgreSQL", [](Query& q) { return Put(q.DbConnection, DbConn("PostgreSQL")); }, false},
        ConstraintCase{"driver_sqlserver", [](Query& q) { return Put(q.DbConnection, DbConn("sqlserver")); }, false},
        ConstraintCase{"driver_pgx", [](Query& q) { return Put(q.DbConnection, DbConn("pgx")); }, false},
        ConstraintCase{"driver_mariadb", [](Query& q) { return Put(q.DbConnection, DbConn("mariadb")); }, false},
        ConstraintCase{"dsn_absent",
                       [](Query& q) {
                         auto c = DbConn("mysql");
                         // Absent is not the same as empty: this sends NULL for a column that has
                         // to have a value.
                         c.Dsn.reset();
                         return Put(q.DbConnection, c);
                       },
                       false},
        ConstraintCase{"connection_name_twice",
                       [](Query& q) {
                         return Both(Put(q.DbConnection, DbConn("mysql")), [&] { return Put(q.DbConnection, DbConn("mysql")); });
                       },
                       false},
        ConstraintCase{"shell_action_empty_dialect", [](Query& q) { return Put(q.Action, Act("shell", "")); }, true},
        ConstraintCase{"database_action_sqlite", [](Query& q) { return Put(q.Action, Act("database", "sqlite")); }, true},
        ConstraintCase{"database_action_tsql", [](Query& q) { return Put(q.Action, Act("database", "tsql")); }, true},
        ConstraintCase{"database_action_oracle", [](Query& q) { return Put(q.Action, Act("database", "oracle")); },
                       false},
        ConstraintCase{"command_step_with_script",
                       [](Query& q) { return Put(q.ShellActionStep, Shell(0, "command", "ls", "echo")); }, false},
        ConstraintCase{"command_step", [](Query& q) { return Put(q.ShellActionStep, Shell(0, "command", "ls", {})); },
                       true},
        ConstraintCase{"script_step_without_script",
                       [](Query& q) { return Put(q.ShellActionStep, Shell(0, "script", "ls", {})); }, false},
        ConstraintCase{"capture_0",
                       [](Query& q) { return Put(q.ShellActionStep, Shell(0, "script", {}, "x", 0)); }, false},
        ConstraintCase{"capture_1",
                       [](Query& q) { return Put(q.ShellActionStep, Shell(0, "script", {}, "x", 1)); }, true},
        ConstraintCase{"capture_1048576",
                       [](Query& q) { return Put(q.ShellActionStep, Shell(0, "script", {}, "x", 1048576)); }, true},
        ConstraintCase{"capture_1048577",
                       [](Query& q) { return Put(q.ShellActionStep, Shell(0, "script", {}, "x", 1048577)); }, false},
        ConstraintCase{"shell_step_order_twice",
                       [](Query& q) {
                         // The two steps differ in mode but share action 1 and position 2, which
                         // is enough for the refusal.
                         return Both(Put(q.ShellActionStep, Shell(2, "script", {}, "x")),
                                     [&] { return Put(q.ShellActionStep, Shell(2, "command", "ls", {})); });
                       },
                       false},
        ConstraintCase{"webtask_step_order_twice",
                       [](Query& q) {
                         return Both(Put(q.WebtaskActionStep, Web(1, 1)), [&] { return Put(q.WebtaskActionStep, Web(1, 1)); });
                       },
                       false},
        ConstraintCase{"webtask_step_order_in_two_actions",
                       [](Query& q) {
                         // Position 1 is used twice, but in different actions; together with the
                         // case before it, this shows that the action is part of the unique key.
                         return Both(Put(q.WebtaskActionStep, Web(1, 1)), [&] { return Put(q.WebtaskActionStep, Web(2, 1)); });
                       },
                       true},
        ConstraintCase{"sql_step_order_twice",
                       [](Query& q) { return Both(Put(q.ActionStep, Sql(0)), [&] { return Put(q.ActionStep, Sql(0)); }); },
                       true},
        ConstraintCase{"variable_twice_in_job",
                       [](Query& q) {
                         return Both(Put(q.JobVariable, Var(1, "x")), [&] { return Put(q.JobVariable, Var(1, "x")); });
                       },
                       false},
        ConstraintCase{"variable_in_two_jobs",
                       [](Query& q) {
                         return Both(Put(q.JobVariable, Var(1, "x")), [&] { return Put(q.JobVariable, Var(2, "x")); });
                       },
                       true},
        ConstraintCase{"agent_unregistered", [](Query& q) { return Put(q.Agent, AgentRow("unregistered")); }, true},
        ConstraintCase{"agent_disabled", [](Query& q) { return Put(q.Agent, AgentRow("disabled")); }, true},
        ConstraintCase{"agent_Active", [](Query& q) { return Put(q.Agent, AgentRow("Active")); }, false},
        ConstraintCase{"request_consumed",
                       [](Query& q) { return Put(q.AgentRegistrationRequest, Request("consumed", true)); }, true},
        // Create fills an unset created_at, so the NOT NULL shows when a
        // writer clears it.
        ConstraintCase{"request_pending_without_created_at",
                       [](Query& q) {
                         return Both(Put(q.AgentRegistrationRequest, Request("pending", false)), [&]() -> Status {
                           // Has no condition and so applies to the whole table, which holds just
                           // the row inserted before it.
                           auto r = q.AgentRegistrationRequest.UpdateSimple(
                               {q.AgentRegistrationRequest.CreatedAt.Null()});
                           if (!r) return base::Fail(r.error());
                           return base::Ok();
                         });
                       },
                       false},
        ConstraintCase{"bug_in_progress",
                       [](Query& q) { return Put(q.BugReport, ReportRow<models::BugReport>("in-progress")); }, true},
        ConstraintCase{"bug_pending",
                       [](Query& q) { return Put(q.BugReport, ReportRow<models::BugReport>("pending")); }, false},
        ConstraintCase{"feature_closed",
                       [](Query& q) { return Put(q.FeatureRequest, ReportRow<models::FeatureRequest>("closed")); },
                       true},
        ConstraintCase{"feature_Open",
                       [](Query& q) { return Put(q.FeatureRequest, ReportRow<models::FeatureRequest>("Open")); },
                       false},
        ConstraintCase{"webhook_without_enabled",
                       [](Query& q) {
                         // Enabled is left unset and Create doesn't supply a value for it, so the
                         // insert is refused.
                         models::Webhook w;
                         w.Name = "w";
                         w.URL = "https://example.com";
                         w.Events = "job";
                         return Put(q.Webhook, w);
                       },
                       false},
        ConstraintCase{"activity_of_user_0",
                       [](Query& q) {
                         // UserID isn't set, which leaves the activity with user 0. It is stored
                         // although no such user exists.
                         models::UserActivity a;
                         a.Action = "Agent connected";
                         return Put(q.UserActivity, a);
                       },
                       true},
        ConstraintCase{"run_uid_twice",
                       [](Query& q) {
                         models::JobRun r;
                         r.RunUID = "abcd-efgh";
                         r.JobID = 1;
                         r.QueuedAt = At(2025, 1, 1, 0, 0, 0);
                         r.Status = "cancelled";
                         // The second copy goes in without a key as well, so it is the repeated
                         // RunUID that gets it refused.
                         return Both(Put(q.JobRun, r), [&] { return Put(q.JobRun, r); });
                       },
                       false},
        ConstraintCase{"second_shell_output_of_a_step",
                       [](Query& q) {
                         models::JobRunShellIo io;
                         io.StepID = 9;
                         return Both(Put(q.JobRunShellIo, io), [&] { return Put(q.JobRunShellIo, io); });
                       },
                       false}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace orvalis::db
