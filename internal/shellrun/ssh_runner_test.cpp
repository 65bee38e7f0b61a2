#include "internal/shellrun/ssh_runner.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "internal/db/models/models.h"
#include "internal/sshutil/known_hosts.h"
#include "internal/testutil/testutil.h"

namespace orvalis::shellrun {
namespace {

using namespace std::chrono_literals;
using db::models::ShellConnection;
using Env = std::map<std::string, std::string>;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string ErrorText(const RunResult& r) { return r.error ? r.error->message() : ""; }

ShellCommand Cmd(std::string command, std::optional<Env> env = std::nullopt) {
  ShellCommand c;
  c.command = std::move(command);
  c.env = std::move(env);
  return c;
}

TEST(RunSSH, RefusesUnusableSettingsBeforeDialling) {
  auto conn = [](std::optional<std::string> host, std::optional<std::string> user, std::optional<std::string> method,
                 std::optional<std::string> password, std::optional<std::string> key) {
    ShellConnection c;
    c.Host = host;
    c.SSHUsername = user;
    c.AuthMethod = method;
    c.SSHPassword = password;
    c.SSHPrivateKey = key;
    return c;
  };
  struct Case {
    const char* name;
    std::optional<ShellConnection> conn;
    std::string error;  // prefix
  };
  const Case cases[] = {
      {"no connection", std::nullopt, "invalid ssh connection"},
      {"no host", conn(std::nullopt, "u", "password", "p", std::nullopt), "invalid ssh connection"},
      {"no user", conn("h", std::nullopt, "password", "p", std::nullopt), "invalid ssh connection"},
      {"blank host", conn("  ", "u", "password", "p", std::nullopt), "missing host or user"},
      {"blank user", conn("h", " \t", "password", "p", std::nullopt), "missing host or user"},
      {"password method without password", conn("h", "u", "PassWord", std::nullopt, "k"),
       "password auth selected but password is empty"},
      {"key method without key", conn("h", "u", "key", "p", std::nullopt), "key auth selected but private key is empty"},
      {"no method means key", conn("h", "u", std::nullopt, "p", std::nullopt),
       "key auth selected but private key is empty"},
      {"empty key", conn("h", "u", "key", std::nullopt, ""), "parse private key: "},
      {"garbage key", conn("h", "u", "key", std::nullopt, "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n"),
       "parse private key: "},
  };
  for (const auto& c : cases) {
    auto r = RunSSH(base::Context::Background(), c.conn ? &*c.conn : nullptr, Cmd("true"));
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_TRUE(ErrorText(r).starts_with(c.error)) << c.name << ": " << ErrorText(r);
    EXPECT_TRUE(r.RunnerFailed()) << c.name;
  }
  ShellConnection bad_env = conn("h", "u", "password", "p", std::nullopt);
  auto r = RunSSH(base::Context::Background(), &bad_env, Cmd("true", Env{{"X;id", "1"}}));
  EXPECT_EQ(ErrorText(r), "invalid environment variable name \"X;id\"");
}

class RunSSHTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVALIS_REQUIRE_SERVICE(host, "ORVALIS_TEST_SSH_HOST");
    ORVALIS_REQUIRE_SERVICE(port, "ORVALIS_TEST_SSH_PORT");
    ORVALIS_REQUIRE_SERVICE(user, "ORVALIS_TEST_SSH_USER");
    ORVALIS_REQUIRE_SERVICE(password, "ORVALIS_TEST_SSH_PASSWORD");
    ORVALIS_REQUIRE_SERVICE(key_file, "ORVALIS_TEST_SSH_KEY_FILE");
    ORVALIS_REQUIRE_SERVICE(enc_key_file, "ORVALIS_TEST_SSH_ENC_KEY_FILE");
    ORVALIS_REQUIRE_SERVICE(passphrase, "ORVALIS_TEST_SSH_KEY_PASSPHRASE");
    ORVALIS_REQUIRE_SERVICE(pkcs8_file, "ORVALIS_TEST_SSH_PKCS8_KEY_FILE");
    ORVALIS_REQUIRE_SERVICE(host_keys, "ORVALIS_TEST_SSH_HOST_KEYS_FILE");
    conn_.Host = " " + host + " ";
    conn_.Port = std::stoi(port);
    conn_.SSHUsername = user;
    conn_.AuthMethod = "password";
    conn_.SSHPassword = password;
    key_ = ReadFile(key_file);
    enc_key_ = ReadFile(enc_key_file);
    pkcs8_key_ = ReadFile(pkcs8_file);
    passphrase_ = passphrase;
    host_keys_ = ReadFile(host_keys);
    sshutil::SetKnownHostsFile(sshutil::KnownHostsPath(dir_.path()));
  }
  void TearDown() override { sshutil::SetKnownHostsFile(""); }

  RunResult Run(const ShellCommand& cmd) { return RunSSH(base::Context::Background(), &conn_, cmd); }
  std::string KnownHostsName() const { return sshutil::KnownHostsName("127.0.0.1", static_cast<int>(*conn_.Port)); }

  testutil::TempDir dir_;
  ShellConnection conn_;
  std::string key_, enc_key_, pkcs8_key_, passphrase_, host_keys_;
};

TEST_F(RunSSHTest, RunsACommandAndRecordsTheHostOnFirstContact) {
  auto r = Run(Cmd("echo out; echo err >&2; exit 2"));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.completed);
  EXPECT_FALSE(r.RunnerFailed());
  EXPECT_EQ(ErrorText(r), "Process exited with status 2");
  EXPECT_EQ(r.stdout_data.bytes, "out\n");
  EXPECT_EQ(r.stderr_data.bytes, "err\n");

  std::string first_key = host_keys_.substr(0, host_keys_.find('\n') + 1);
  EXPECT_EQ(ReadFile(sshutil::KnownHostsFile()), KnownHostsName() + " " + first_key);
  auto again = Run(Cmd("echo again"));
  EXPECT_EQ(again.exit_code, 0) << ErrorText(again);
  EXPECT_EQ(again.stdout_data.bytes, "again\n");
}

TEST_F(RunSSHTest, LogsInWithEveryKeyForm) {
  struct Case {
    const char* name;
    std::string key;
    std::optional<std::string> passphrase;
  };
  const Case cases[] = {
      {"OpenSSH form", key_, std::nullopt},
      {"encrypted, with its passphrase", enc_key_, passphrase_},
      {"PKCS#8 Ed25519", pkcs8_key_, std::nullopt},
  };
  for (const auto& c : cases) {
    conn_.AuthMethod = std::nullopt;
    conn_.SSHPassword = "not used";
    conn_.SSHPrivateKey = c.key;
    conn_.SSHKeyPass = c.passphrase;
    auto r = Run(Cmd("id -un"));
    EXPECT_EQ(r.exit_code, 0) << c.name << ": " << ErrorText(r);
    EXPECT_EQ(r.stdout_data.bytes, *conn_.SSHUsername + "\n") << c.name;
  }
  conn_.SSHPrivateKey = enc_key_;
  conn_.SSHKeyPass = passphrase_ + "-wrong";
  auto wrong = Run(Cmd("id -un"));
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_TRUE(ErrorText(wrong).starts_with("parse private key: ")) << ErrorText(wrong);
}

TEST_F(RunSSHTest, AWrongPasswordFailsTheDial) {
  conn_.SSHPassword = *conn_.SSHPassword + "-wrong";
  auto r = Run(Cmd("true"));
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_TRUE(ErrorText(r).starts_with("ssh: password authentication failed")) << ErrorText(r);
}

TEST_F(RunSSHTest, ScriptsVariablesAndWorkingDirectory) {
  testutil::TempDir remote_dir;
  std::filesystem::permissions(remote_dir.path(), std::filesystem::perms::all);
  struct Case {
    const char* name;
    ShellCommand cmd;
    int code;
    std::string out;
  };
  ShellCommand script;
  script.run_mode = "script";
  script.script_text = "echo one\nOVEOF\necho \"two $A\"\n";
  script.env = Env{{"A", "it's"}};
  ShellCommand in_dir = Cmd("pwd");
  in_dir.working_dir = remote_dir.path();
  ShellCommand bad_dir = Cmd("echo ran");
  bad_dir.working_dir = remote_dir.Join("missing");
  const Case cases[] = {
      {"a line OVEOF does not end the script", script, 0, "one\ntwo it's\n"},
      {"command with variables", Cmd("printf '%s|' \"$A\" \"$B\"", Env{{"A", "x y"}, {"B", "$(id)"}}), 0, "x y|$(id)|"},
      {"working directory", in_dir, 0, remote_dir.path() + "\n"},
      {"a failed cd runs nothing", bad_dir, 2, ""},
      {"no command", ShellCommand{}, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = Run(c.cmd);
    EXPECT_EQ(r.exit_code, c.code) << c.name << ": " << ErrorText(r) << r.stderr_data.bytes;
    EXPECT_EQ(r.stdout_data.bytes, c.out) << c.name;
  }
}

// The test account may run commands as nobody with its own password.
TEST_F(RunSSHTest, SudoGetsItsPasswordAndTheVariables) {
  ShellCommand script;
  script.run_mode = "script";
  script.script_text = "id -un\necho \"$A\"\n";
  script.env = Env{{"A", "through sudo"}};
  for (const ShellCommand& cmd : {Cmd("id -un; echo \"$A\"", Env{{"A", "through sudo"}}), script}) {
    conn_.Sudo = true;
    conn_.RunAsUser = " nobody ";
    conn_.SudoPassword = conn_.SSHPassword;
    auto r = Run(cmd);
    EXPECT_EQ(r.exit_code, 0) << cmd.run_mode << ": " << ErrorText(r) << r.stderr_data.bytes;
    EXPECT_EQ(r.stdout_data.bytes, "nobody\nthrough sudo\n") << cmd.run_mode;
  }
  conn_.SudoPassword = std::nullopt;  // "sudo -n" cannot ask
  auto r = Run(Cmd("id -un"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stdout_data.bytes, "");
  EXPECT_NE(r.stderr_data.bytes.find("password is required"), std::string::npos) << r.stderr_data.bytes;
}

TEST_F(RunSSHTest, TimeLimitAndCancelEndTheRun) {
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1500ms);
    auto start = std::chrono::steady_clock::now();
    auto r = RunSSH(ctx, &conn_, Cmd("echo started; sleep 100"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(r.exit_code, 124);
    EXPECT_FALSE(r.completed);
    EXPECT_EQ(ErrorText(r), "context deadline exceeded");
    EXPECT_EQ(r.stdout_data.bytes, "started\n");
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::jthread canceller([cancel = cancel] {
      std::this_thread::sleep_for(1s);
      cancel();
    });
    auto r = RunSSH(ctx, &conn_, Cmd("sleep 100"));
    EXPECT_EQ(r.exit_code, 124);
    EXPECT_EQ(ErrorText(r), "context canceled");
  }
}

// The shell the server started (the parent of our -c shell) dies by KILL.
TEST_F(RunSSHTest, ARemoteProcessKilledBySignal) {
  auto r = Run(Cmd("kill -9 $PPID"));
  EXPECT_EQ(r.exit_code, 137);
  EXPECT_FALSE(r.completed);
  EXPECT_EQ(ErrorText(r), "Process exited with status 137 from signal KILL");
}

TEST_F(RunSSHTest, AChangedHostKeyIsRefusedAndNothingRuns) {
  std::ofstream(sshutil::KnownHostsFile())
      << KnownHostsName() << " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBvcRqCm+S1LQ5rPIJjxgGBz7ZHnRYpNqMaVQrP0Jd9z\n";
  testutil::TempDir marker_dir;
  std::filesystem::permissions(marker_dir.path(), std::filesystem::perms::all);
  auto r = Run(Cmd("touch " + marker_dir.Join("ran")));
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_TRUE(r.RunnerFailed());
  EXPECT_NE(ErrorText(r).find("host key verification failed: the host key of " + KnownHostsName() + " has changed"),
            std::string::npos)
      << ErrorText(r);
  EXPECT_FALSE(std::filesystem::exists(marker_dir.Join("ran")));
}

}  // namespace
}  // namespace orvalis::shellrun
