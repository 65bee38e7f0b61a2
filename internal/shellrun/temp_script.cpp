#include "internal/shellrun/temp_script.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

namespace orvalis::shellrun {

namespace {

std::string TempFolder() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : dir.string();
}

// Hands the file to `user` (see the header); an unknown user leaves it
// private, and sudo then reports the user.
base::Status ShareWith(int fd, const std::string& path, const std::string& user) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return base::Ok();
  if (found->pw_uid == geteuid()) return base::Ok();
  if (geteuid() == 0) {
    if (fchown(fd, found->pw_uid, found->pw_gid) != 0) return base::Fail(base::SysError("chown", path, errno));
    return base::Ok();
  }
  if (fchmod(fd, 0644) != 0) return base::Fail(base::SysError("chmod", path, errno));
  return base::Ok();
}

}  // namespace

base::Result<TempScript> TempScript::Create(std::string_view text, const std::optional<std::string>& reader,
                                           std::string_view name_pattern) {
  const std::size_t star = name_pattern.find('*');
  const std::size_t suffix = star == std::string_view::npos ? 0 : name_pattern.size() - star - 1;
  std::string pattern = TempFolder() + "/" + std::string(name_pattern.substr(0, star)) + "XXXXXX" +
                        std::string(name_pattern.substr(name_pattern.size() - suffix));
  int fd = mkstemps(pattern.data(), static_cast<int>(suffix));
  if (fd < 0) return base::Fail(base::SysError("create temp script", pattern, errno));
  TempScript script;
  script.path_ = pattern;
  auto fail = [fd](base::Error e) {
    close(fd);
    return base::Fail(std::move(e));
  };
  if (reader) {
    if (auto st = ShareWith(fd, script.path_, *reader); !st) return fail(st.error());
  }
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(base::SysError("write temp script", script.path_, errno));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (close(fd) != 0) return base::Fail(base::SysError("write temp script", script.path_, errno));
  return script;
}

TempScript::TempScript(TempScript&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempScript::~TempScript() {
  if (!path_.empty()) unlink(path_.c_str());
}

}  // namespace orvalis::shellrun
