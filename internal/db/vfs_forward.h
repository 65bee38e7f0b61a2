#pragma once
// For file layers under SQLite (the store writer's log batching, the tests'
// failing writes): the io methods a layer passes on to the real file
// unchanged. `Real` answers the real file inside the layer's file object.

#include <sqlite3.h>

namespace orvalis::db {

template <sqlite3_file* (*Real)(sqlite3_file*)>
struct ForwardedMethods {
  static const sqlite3_io_methods* M(sqlite3_file* f) { return Real(f)->pMethods; }
  static int Lock(sqlite3_file* f, int level) { return M(f)->xLock(Real(f), level); }
  static int Unlock(sqlite3_file* f, int level) { return M(f)->xUnlock(Real(f), level); }
  static int CheckReservedLock(sqlite3_file* f, int* out) { return M(f)->xCheckReservedLock(Real(f), out); }
  static int SectorSize(sqlite3_file* f) { return M(f)->xSectorSize(Real(f)); }
  static int DeviceCharacteristics(sqlite3_file* f) { return M(f)->xDeviceCharacteristics(Real(f)); }
  static int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return M(f)->xShmMap(Real(f), region, size, extend, out);
  }
  static int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return M(f)->xShmLock(Real(f), offset, n, flags);
  }
  static void ShmBarrier(sqlite3_file* f) { M(f)->xShmBarrier(Real(f)); }
  static int ShmUnmap(sqlite3_file* f, int remove) { return M(f)->xShmUnmap(Real(f), remove); }
  static int Unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return M(f)->xUnfetch(Real(f), off, p); }

  // The methods a layer writes itself.
  struct Own {
    decltype(sqlite3_io_methods::xClose) close;
    decltype(sqlite3_io_methods::xRead) read;
    decltype(sqlite3_io_methods::xWrite) write;
    decltype(sqlite3_io_methods::xTruncate) truncate;
    decltype(sqlite3_io_methods::xSync) sync;
    decltype(sqlite3_io_methods::xFileSize) file_size;
    decltype(sqlite3_io_methods::xFileControl) file_control;
    decltype(sqlite3_io_methods::xFetch) fetch;
  };
  // A version-3 method table: the layer's own methods, the rest passed on.
  static sqlite3_io_methods Table(const Own& own) {
    return {3,
            own.close,
            own.read,
            own.write,
            own.truncate,
            own.sync,
            own.file_size,
            Lock,
            Unlock,
            CheckReservedLock,
            own.file_control,
            SectorSize,
            DeviceCharacteristics,
            ShmMap,
            ShmLock,
            ShmBarrier,
            ShmUnmap,
            own.fetch,
            Unfetch};
  }
};

}  // namespace orvalis::db
