// A helper program for the updater's tests.
//   record (or any arguments with ORVALIS_RECORD_FILE set)
//                          writes its arguments, environment, working
//                          directory, open descriptors and blocked signals to
//                          $ORVALIS_RECORD_FILE (what a restarted server inherits)
//   install <running> <ca file> <url> <sha256> <signature> <public key>
//                          installs version 0.0.39 over <running> (0.0.38);
//                          exit status 0 on success, 1 on failure

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "internal/updater/install.h"
#include "internal/updater/releases.h"

extern char** environ;

namespace {

int Record() {
  const char* file = std::getenv("ORVALIS_RECORD_FILE");
  if (file == nullptr) return 2;
  std::string out;
  std::string args;
  {
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    args.assign(std::istreambuf_iterator<char>(cmdline), {});
  }
  std::size_t at = 0;
  while (at < args.size()) {
    auto end = args.find('\0', at);
    out += "arg=" + args.substr(at, end - at) + "\n";
    at = end + 1;
  }
  for (char** e = environ; *e != nullptr; ++e) out += std::string("env=") + *e + "\n";
  char cwd[4096];
  if (getcwd(cwd, sizeof(cwd)) != nullptr) out += std::string("cwd=") + cwd + "\n";
  DIR* d = opendir("/proc/self/fd");
  int own = dirfd(d);
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || std::stoi(name) == own) continue;
    out += "fd=" + name + "\n";
  }
  closedir(d);
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0) out += "sigblk=" + line.substr(line.find_first_not_of(" \t", 7)) + "\n";
  }
  std::string tmp = std::string(file) + ".tmp";
  std::ofstream(tmp) << out;
  return std::rename(tmp.c_str(), file) == 0 ? 0 : 3;
}

int Install(char** argv) {
  using namespace orvalis::updater;
  std::ifstream ca_in(argv[3]);
  std::string ca((std::istreambuf_iterator<char>(ca_in)), {});
  Installer::Options o;
  o.http = NewUpdateRunner(ca);
  o.public_key = argv[7];
  o.platform = "linux-amd64";
  std::string running = argv[2];
  o.executable_path = [running]() -> orvalis::base::Result<std::string> { return running; };
  o.keeps_running_path = [] { return false; };
  VersionManifest m;
  m.server.version = "0.0.39";
  m.server.binaries = std::map<std::string, BinaryInfo>{{"linux-amd64", BinaryInfo{argv[4], argv[5], argv[6]}}};
  auto applied = Installer(o).ApplyUpdate(m, false, "0.0.38");
  if (!applied) {
    std::fprintf(stderr, "%s\n", applied.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  // A restarted process keeps its parent's arguments: recording goes by the environment.
  if (mode == "record" || std::getenv("ORVALIS_RECORD_FILE") != nullptr) return Record();
  if (mode == "install" && argc == 8) return Install(argv);
  return 2;
}
