#include "internal/db/failing_vfs.h"

#include <sqlite3.h>

#include <atomic>
#include <mutex>

#include "internal/db/vfs_forward.h"

namespace orvalis::db::testing {

namespace {

using db::ForwardedMethods;

std::atomic<int> fail_code{0};
std::atomic<long> refused_writes{0};
sqlite3_vfs* real_vfs = nullptr;
sqlite3_vfs failing_vfs;

// Our file: the method table first, the real file's bytes right after.
struct File {
  sqlite3_file base;
  bool watched;
};
sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<File*>(f) + 1); }
const sqlite3_io_methods* M(sqlite3_file* f) { return Real(f)->pMethods; }

int Close(sqlite3_file* f) { return M(f)->xClose(Real(f)); }
int Read(sqlite3_file* f, void* p, int n, sqlite3_int64 off) { return M(f)->xRead(Real(f), p, n, off); }
int Write(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
  if (int code = fail_code.load(); code != 0 && reinterpret_cast<File*>(f)->watched) {
    refused_writes.fetch_add(1);
    return code;
  }
  return M(f)->xWrite(Real(f), p, n, off);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) { return M(f)->xTruncate(Real(f), size); }
int Sync(sqlite3_file* f, int flags) { return M(f)->xSync(Real(f), flags); }
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return M(f)->xFileSize(Real(f), size); }
int FileControl(sqlite3_file* f, int op, void* arg) { return M(f)->xFileControl(Real(f), op, arg); }
int Fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) { return M(f)->xFetch(Real(f), off, n, out); }

using Passed = ForwardedMethods<Real>;
const sqlite3_io_methods kMethods = Passed::Table({Close, Read, Write, Truncate, Sync, FileSize, FileControl, Fetch});

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* file = reinterpret_cast<File*>(f);
  file->base.pMethods = nullptr;
  int rc = real_vfs->xOpen(real_vfs, name, Real(f), flags, out_flags);
  if (Real(f)->pMethods == nullptr) return rc;
  file->watched = (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) != 0;
  file->base.pMethods = &kMethods;
  return rc;
}

}  // namespace

FailingWrites::FailingWrites() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    real_vfs = sqlite3_vfs_find(nullptr);
    failing_vfs = *real_vfs;
    failing_vfs.iVersion = real_vfs->iVersion;
    failing_vfs.szOsFile = static_cast<int>(sizeof(File)) + real_vfs->szOsFile;
    failing_vfs.zName = "orvalis-failing-writes";
    failing_vfs.xOpen = Open;
    sqlite3_vfs_register(&failing_vfs, 1);
  });
  refused_writes = 0;
}

FailingWrites::~FailingWrites() { Pass(); }

void FailingWrites::Fail(int code) { fail_code = code; }
void FailingWrites::Pass() { fail_code = 0; }
long FailingWrites::refused() const { return refused_writes.load(); }

}  // namespace orvalis::db::testing
