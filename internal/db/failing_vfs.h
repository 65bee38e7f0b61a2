#pragma once
// For tests only: a file layer under SQLite that makes every write to a
// store file fail with a chosen result code (SQLITE_FULL for a full disk,
// SQLITE_READONLY, ...) until told to let writes through again. Install it
// before opening the store: it becomes the default for connections opened
// afterwards and stays so for the rest of the process (it passes everything
// through while no failure is asked for). Fail and Pass may be called from
// any thread.

namespace orvalis::db::testing {

class FailingWrites {
 public:
  // Installs the layer (once per process).
  FailingWrites();
  // Lets writes through again.
  ~FailingWrites();

  // Every write to a database, journal or WAL file answers `code` from now on.
  void Fail(int code);
  void Pass();
  // Writes refused since construction.
  long refused() const;
};

}  // namespace orvalis::db::testing
