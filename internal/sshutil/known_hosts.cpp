#include "internal/sshutil/known_hosts.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "internal/base/text.h"
#include "internal/log/log.h"
#include "internal/sshutil/wire.h"

namespace orvalis::sshutil {

namespace {

// One lock for every check in the process: checks are rare (one per SSH
// dial) and a first contact must read and append as one step.
std::mutex& CheckLock() {
  static std::mutex lock;
  return lock;
}

std::mutex file_lock;
std::string file_path;  // guarded by file_lock

// OpenSSH's host patterns: '*' and '?' only ('[' is literal, as in
// "[host]:port").
bool GlobMatch(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// "|1|base64(salt)|base64(HMAC-SHA1(salt, name))"
bool HashedMatch(std::string_view entry, std::string_view name) {
  entry.remove_prefix(3);
  auto bar = entry.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = Base64Decode(entry.substr(0, bar));
  auto want = Base64Decode(entry.substr(bar + 1));
  if (!salt || !want) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
           reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac, &mac_len) == nullptr) {
    return false;
  }
  return std::string_view(reinterpret_cast<const char*>(mac), mac_len) == *want;
}

bool HostsMatch(std::string_view hosts, std::string_view name) {
  if (hosts.starts_with("|1|")) return HashedMatch(hosts, name);
  bool matched = false;
  while (!hosts.empty()) {
    auto comma = hosts.find(',');
    std::string pattern = base::ToLower(hosts.substr(0, comma));
    hosts = comma == std::string_view::npos ? std::string_view() : hosts.substr(comma + 1);
    bool negated = pattern.starts_with('!');
    if (negated) pattern.erase(0, 1);
    if (!GlobMatch(pattern, name)) continue;
    if (negated) return false;
    matched = true;
  }
  return matched;
}

struct Entry {
  std::string marker;  // "", "@revoked" or "@cert-authority"
  std::string type;
  std::string blob;
};

std::string_view NextField(std::string_view& line) {
  std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  std::size_t end = line.find_first_of(" \t");
  std::string_view field = line.substr(0, end);
  line = end == std::string_view::npos ? std::string_view() : line.substr(end);
  return field;
}

// The entries of `text` whose host patterns match `name`; malformed lines
// are skipped, as ssh does.
std::vector<Entry> EntriesFor(std::string_view text, std::string_view name) {
  std::vector<Entry> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    Entry e;
    std::string_view first = NextField(line);
    if (first.empty() || first.starts_with('#')) continue;
    if (first.starts_with('@')) {
      e.marker = std::string(first);
      first = NextField(line);
    }
    std::string_view type = NextField(line);
    std::string_view key = NextField(line);
    if (key.ends_with('\r')) key.remove_suffix(1);
    auto blob = Base64Decode(key);
    if (type.empty() || !blob || !HostsMatch(first, name)) continue;
    e.type = std::string(type);
    e.blob = std::move(*blob);
    out.push_back(std::move(e));
  }
  return out;
}

base::Result<std::string> ReadAll(int fd, const std::string& path) {
  std::string text;
  char buf[8192];
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::SysError("read", path, errno));
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

base::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::SysError("write", path, errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (fsync(fd) != 0) return base::Fail(base::SysError("fsync", path, errno));
  return base::Ok();
}

class LockedFile {
 public:
  ~LockedFile() {
    if (fd_ >= 0) close(fd_);  // also drops the flock
  }
  static base::Result<LockedFile> Open(const std::string& path, bool create) {
    LockedFile f;
    f.fd_ = open(path.c_str(), (create ? O_RDWR | O_CREAT | O_APPEND : O_RDONLY) | O_CLOEXEC, 0600);
    if (f.fd_ < 0) return base::Fail(base::SysError("open", path, errno));
    while (flock(f.fd_, create ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) return base::Fail(base::SysError("lock", path, errno));
    }
    return f;
  }
  LockedFile(LockedFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  int fd() const { return fd_; }

 private:
  LockedFile() = default;
  int fd_ = -1;
};

base::Error Refused(std::string_view why) {
  return base::Error("host key verification failed: " + std::string(why));
}

}  // namespace

std::string Fingerprint(const HostKey& key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.blob.data()), key.blob.size(), digest);
  std::string b64 = Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  while (b64.ends_with('=')) b64.pop_back();
  return "SHA256:" + b64;
}

std::string KnownHostsName(std::string_view host, int port) {
  std::string h = base::ToLower(host);
  if (port == 22) return h;
  return "[" + h + "]:" + std::to_string(port);
}

base::Status KnownHosts::Verify(std::string_view host, int port, const HostKey& key) const {
  if (path_.empty()) return base::Fail(Refused("no known_hosts file is configured"));
  if (key.type.empty() || key.blob.empty()) return base::Fail(Refused("the server offered no host key"));
  std::string name = KnownHostsName(host, port);
  std::string described = key.type + " " + Fingerprint(key);

  std::lock_guard guard(CheckLock());
  auto file = LockedFile::Open(path_, true);
  if (!file) return base::Fail(base::Wrap(file.error(), "host key verification failed"));
  auto text = ReadAll(file->fd(), path_);
  if (!text) return base::Fail(base::Wrap(text.error(), "host key verification failed"));

  bool known_host = false;
  for (const Entry& e : EntriesFor(*text, name)) {
    if (e.marker == "@revoked" && e.blob == key.blob) {
      return base::Fail(Refused(fmt::format("the host key of {} ({}) is marked revoked in {}", name, described, path_)));
    }
  }
  for (const Entry& e : EntriesFor(*text, name)) {
    if (!e.marker.empty()) continue;
    if (e.blob == key.blob) return base::Ok();
    known_host = true;
  }
  if (known_host) {
    return base::Fail(Refused(fmt::format(
        "the host key of {} has changed (the server offered {}, which {} does not hold for it); "
        "if the change is expected, remove the host's lines from that file",
        name, described, path_)));
  }

  std::string line;
  if (!text->empty() && !text->ends_with('\n')) line += '\n';
  line += name + " " + key.type + " " + Base64Encode(key.blob) + "\n";
  if (auto st = WriteAll(file->fd(), line, path_); !st) {
    return base::Fail(base::Wrap(st.error(), "host key verification failed: record new host"));
  }
  log::Info("ssh host key recorded", {{"host", name}, {"key_type", key.type}, {"fingerprint", Fingerprint(key)}});
  return base::Ok();
}

std::vector<std::string> KnownHosts::KnownTypes(std::string_view host, int port) const {
  std::vector<std::string> types;
  if (path_.empty()) return types;
  auto file = LockedFile::Open(path_, false);
  if (!file) return types;
  auto text = ReadAll(file->fd(), path_);
  if (!text) return types;
  for (const Entry& e : EntriesFor(*text, KnownHostsName(host, port))) {
    if (!e.marker.empty()) continue;
    if (std::find(types.begin(), types.end(), e.type) == types.end()) types.push_back(e.type);
  }
  return types;
}

std::string KnownHostsPath(const std::string& data_dir) {
  if (data_dir.empty() || data_dir.ends_with('/')) return data_dir + "known_hosts";
  return data_dir + "/known_hosts";
}

void SetKnownHostsFile(std::string path) {
  std::lock_guard guard(file_lock);
  file_path = std::move(path);
}

std::string KnownHostsFile() {
  std::lock_guard guard(file_lock);
  return file_path;
}

base::Status VerifyHostKey(std::string_view host, int port, const HostKey& key) {
  return KnownHosts(KnownHostsFile()).Verify(host, port, key);
}

}  // namespace orvalis::sshutil
