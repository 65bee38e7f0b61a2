#pragma once
// For tests only: a scratch store made from the reference database in a
// temporary directory, with a query set on it. Link orvalis_db and
// orvalis_testutil. One ScratchStore per test; not shared between threads
// while being constructed or reopened.

#include <memory>
#include <stdexcept>
#include <string>

#include "internal/base/clock.h"
#include "internal/db/auto_create.h"
#include "internal/db/db_sqlite.h"
#include "internal/db/gen.h"
#include "internal/db/sqlite.h"
#include "internal/testutil/testutil.h"

namespace orvalis::db::testing {

class ScratchStore {
 public:
  // `clock` (optional) fills created_at / updated_at; it must outlive the store.
  explicit ScratchStore(const base::Clock* clock = nullptr) : clock_(clock), path_(dir_.Join("orvalis.db")) {
    auto created = EnsureSQLiteFile(path_);
    if (!created || !*created) throw std::runtime_error("scratch store: cannot create " + path_);
    Reopen();
  }

  // Opens a fresh pool (and query set) on the same file, as a restart
  // would, and starts its writer as the server does.
  void Reopen() {
    auto pool = OpenStore(path_);
    if (!pool) throw std::runtime_error("scratch store: " + pool.error().message());
    if (auto started = (*pool)->StartWriter(); !started) {
      throw std::runtime_error("scratch store: " + started.error().message());
    }
    pool_ = std::move(*pool);
    q_ = Use(pool_, Options{clock_});
  }

  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_.path(); }
  Pool& pool() { return *pool_; }
  const std::shared_ptr<Pool>& pool_ptr() const { return pool_; }
  // The query set on this store (use instead of Q in tests).
  Query& q() { return q_; }
  // One raw statement through the store's writer: rows in forms the query
  // set never writes (older time texts), or a table taken away.
  base::Status Exec(const std::string& sql, const Args& args = {}) {
    return pool_->Write([&](Conn& conn) -> base::Status {
      auto done = conn.Exec(sql, args);
      if (!done) return base::Fail(done.error());
      return base::Ok();
    });
  }

 private:
  testutil::TempDir dir_;
  const base::Clock* clock_;
  std::string path_;
  std::shared_ptr<Pool> pool_;
  Query q_;
};

}  // namespace orvalis::db::testing
