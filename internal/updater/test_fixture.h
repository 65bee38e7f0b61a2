#pragma once
// For the updater's tests: a running executable orvalis-0.0.38 in a temp
// folder, a loopback https update server offering a new executable signed
// with a key pair made for the test, and installer options on both (the
// restart and the activity hook only record their calls).

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "internal/testutil/testutil.h"
#include "internal/updater/install.h"
#include "internal/updater/releases.h"
#include "internal/updater/test_keys.h"
#include "internal/webtaskrun/testserver.h"

namespace orvalis::updater::testing {

using webtaskrun::TestServer;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The names in `dir`, lock files left out (they stay by design).
inline std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (!name.ends_with(".lock")) names.insert(name);
  }
  return names;
}

// A running executable orvalis-0.0.38 in a temp folder, a loopback https
// update server with a signed new executable, and an installer on both.
struct Fixture {
  testutil::TempDir dir;
  TestServer server{TestServer::Scheme::kHttps};
  TestKeyPair keys;
  const std::string new_binary = "#!/bin/sh\necho new version\n";
  std::string running = dir.Join("orvalis-0.0.38");
  std::vector<std::string> restarts;
  std::vector<std::string> activity;

  Installer::Options Options() {
    Installer::Options o;
    o.http = NewUpdateRunner(webtaskrun::TestCert().cert_pem);
    o.public_key = keys.PublicKeyHex();
    o.platform = "linux-amd64";
    o.data_dir = dir.Join("data");
    o.executable_path = [this]() -> base::Result<std::string> { return running; };
    o.keeps_running_path = [] { return false; };
    o.restart = [this](const std::string& path) -> base::Status {
      restarts.push_back(path);
      return base::Ok();
    };
    o.record_activity = [this](const std::string& action, const std::string& details) {
      activity.push_back(action + ": " + details);
    };
    return o;
  }

  Fixture() {
    WriteFile(running, "old version");
    server.SetDocument("/bin/orvalis", new_binary, "application/octet-stream");
  }

  BinaryInfo Binary() const { return {server.URL("/bin/orvalis"), Sha256Hex(new_binary), keys.SignHex(new_binary)}; }

  VersionManifest Manifest(BinaryInfo binary, std::string version = "0.0.39") const {
    VersionManifest m;
    m.server.version = std::move(version);
    m.server.binaries = std::map<std::string, BinaryInfo>{{"linux-amd64", std::move(binary)}};
    return m;
  }
};

}  // namespace orvalis::updater::testing
