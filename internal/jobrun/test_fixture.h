#pragma once
// Test fixtures of the job runner: a scratch store with jobs in it, test
// doubles of the executor's step reports, the activity log and the
// notifications, and a gate that holds executions.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/db/db_testing.h"
#include "internal/jobrun/hooks.h"
#include "internal/progress/progress.h"

namespace orvalis::jobrun::testing {

// A database job named `name`; `edit` changes the row before it is stored.
inline std::int64_t AddJob(db::Query& q, const std::string& name = "nightly",
                           const std::function<void(db::models::Job&)>& edit = {}) {
  db::models::Job job;
  job.Name = name;
  job.ActionID = 11;
  job.TargetKind = "database";
  job.ConnectionID = 3;
  job.Enabled = true;
  if (edit) edit(job);
  auto created = q.Job.Create(job);
  EXPECT_TRUE(created) << created.error().message();
  return job.ID.value_or(0);
}

inline db::models::JobRun RunRow(db::Query& q, const std::string& runUID) {
  auto row = q.JobRun.Where(q.JobRun.RunUID.Eq(runUID)).First();
  EXPECT_TRUE(row) << runUID << ": " << row.error().message();
  return row ? *row : db::models::JobRun{};
}

inline std::vector<db::models::JobRunStep> StepRows(db::Query& q, std::int64_t runID) {
  auto rows = q.JobRunStep.Where(q.JobRunStep.RunID.Eq(runID)).Order(q.JobRunStep.StepOrder.Asc()).Find();
  EXPECT_TRUE(rows);
  return rows ? *rows : std::vector<db::models::JobRunStep>{};
}

// Holds executions until opened (or until their run context ends).
class Gate {
 public:
  // True when opened, false when the context ended first.
  bool Wait(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    bool opened = cv_.wait(lock, ctx.Token(), [&] { return open_; });
    --waiting_;
    return opened;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void AwaitWaiting(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= n; })) << waiting_ << " of " << n << " waiting";
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// Records what the runner hands to its neighbours.
class Neighbours {
 public:
  NotifyFunc Notifier() {
    return [this](const Notification& n) {
      std::lock_guard lock(mu_);
      notifications_.push_back(n);
    };
  }
  ActivityFunc Activity() {
    return [this](std::int64_t user, const std::string& action, const std::string& details) {
      std::lock_guard lock(mu_);
      activity_.push_back(std::to_string(user) + " " + action + " | " + details);
    };
  }
  std::vector<Notification> notifications() const {
    std::lock_guard lock(mu_);
    return notifications_;
  }
  std::vector<std::string> activity() const {
    std::lock_guard lock(mu_);
    return activity_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Notification> notifications_;
  std::vector<std::string> activity_;
};

}  // namespace orvalis::jobrun::testing
