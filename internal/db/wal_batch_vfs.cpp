#include "internal/db/wal_batch_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "internal/db/vfs_forward.h"

namespace orvalis::db {

namespace {

// The log's layout: a 32-byte header, then frames of a 24-byte header
// and one page; bytes 4-7 of a frame header hold the database size in
// pages after the commit for a commit frame, zero for every other frame.
constexpr sqlite3_int64 kWalHeaderBytes = 32;
constexpr int kFrameHeaderBytes = 24;
// A large transaction writes its frames in pieces of this size, each in
// writes of at most kMaxWriteBytes (SQLite's own file layer takes no more
// than 128 KiB in one write).
constexpr std::size_t kMaxPendingBytes = 1 << 20;
constexpr std::size_t kMaxWriteBytes = 64 << 10;

struct Layer {
  sqlite3_vfs vfs;  // first: SQLite hands us this pointer
  sqlite3_vfs* real;
  std::string name;
};

// Writes not yet handed to the file: bytes from `start` on.
struct Pending {
  // After a frame header: the page that completes the frame.
  enum PageDue { kNone, kPage, kCommitPage };
  std::string bytes;
  sqlite3_int64 start = 0;
  PageDue page_due = kNone;
};

// Our file object for a log: the method table, the pending writes, then
// the real file's bytes.
struct File {
  sqlite3_file base;
  Pending* pending;
};
constexpr std::size_t kHead = (sizeof(File) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                              alignof(std::max_align_t);

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kHead); }
const sqlite3_io_methods* M(sqlite3_file* f) { return Real(f)->pMethods; }
Pending& P(sqlite3_file* f) { return *reinterpret_cast<File*>(f)->pending; }

std::uint32_t BigEndian32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

int Flush(sqlite3_file* f) {
  Pending& w = P(f);
  w.page_due = Pending::kNone;
  if (w.bytes.empty()) return SQLITE_OK;
  int rc = SQLITE_OK;
  for (std::size_t done = 0; rc == SQLITE_OK && done < w.bytes.size(); done += kMaxWriteBytes) {
    std::size_t n = std::min(kMaxWriteBytes, w.bytes.size() - done);
    rc = M(f)->xWrite(Real(f), w.bytes.data() + done, static_cast<int>(n),
                      w.start + static_cast<sqlite3_int64>(done));
  }
  // What did not reach the file is dropped: the failed write fails the
  // commit, and a retried transaction writes its frames again.
  w.bytes.clear();
  return rc;
}

int Close(sqlite3_file* f) {
  int flushed = Flush(f);
  int rc = M(f)->xClose(Real(f));
  delete reinterpret_cast<File*>(f)->pending;
  reinterpret_cast<File*>(f)->pending = nullptr;
  return rc != SQLITE_OK ? rc : flushed;
}

// SQLite writes a frame as its header (exactly 24 bytes), then its page
// right behind it. Only that pattern is held back: any other write goes
// to the file at once, after what is held.
int Write(sqlite3_file* f, const void* data, int n, sqlite3_int64 off) {
  Pending& w = P(f);
  const auto* bytes = static_cast<const unsigned char*>(data);
  bool contiguous = off == w.start + static_cast<sqlite3_int64>(w.bytes.size());
  bool frame_header = n == kFrameHeaderBytes && off >= kWalHeaderBytes;
  bool frame_page = !frame_header && w.page_due != Pending::kNone && contiguous;
  if (!w.bytes.empty() && !(contiguous && (frame_header ? w.page_due == Pending::kNone : frame_page))) {
    if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  }
  if (!frame_header && !frame_page) return M(f)->xWrite(Real(f), data, n, off);
  if (w.bytes.empty()) w.start = off;
  try {
    w.bytes.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    if (int rc = Flush(f); rc != SQLITE_OK) return rc;
    return M(f)->xWrite(Real(f), data, n, off);
  }
  if (frame_header) {
    w.page_due = BigEndian32(bytes + 4) != 0 ? Pending::kCommitPage : Pending::kPage;
    return SQLITE_OK;
  }
  // The commit frame is complete: SQLite publishes it next.
  bool commit = w.page_due == Pending::kCommitPage;
  w.page_due = Pending::kNone;
  if (commit || w.bytes.size() >= kMaxPendingBytes) return Flush(f);
  return SQLITE_OK;
}

int Read(sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return M(f)->xRead(Real(f), p, n, off);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return M(f)->xTruncate(Real(f), size);
}
int Sync(sqlite3_file* f, int flags) {
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return M(f)->xSync(Real(f), flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return M(f)->xFileSize(Real(f), size);
}
int FileControl(sqlite3_file* f, int op, void* arg) {
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return M(f)->xFileControl(Real(f), op, arg);
}
int Fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return M(f)->xFetch(Real(f), off, n, out);
}
// The log has no shared index and is never mapped: the rest only passes on.
using Passed = ForwardedMethods<Real>;
const sqlite3_io_methods kMethods = Passed::Table({Close, Read, Write, Truncate, Sync, FileSize, FileControl, Fetch});

// Our table at the real file's version: SQLite calls no method beyond it.
const sqlite3_io_methods* MethodsFor(int version) {
  static const sqlite3_io_methods v1 = [] {
    auto m = kMethods;
    m.iVersion = 1;
    return m;
  }();
  static const sqlite3_io_methods v2 = [] {
    auto m = kMethods;
    m.iVersion = 2;
    return m;
  }();
  return version >= 3 ? &kMethods : version == 2 ? &v2 : &v1;
}

int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  sqlite3_vfs* real = reinterpret_cast<Layer*>(vfs)->real;
  // Every file but the log is the real layer's own object, in our place.
  if ((flags & SQLITE_OPEN_WAL) == 0) return real->xOpen(real, name, f, flags, out_flags);
  auto* file = reinterpret_cast<File*>(f);
  file->base.pMethods = nullptr;
  file->pending = nullptr;
  auto* pending = new (std::nothrow) Pending;
  if (pending == nullptr) return SQLITE_NOMEM;
  int rc = real->xOpen(real, name, Real(f), flags, out_flags);
  const sqlite3_io_methods* methods = Real(f)->pMethods;
  if (methods == nullptr) {
    delete pending;
    return rc;
  }
  file->pending = pending;
  file->base.pMethods = MethodsFor(methods->iVersion);
  return rc;
}

}  // namespace

const char* WalBatchingVfs() {
  static std::mutex layers_lock;
  static std::map<sqlite3_vfs*, std::unique_ptr<Layer>> layers;
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  std::lock_guard lock(layers_lock);
  auto& layer = layers[real];
  if (!layer) {
    layer = std::make_unique<Layer>();
    layer->real = real;
    layer->name = std::string("orvalis-wal-batch-") + real->zName;
    layer->vfs = *real;
    layer->vfs.pNext = nullptr;
    layer->vfs.szOsFile = static_cast<int>(kHead) + real->szOsFile;
    layer->vfs.zName = layer->name.c_str();
    layer->vfs.xOpen = Open;
    sqlite3_vfs_register(&layer->vfs, 0);
  }
  return layer->name.c_str();
}

}  // namespace orvalis::db
