#pragma once
// Reads that must agree with each other: one pooled connection inside one
// read transaction, so an answer made of several reads (a run with its
// steps and events, a page with its total) comes from one state of the
// store even while the writer commits beside it. The state is fixed by the
// first read. Only reads: the connection refuses writes while it is held.

#include "internal/base/error.h"
#include "internal/db/gen.h"
#include "internal/db/sqlite.h"

namespace orvalis::db {

class ReadSnapshot {
 public:
  static base::Result<ReadSnapshot> Begin(Pool& pool);
  // On the pool of `q`'s store.
  static base::Result<ReadSnapshot> Begin(const Query& q);
  ReadSnapshot(ReadSnapshot&&) = default;
  ~ReadSnapshot();

  Conn& conn() { return *lease_; }
  // `q` with every read on this snapshot.
  Query Reads(const Query& q) { return q.clone(Handle(&*lease_, q.handle().pool(), q.handle().clock_ptr())); }

 private:
  explicit ReadSnapshot(Pool::Lease lease) : lease_(std::move(lease)) {}
  Pool::Lease lease_;
};

}  // namespace orvalis::db
