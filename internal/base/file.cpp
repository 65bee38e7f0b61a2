/*
 * Replaces a file in one step: a uniquely named sibling is created, given its mode, filled, synced
 * and closed before the rename. A failure on the way returns an Error naming the operation and
 * leaves the target as it was. The directory sync after the rename is best effort: its outcome
 * does not change the result.
 */
#include "internal/base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orvalis::base {

Status WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode) {
  std::string tmp = path + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(SysError("create", tmp, errno));
  auto fail = [&](std::string_view op) {
    // Save errno first: close and unlink may overwrite it before the message is built.
    int err = errno;
    close(fd);
    unlink(tmp.c_str());
    return Fail(SysError(op, tmp, err));
  };
  if (fchmod(fd, mode) != 0) return fail("chmod");
  for (std::size_t done = 0; done < content.size();) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    // write may take only part of the bytes, so the next round resumes at the first unwritten one.
    done += static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0) return fail("sync");
  close(fd);
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return Fail(SysError("rename " + tmp, path, err));
  }
  // The rename itself must survive a crash too.
  auto slash = path.find_last_of('/');
  // "a/b" gives "a", "/b" gives "/", and a bare name gives the current directory.
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return Ok();
}

}  // namespace orvalis::base
