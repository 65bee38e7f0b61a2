/*
 * Exercises installation, target naming, backup removal and the agent cache against real files and
 * a local test server. Most tests build a Fixture, take a manifest and options from it, spoil one
 * thing, and then hand the options to an Installer, which takes them by value, so changes to them
 * come before its construction. Results are judged from outside: the error text, file contents,
 * directory listing, request count, and recorded activity and restarts. The target-name and
 * cleanup functions are called directly with tables of paths. The last test starts two helper
 * processes, because the lock it relies on has to work between processes, not just threads.
 */
#include "internal/updater/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "internal/log/log_capture.h"
#include "internal/updater/test_fixture.h"

namespace orvalis::updater {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Upper-cases hex text without changing its value. The cast to unsigned char matters because
// std::toupper is undefined for negative char values.
std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Each case starts from a setup that would install and changes one aspect, so the expected error
// names the check that stopped it. A refusal must leave the running file and its directory as they
// were, while a success leaves the new file and one backup.
TEST(ApplyUpdate, InstallsOnlyAVerifiedExecutable) {
  struct Case {
    std::string name;
    // Runs after the manifest and options are made but before the Installer exists, so it can
    // alter the served files, the manifest or the options.
    std::function<void(Fixture&, VersionManifest&, Installer::Options&)> change;
    std::string error;  // prefix; empty for success
    // The complete directory listing expected afterwards, so a forgotten partial download fails
    // the case just as a missing file does.
    std::set<std::string> left;
  };
  const std::set<std::string> untouched = {"orvalis-0.0.38"};
  const std::set<std::string> installed = {"orvalis-0.0.38.old", "orvalis-0.0.39"};
  // The size cases work on decoded bytes: a key cut to 62 hex digits is 31 bytes where Ed25519
  // needs 32, and the signature "00" is 1 byte where it needs 64. Both are valid hex, so they pass
  // decoding and stop at the size check. The "zz" and 'x' cases stop earlier, in decoding.
  const Case cases[] = {
      {"valid", [](Fixture&, VersionManifest&, Installer::Options&) {}, "", installed},
      {"signature in upper case",
       [](Fixture&, VersionManifest& m, Installer::Options&) {
         auto& b = m.server.binaries->at("linux-amd64");
         b.signature = Upper(b.signature);
       },
       "", installed},
      {"through an https redirect",
       [](Fixture& f, VersionManifest& m, Installer::Options&) {
         // The first URL only answers with a redirect to the real file, so success shows that the
         // download follows it and that the checks apply to the final content.
         m.server.binaries->at("linux-amd64").url = f.server.URL("/redirect/302?to=" + f.server.URL("/bin/orvalis"));
       },
       "", installed},
      {"digest in upper case",
       [](Fixture&, VersionManifest& m, Installer::Options&) {
         auto& b = m.server.binaries->at("linux-amd64");
         // The digest is compared as text against lower-case hex, so the same value in upper case
         // is refused, whereas the signature is decoded first and accepts either case.
         b.sha256 = Upper(b.sha256);
       },
       "verify SHA256: hash mismatch: expected ", untouched},
      {"tampered byte, digest of the tampered file",
       [](Fixture& f, VersionManifest& m, Installer::Options&) {
         std::string tampered = f.new_binary;
         // Flips the lowest bit of the fourth byte. The signature still belongs to the original
         // content.
         tampered[3] ^= 1;
         f.server.SetDocument("/bin/orvalis", tampered, "application/octet-stream");
         // With the digest recomputed over the altered bytes, the SHA-256 check passes and only
         // the signature check can refuse the file.
         m.server.binaries->at("linux-amd64").sha256 = Sha256Hex(tampered);
       },
       "verify signature: signature verification failed", untouched},
      {"empty key", [](Fixture&, VersionManifest&, Installer::Options& o) { o.public_key = ""; },
       "verify signature: invalid public key size", untouched},
      {"short key", [](Fixture&, VersionManifest&, Installer::Options& o) { o.public_key.resize(62); },
       "verify signature: invalid public key size", untouched},
      {"key not hex", [](Fixture&, VersionManifest&, Installer::Options& o) { o.public_key[0] = 'x'; },
       "verify signature: invalid public key: invalid hex digit", untouched},
      {"signature not hex",
       [](Fixture&, VersionManifest& m, Installer::Options&) { m.server.binaries->at("linux-amd64").signature = "zz"; },
       "verify signature: invalid signature: invalid hex digit", untouched},
      {"short signature",
       [](Fixture&, VersionManifest& m, Installer::Options&) { m.server.binaries->at("linux-amd64").signature = "00"; },
       "verify signature: invalid signature size", untouched},
      {"no entry for the platform",
       [](Fixture&, VersionManifest& m, Installer::Options&) {
         // The entry itself stays valid and only its key changes, so the refusal comes from the
         // platform lookup.
         m.server.binaries = std::map<std::string, BinaryInfo>{{"windows-amd64", m.server.binaries->begin()->second}};
       },
       "no binary available for platform linux-amd64", untouched},
      {"version with a path", [](Fixture&, VersionManifest& m, Installer::Options&) { m.server.version = "../../x"; },
       "invalid version \"../../x\"", untouched},
      {"empty version", [](Fixture&, VersionManifest& m, Installer::Options&) { m.server.version = ""; },
       "invalid version \"\"", untouched},
      {"plain http",
       [](Fixture&, VersionManifest& m, Installer::Options&) {
         // The expected error is about the scheme, not the connection, so the URL has to be
         // refused before anything is contacted.
         m.server.binaries->at("linux-amd64").url = "http://127.0.0.1:1/bin/orvalis";
       },
       "download binary: download URL must use https", untouched},
      {"not found",
       [](Fixture& f, VersionManifest& m, Installer::Options&) {
         m.server.binaries->at("linux-amd64").url = f.server.URL("/status/404");
       },
       "download binary: bad status: 404 Not Found", untouched},
      {"beyond the size bound", [](Fixture&, VersionManifest&, Installer::Options& o) { o.max_download_bytes = 10; },
       "download binary: download larger than 10 bytes", untouched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case keeps files and served documents changed by one case out of the next.
    Fixture f;
    auto manifest = f.Manifest(f.Binary());
    auto options = f.Options();
    c.change(f, manifest, options);
    Installer installer(options);
    auto applied = installer.ApplyUpdate(manifest, false, "0.0.38");
    if (c.error.empty()) {
      ASSERT_TRUE(applied.has_value()) << applied.error().message();
      EXPECT_EQ(ReadFile(f.dir.Join("orvalis-0.0.39")), f.new_binary);
      EXPECT_EQ(ReadFile(f.dir.Join("orvalis-0.0.38.old")), "old version");
      struct stat st {};
      ASSERT_EQ(::stat(f.dir.Join("orvalis-0.0.39").c_str(), &st), 0);
      // The download is created with mode 0600, so 0755 shows that the installer sets the final
      // mode itself. The 07777 mask also covers the setuid, setgid and sticky bits.
      EXPECT_EQ(st.st_mode & 07777, 0755u);
    } else {
      ASSERT_FALSE(applied.has_value());
      // Only the prefix is compared, since some messages go on with varying text, such as the
      // computed digest after "hash mismatch: expected ".
      EXPECT_EQ(applied.error().message().substr(0, c.error.size()), c.error) << applied.error().message();
      EXPECT_EQ(ReadFile(f.running), "old version");
    }
    EXPECT_EQ(Listing(f.dir.path()), c.left);
    EXPECT_TRUE(f.restarts.empty());
  }
}

// Two reasons to keep the path: the name "orvalis" holds no version to replace, or a service
// manager starts the file by that path. In the second case orvalis-0.0.38 keeps its name although
// it then holds version 0.0.39.
TEST(ApplyUpdate, UnversionedOrServiceRunPathsAreReplacedInPlace) {
  for (bool service : {false, true}) {
    Fixture f;
    auto options = f.Options();
    if (!service) {
      // The options were taken before this assignment, so the case depends on the executable path
      // being read from the fixture when ApplyUpdate asks for it.
      f.running = f.dir.Join("orvalis");
      WriteFile(f.running, "old version");
      // Without this removal the fixture's versioned file would remain as a third name in the
      // listing below.
      fs::remove(f.dir.Join("orvalis-0.0.38"));
    }
    options.keeps_running_path = [service] { return service; };
    Installer installer(options);
    ASSERT_TRUE(installer.ApplyUpdate(f.Manifest(f.Binary()), false, "0.0.38").has_value());
    std::string name = fs::path(f.running).filename().string();
    EXPECT_EQ(Listing(f.dir.path()), (std::set<std::string>{name, name + ".old"}));
    EXPECT_EQ(ReadFile(f.running), f.new_binary);
  }
}

TEST(ApplyUpdate, ARestartRecordsTheActivityAndStartsTheNewFile) {
  Fixture f;
  Installer installer(f.Options());
  ASSERT_TRUE(installer.ApplyUpdate(f.Manifest(f.Binary()), true, "0.0.38").has_value());
  // Comparing the whole vector also proves that the activity is recorded once, not merely at least
  // once.
  EXPECT_EQ(f.activity, std::vector<std::string>{"Server Update Applied: Updated to version 0.0.39"});
  // The restart receives the path of the new file, not that of the running one, which has been
  // renamed to ".old" by then.
  EXPECT_EQ(f.restarts, std::vector<std::string>{f.dir.Join("orvalis-0.0.39")});

  // A failed restart is logged and returned; the new file stays installed.
  Fixture g;
  auto options = g.Options();
  options.restart = [](const std::string&) -> base::Status { return base::Fail("spawn failed"); };
  // Has to exist before ApplyUpdate runs, because the failure is logged during that call.
  log::CaptureLog captured;
  auto applied = Installer(options).ApplyUpdate(g.Manifest(g.Binary()), true, "0.0.38");
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().message(), "restart: spawn failed");
  EXPECT_TRUE(captured.Contains("Failed to restart after update"));
  EXPECT_EQ(ReadFile(g.dir.Join("orvalis-0.0.39")), g.new_binary);
}

// By the time the last rename fails, the running file has already been moved aside to its backup
// name, so the installer has to undo that step or nothing is left to start.
TEST(ApplyUpdate, AFailedFinalRenamePutsTheRunningFileBack) {
  Fixture f;
  // A non-empty folder where the new file should go: the rename fails.
  fs::create_directory(f.dir.Join("orvalis-0.0.39"));
  WriteFile(f.dir.Join("orvalis-0.0.39/keep"), "x");
  auto applied = Installer(f.Options()).ApplyUpdate(f.Manifest(f.Binary()), false, "0.0.38");
  ASSERT_FALSE(applied.has_value());
  // The 25 characters compared end inside the word after "install new binary: ", which ties the
  // failure to the rename and leaves out the system's own wording.
  EXPECT_EQ(applied.error().message().substr(0, 25), "install new binary: renam");
  EXPECT_EQ(ReadFile(f.running), "old version");
  // Neither a ".old" nor a ".new" file may remain: the backup went back to its old name and the
  // verified download was removed.
  EXPECT_EQ(Listing(f.dir.path()), (std::set<std::string>{"orvalis-0.0.38", "orvalis-0.0.39"}));
}

TEST(ApplyUpdate, ALeftoverOrPlantedNewFileIsReplacedNotFollowed) {
  Fixture f;
  WriteFile(f.dir.Join("elsewhere"), "precious");
  // The link sits at the name the download is written to. Opening it without removing it first and
  // without O_NOFOLLOW would write the new executable into "elsewhere".
  fs::create_symlink(f.dir.Join("elsewhere"), f.dir.Join("orvalis-0.0.39.new"));
  ASSERT_TRUE(Installer(f.Options()).ApplyUpdate(f.Manifest(f.Binary()), false, "0.0.38").has_value());
  EXPECT_EQ(ReadFile(f.dir.Join("elsewhere")), "precious");
  EXPECT_EQ(ReadFile(f.dir.Join("orvalis-0.0.39")), f.new_binary);
}

TEST(GetTargetExePath, ReplacesTheRunningVersionInTheFileName) {
  struct Case {
    const char* current;
    const char* running_version;
    const char* new_version;
    const char* target;  // null: refused
  };
  const Case cases[] = {
      {"/d/orvalis-0.0.38", "0.0.38", "0.0.39", "/d/orvalis-0.0.39"},
      {"/d/orvalis", "0.0.38", "0.0.39", "/d/orvalis"},
      {"/d/orvalis-dev", "dev", "0.0.39", "/d/orvalis-dev"},
      {"/d/orvalis-Dev", "Dev", "0.0.39", "/d/orvalis-0.0.39"},  // only exactly "dev" is a development build
      {"/d/orvalis-0.0.38", "", "0.0.39", "/d/orvalis-0.0.38"},
      {"/d/0.0.38/orvalis-0.0.38", "0.0.38", "0.0.39", "/d/0.0.38/orvalis-0.0.39"},
      {"/d/orvalis-0.0.38-0.0.38", "0.0.38", "0.0.39", "/d/orvalis-0.0.39-0.0.38"},
      {"/d/orvalis-0.0.38", "0.0.38", "../../usr/bin/x", nullptr},
      {"/d/orvalis-0.0.38", "0.0.38", "a/b", nullptr},
      {"/d/orvalis-0.0.38", "0.0.38", "..", nullptr},
      {"/d/orvalis-0.0.38", "0.0.38", "", nullptr},
      {"/d/orvalis", "dev", "", nullptr},
  };
  for (const auto& c : cases) {
    auto target = getTargetExePath(c.current, c.running_version, c.new_version);
    if (c.target == nullptr) {
      ASSERT_FALSE(target.has_value()) << c.new_version;
      // The 16 characters cover the fixed text up to the quoted version, which differs by row.
      EXPECT_EQ(target.error().message().substr(0, 16), "invalid version ");
    } else {
      ASSERT_TRUE(target.has_value()) << c.current;
      EXPECT_EQ(*target, c.target) << c.current << " " << c.running_version;
    }
  }
}

// The family decides what goes. "orvalis-0.0.39" gives "orvalis-", so other.old stays; "orvalis"
// has no dash, so the whole name is the prefix and orvalis-0.0.1.old goes too. In "-odd" the
// leading dash does not count, so "-odder.old" matches but "-x.old" does not.
TEST(CleanupOldExecutable, RemovesTheFamilysRegularBackupsButNeverTheRunningFile) {
  struct Case {
    std::string running;
    // A trailing '/' makes a directory and a trailing '@' a symbolic link; the mark is not part of
    // the name. Both kinds end in ".old" within the family and must still survive, since only
    // regular files are removed.
    std::vector<std::string> files;
    std::set<std::string> left;
  };
  const Case cases[] = {
      {"orvalis-0.0.39",
       {"orvalis-0.0.39", "orvalis-0.0.39.old", "orvalis-0.0.38.old", "orvalis-0.0.38", "other.old",
        "orvalis-0.0.37.old/", "orvalis-link.old@"},
       {"orvalis-0.0.39", "orvalis-0.0.38", "other.old", "orvalis-0.0.37.old", "orvalis-link.old"}},
      {"orvalis", {"orvalis", "orvalis.old", "orvalis-0.0.1.old", "orvalis.db"}, {"orvalis", "orvalis.db"}},
      // After a restart onto a backup, the backup is the running file.
      {"orvalis-0.0.38.old",
       {"orvalis-0.0.38.old", "orvalis-0.0.38.old.old", "orvalis-0.0.37.old"},
       {"orvalis-0.0.38.old"}},
      {"orvalis-agent-linux-amd64",
       {"orvalis-agent-linux-amd64", "orvalis-agent-linux-arm64.old", "orvalis-0.0.1.old"},
       {"orvalis-agent-linux-amd64", "orvalis-0.0.1.old"}},
      {"-odd", {"-odd", "-odd.old", "-odder.old", "-x.old"}, {"-odd", "-x.old"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.running);
    testutil::TempDir dir;
    WriteFile(dir.Join("target"), "not ours");
    for (const auto& name : c.files) {
      if (name.ends_with('/')) {
        fs::create_directory(dir.Join(name.substr(0, name.size() - 1)));
      } else if (name.ends_with('@')) {
        fs::create_symlink(dir.Join("target"), dir.Join(name.substr(0, name.size() - 1)));
      } else {
        WriteFile(dir.Join(name), "x");
      }
    }
    CleanupOldExecutable(dir.Join(c.running));
    auto left = Listing(dir.path());
    // The link target lies in the same directory but belongs to no case, so it is taken out before
    // comparing.
    left.erase("target");
    EXPECT_EQ(left, c.left);
  }
}

// An agent manifest for `platform` served by the fixture's server.
VersionManifest AgentManifest(Fixture& f, const std::string& content, const std::string& platform = "linux-arm64") {
  // The path is fixed, so a later call on the same fixture replaces the served content. Digest and
  // signature are computed from the same bytes, which makes the manifest valid until a test
  // changes it.
  f.server.SetDocument("/agent/bin", content, "application/octet-stream");
  VersionManifest m;
  m.agent.version = "0.0.12";
  m.agent.binaries = std::map<std::string, BinaryInfo>{
      {platform, BinaryInfo{f.server.URL("/agent/bin"), Sha256Hex(content), f.keys.SignHex(content)}}};
  return m;
}

TEST(EnsureAgentBinaryCached, AVerifiedCacheHitMakesNoRequest) {
  Fixture f;
  auto manifest = AgentManifest(f, "agent bytes");
  std::string path = f.dir.Join("data/updates/agent/0.0.12/orvalis-agent-linux-arm64");
  Installer installer(f.Options());
  auto first = installer.EnsureAgentBinaryCached(manifest, "linux-arm64");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, path);
  EXPECT_EQ(ReadFile(path), "agent bytes");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  ASSERT_TRUE(installer.EnsureAgentBinaryCached(manifest, "linux-arm64").has_value());
  // Two calls but one request: the second was answered from the verified file on disk.
  EXPECT_EQ(f.server.RequestCount("/agent/bin"), 1u);

  // A damaged cached file is fetched again.
  WriteFile(path, "damaged");
  log::CaptureLog captured;
  ASSERT_TRUE(installer.EnsureAgentBinaryCached(manifest, "linux-arm64").has_value());
  EXPECT_EQ(ReadFile(path), "agent bytes");
  // The count runs over the whole test: one request for the first fill and one for replacing the
  // damaged file.
  EXPECT_EQ(f.server.RequestCount("/agent/bin"), 2u);
  EXPECT_TRUE(captured.Contains("cached agent binary hash mismatch, re-downloading"));
}

TEST(EnsureAgentBinaryCached, ConcurrentFillsDownloadOnce) {
  Fixture f;
  // 4 << 20 is 4 MiB, which gives the four fills time to overlap.
  auto manifest = AgentManifest(f, std::string(4 << 20, 'a'));
  Installer installer(f.Options());
  std::vector<std::future<base::Result<std::string>>> fills;
  for (int i = 0; i < 4; ++i) {
    // std::launch::async forces a thread for each fill. The default policy may defer the work
    // until get(), which would run the fills one after another and test no contention.
    fills.push_back(std::async(std::launch::async, [&] { return installer.EnsureAgentBinaryCached(manifest, "linux-arm64"); }));
  }
  for (auto& fill : fills) EXPECT_TRUE(fill.get().has_value());
  // A fill that waited for the lock has to look at the cache again once it holds it; otherwise it
  // would download a second time.
  EXPECT_EQ(f.server.RequestCount("/agent/bin"), 1u);
}

TEST(EnsureAgentBinaryCached, RefusesWhatItCannotVerifyOrPlace) {
  struct Case {
    std::string name;
    std::string platform;
    std::function<void(VersionManifest&, Installer::Options&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"empty key", "linux-arm64", [](VersionManifest&, Installer::Options& o) { o.public_key.clear(); },
       "verify agent binary signature: invalid public key size"},
      {"digest", "linux-arm64",
       [](VersionManifest& m, Installer::Options&) { m.agent.binaries->begin()->second.sha256 = std::string(64, '0'); },
       "verify agent binary SHA256: hash mismatch"},
      {"unknown platform", "plan9-mips", [](VersionManifest&, Installer::Options&) {},
       "no agent binary available for platform plan9-mips"},
      {"hostile version", "linux-arm64", [](VersionManifest& m, Installer::Options&) { m.agent.version = "../.."; },
       "invalid version \"../..\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto manifest = AgentManifest(f, "agent bytes");
    auto options = f.Options();
    c.change(manifest, options);
    auto cached = Installer(options).EnsureAgentBinaryCached(manifest, c.platform);
    ASSERT_FALSE(cached.has_value());
    EXPECT_EQ(cached.error().message().substr(0, c.error.size()), c.error) << cached.error().message();
    std::string dir = f.dir.Join("data/updates/agent/0.0.12");
    // Some cases are refused before the directory is created and others after a download, so it
    // may be absent. If it exists, only lock files may be in it, not an unverified executable or a
    // temporary file.
    if (fs::exists(dir)) {
      for (const auto& e : fs::directory_iterator(dir)) EXPECT_TRUE(e.path().string().ends_with(".lock")) << e.path();
    }
  }
  // A hostile platform key touches nothing and asks nobody.
  Fixture f;
  // The manifest does have an entry under "../x", so the refusal comes from the form of the key
  // and not from a failed lookup.
  auto manifest = AgentManifest(f, "agent bytes", "../x");
  EXPECT_EQ(Installer(f.Options()).EnsureAgentBinaryCached(manifest, "../x").error().message(),
            "invalid platform \"../x\"");
  EXPECT_FALSE(fs::exists(f.dir.Join("data")));
  EXPECT_EQ(f.server.RequestCount("/agent/bin"), 0u);
}

TEST(ApplyUpdate, TwoProcessesInstallingAtOnceLeaveOneValidExecutable) {
  Fixture f;
  const std::string ca = f.dir.Join("ca.pem");
  // The helper is a separate program, so it gets the test certificate as a file whose path is
  // passed on its command line.
  WriteFile(ca, webtaskrun::TestCert().cert_pem);
  auto binary = f.Binary();
  // Two installer processes with the same manifest and running file.
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      execl(ORVALIS_UPDATER_HELPER, ORVALIS_UPDATER_HELPER, "install", f.running.c_str(), ca.c_str(),
            binary.url.c_str(), binary.sha256.c_str(), binary.signature.c_str(), f.keys.PublicKeyHex().c_str(),
            static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit ends the child without running the exit handlers or
      // flushing the buffers copied from the test process, and 127 marks the failed start for the
      // parent.
      _exit(127);
    }
    children.push_back(pid);
  }
  int succeeded = 0;
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // Tells a helper that never started from one that ran and reported a failed installation,
    // which is allowed below.
    ASSERT_NE(WEXITSTATUS(status), 127);
    if (WEXITSTATUS(status) == 0) ++succeeded;
  }
  // One failure is acceptable: the process that gets the lock second may find that the running
  // file has already been renamed.
  EXPECT_GE(succeeded, 1);
  EXPECT_EQ(ReadFile(f.dir.Join("orvalis-0.0.39")), f.new_binary);
  auto left = Listing(f.dir.path());
  left.erase("ca.pem");
  // Whichever process finished last, there is one executable and one backup, with no partial
  // download beside them.
  EXPECT_EQ(left, (std::set<std::string>{"orvalis-0.0.38.old", "orvalis-0.0.39"}));
}

}  // namespace
}  // namespace orvalis::updater
