/*
 * Pairs what is changed on a pooled connection with its undoing: Begin turns query_only on and
 * opens the transaction, and the destructor ends the transaction before lifting query_only and
 * giving up the lease.
 */
#include "internal/db/read_snapshot.h"

namespace orvalis::db {

base::Result<ReadSnapshot> ReadSnapshot::Begin(Pool& pool) {
  auto lease = pool.Acquire();
  if (!lease) return base::Fail(lease.error());
  // A write here would bypass the store's writer.
  if (auto ro = (*lease)->Exec("PRAGMA query_only=ON"); !ro) return base::Fail(ro.error());
  // When BEGIN fails no snapshot exists, so no destructor would lift query_only later.
  if (auto begun = (*lease)->Control("BEGIN"); !begun) {
    (void)(*lease)->Exec("PRAGMA query_only=OFF");
    return base::Fail(begun.error());
  }
  return ReadSnapshot(std::move(*lease));
}

base::Result<ReadSnapshot> ReadSnapshot::Begin(const Query& q) {
  if (!q.handle().pool()) return base::Fail("store is not open");
  return Begin(*q.handle().pool());
}

ReadSnapshot::~ReadSnapshot() {
  Conn* c = lease_.operator->();
  if (c == nullptr) return;  // moved from
  if (c->InTransaction()) (void)c->Control("COMMIT");
  (void)c->Exec("PRAGMA query_only=OFF");
}

}  // namespace orvalis::db
