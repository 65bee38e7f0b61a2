#include "internal/db/auto_create.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/db/embedded_schema.h"
#include "internal/log/log.h"

namespace orvalis::db {

namespace {

// Like `mkdir -p` with `mode` for every directory it creates.
base::Status MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return base::Ok();
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(base::SysError("mkdir", dir, ENOTDIR));
  }
  auto parent = std::filesystem::path(dir).parent_path().string();
  if (parent != dir) {
    if (auto made = MakeDirs(parent, mode); !made) return made;
  }
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return base::Fail(base::SysError("mkdir", dir, errno));
  return base::Ok();
}

base::Status WriteAll(int fd, const std::string& path, std::span<const unsigned char> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::SysError("write", path, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return base::Ok();
}

void SyncDirectory(const std::string& dir) {
  int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

}  // namespace

base::Result<bool> EnsureSQLiteFile(const std::string& dbPath) {
  if (dbPath.empty()) return base::Fail("dbPath is empty");
  struct stat st {};
  if (lstat(dbPath.c_str(), &st) == 0) return false;
  if (errno != ENOENT) return base::Fail(base::SysError("stat", dbPath, errno));

  std::string dir = std::filesystem::path(dbPath).parent_path().string();
  if (auto made = MakeDirs(dir, 0770); !made) return base::Fail(made.error());

  std::string tmp = dbPath + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (fd < 0) return base::Fail(base::SysError("open", tmp, errno));
  auto written = WriteAll(fd, tmp, EmbeddedSchemaDB());
  // Flushed before the rename so a crash cannot leave a short store behind
  // the final name.
  if (written && fsync(fd) != 0) written = base::Fail(base::SysError("sync", tmp, errno));
  close(fd);
  if (!written) return base::Fail(written.error());

  if (rename(tmp.c_str(), dbPath.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return base::Fail(base::SysError("rename " + tmp, dbPath, err));
  }
  SyncDirectory(dir);
  log::Info("Created SQLite database from embedded schema", {{"path", dbPath}});
  return true;
}

}  // namespace orvalis::db
