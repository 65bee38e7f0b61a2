#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/sshutil/session.h"
#include "ovrestapi/shell_connections_internal.h"
#include "ovrestapi/shell_connections_test_fixture.h"

namespace orvalis::ovrestapi::testing {
namespace {

using db::models::ShellConnection;

shellConnPayload Bound(const std::string& body) {
  auto p = bindShellConnPayload(body);
  EXPECT_TRUE(p) << body;
  return p.value_or(shellConnPayload{});
}

TEST(ShellConnPayload, WrongTypesFailTheWholeBody) {
  for (const char* body : {R"({"port":"22"})", R"({"sudo":"yes"})", R"({"name":5})", R"({"port":1.5})", "[1]", "x",
                           R"({"auto_check_interval_seconds":"300"})"}) {
    EXPECT_FALSE(bindShellConnPayload(body)) << body;
  }
  auto p = Bound(R"({"name":"a","port":null,"unknown":[1],"sudo":true})");
  EXPECT_EQ(p.name, "a");
  EXPECT_FALSE(p.port);
  EXPECT_EQ(p.sudo, true);
}

TEST(ValidateShellConnPayload, FixedOrderForCreateAndUpdate) {
  const std::string ssh = R"("mode":"ssh","host":"h","port":22,"ssh_username":"u")";
  struct Case {
    std::string body;
    bool update;
    std::string want;  // empty: passes
  };
  const Case cases[] = {
      {R"({})", false, "name is required"},
      {R"({"name":"  "})", false, "name is required"},
      {R"({"name":"a"})", false, "mode is required"},
      {R"({"name":"a","mode":"bash"})", false, "mode must be 'localhost' or 'ssh'"},
      {R"({"name":"a","mode":" LocalHost "})", false, ""},
      {R"({"name":"a","mode":"ssh"})", false, "host is required for ssh mode"},
      {R"({"name":"a","mode":"ssh","host":"h"})", false, "port is required for ssh mode"},
      {R"({"name":"a","mode":"ssh","host":"h","port":0})", false, "port is required for ssh mode"},
      {R"({"name":"a","mode":"ssh","host":"h","port":70000})", false, "ssh_username is required for ssh mode"},
      {R"({"name":"a",)" + ssh + "}", false, "auth_method is required for ssh mode"},
      {R"({"name":"a",)" + ssh + R"(,"auth_method":"cert"})", false, "auth_method must be 'password' or 'key'"},
      {R"({"name":"a",)" + ssh + R"(,"auth_method":"Password"})", false, "ssh_password is required for password auth"},
      {R"({"name":"a",)" + ssh + R"(,"auth_method":"password","ssh_password":""})", false,
       "ssh_password is required for password auth"},
      {R"({"name":"a",)" + ssh + R"(,"auth_method":"password","ssh_password":" "})", false, ""},
      {R"({"name":"a",)" + ssh + R"(,"auth_method":" KEY "})", false, "ssh_private_key is required for key auth"},
      {R"({"name":"a",)" + ssh + R"(,"port":70000,"auth_method":"key","ssh_private_key":"k"})", false, ""},
      {R"({})", true, ""},
      {R"({"name":" "})", true, "name cannot be empty"},
      {R"({"mode":""})", true, "mode cannot be empty"},
      {R"({"mode":"x"})", true, "mode must be 'localhost' or 'ssh'"},
      {R"({"mode":"ssh"})", true, "host is required for ssh mode"},
      {R"({"host":""})", true, ""},  // no mode: no SSH checks
      {R"({)" + ssh + R"(,"auth_method":"password"})", true, ""},
  };
  for (const auto& c : cases) {
    auto got = validateShellConnPayload(Bound(c.body), c.update);
    EXPECT_EQ(got.value_or(""), c.want) << c.body << (c.update ? " (update)" : " (create)");
  }
}

TEST(RedactShellConn, SecretsShowOnlyWhetherTheyAreSet) {
  ShellConnection row;
  row.ID = 7;
  row.Name = "n";
  row.Mode = "ssh";
  row.SSHPassword = "enc:xyz";
  row.SSHPrivateKey = "";
  row.SudoPassword = "x";
  row.AutoCheckEnabled = 1;
  row.AutoCheckIntervalSeconds = 60;
  row.Enabled = false;
  row.CreatedAt = T("2026-01-02T03:04:05.5Z");
  row.UpdatedAt = T("2026-01-02T03:04:06Z");
  row.LastStatus = "error";
  auto o = redactShellConn(row);
  EXPECT_EQ(o["ssh_password"], "<redacted>");
  EXPECT_TRUE(o["ssh_private_key"].is_null());
  EXPECT_TRUE(o["ssh_key_pass"].is_null());
  EXPECT_EQ(o["sudo_password"], "<redacted>");
  EXPECT_EQ(o["auto_check_enabled"], 1);
  EXPECT_TRUE(o["auto_check_enabled"].is_number_integer());
  EXPECT_EQ(o["createdAt"], "2026-01-02T03:04:05.5Z");
  EXPECT_EQ(o["lastStatus"], "error");
  EXPECT_TRUE(o["lastError"].is_null());
  EXPECT_TRUE(o["lastCheckedAt"].is_null());
  EXPECT_TRUE(o["port"].is_null());
  EXPECT_EQ(o["enabled"], false);
  EXPECT_EQ(o.size(), 26u);
}

TEST(SameShellTarget, HostCasePortDefaultAndUser) {
  auto ssh = [](std::string host, std::optional<std::int64_t> port, std::string user) {
    ShellConnection c;
    c.Mode = "ssh";
    c.Host = host;
    c.Port = port;
    c.SSHUsername = user;
    return c;
  };
  ShellConnection local;
  local.Mode = "localhost";
  ShellConnection agent = local;
  agent.AgentUUID = " a-1 ";
  ShellConnection agent2 = local;
  agent2.AgentUUID = "a-1";
  struct Case {
    const char* name;
    ShellConnection a, b;
    bool same;
  };
  const Case cases[] = {
      {"host case and default port", ssh("Host.Example", std::nullopt, "u"), ssh("host.example", 22, "u"), true},
      {"another host", ssh("h1", 22, "u"), ssh("h2", 22, "u"), false},
      {"another port", ssh("h", 22, "u"), ssh("h", 2222, "u"), false},
      {"another user", ssh("h", 22, "u"), ssh("h", 22, "root"), false},
      {"mode", ssh("h", 22, "u"), local, false},
      {"trimmed agent", agent, agent2, true},
      {"agent added", local, agent, false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameShellTarget(c.a, c.b), c.same) << c.name;
}

TEST_F(ShellApiTest, CreateStoresEncryptedSecretsAndDefaults) {
  auto id = Create(R"({"name":"web","mode":" SSH ","host":"h","port":22,"ssh_username":"u","auth_method":"Password",
    "ssh_password":"enc:abc","ssh_key_pass":"","enabled":false,"auto_check_enabled":true,"alert_emails":"a@x"})");
  auto row = Row(id);
  // Text that looks like ciphertext is still the caller's text.
  EXPECT_EQ(Dec(row.SSHPassword), "enc:abc");
  EXPECT_NE(row.SSHPassword, "enc:abc");
  EXPECT_EQ(row.SSHKeyPass, "");
  EXPECT_FALSE(row.SSHPrivateKey);
  EXPECT_EQ(row.Mode, "ssh");
  EXPECT_EQ(row.AuthMethod, "password");
  EXPECT_TRUE(row.Enabled);
  EXPECT_EQ(row.Sudo, false);
  EXPECT_EQ(row.AutoCheckEnabled, 1);
  EXPECT_EQ(row.AutoCheckIntervalSeconds, 300);
  EXPECT_EQ(row.CreatedAt, clock_.Now());
  EXPECT_THAT(Activity(), ::testing::ElementsAre("5 Created shell connection | web (ssh)"));

  auto a = Do("POST", "/shell/connections", R"({"name":"web","mode":"localhost"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.json["message"], "Failed to create shell connection");
  a = Do("POST", "/shell/connections", R"({"name":"x","mode":"localhost","port":"22"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.json["message"], "Invalid JSON");
}

TEST_F(ShellApiTest, ListAndGetCarryAgentNamesAndOs) {
  auto agent = [&](const std::string& uuid, const std::string& name, std::optional<base::Json> meta) {
    db::models::Agent a;
    a.UUID = uuid;
    a.Name = name;
    a.MetadataJSON = meta;
    a.Status = "active";
    a.PublicKey = "k";
    ASSERT_TRUE(store_.q().Agent.Create(a));
  };
  agent("a-1", "box", base::Json{{"os", "linux"}});
  agent("a-2", "", base::Json{{"os", ""}});
  agent("a-3", "third", base::Json{{"os", 3}});
  auto b = Add("b", [](auto& c) { c.AgentUUID = " a-1 "; });
  auto a = Add("a", [](auto& c) { c.AgentUUID = "a-2"; });
  Add("c", [](auto& c) { c.AgentUUID = "missing"; });
  Add("d", [](auto& c) { c.AgentUUID = "a-3"; });

  auto list = Do("GET", "/shell/connections");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.json.size(), 4u);
  EXPECT_EQ(list.json[0]["name"], "a");
  EXPECT_FALSE(list.json[0].contains("agent_name"));  // empty values left out
  EXPECT_FALSE(list.json[0].contains("agent_os"));
  EXPECT_EQ(list.json[1]["agent_name"], "box");
  EXPECT_EQ(list.json[1]["agent_os"], "linux");
  EXPECT_FALSE(list.json[2].contains("agent_name"));
  EXPECT_EQ(list.json[3]["agent_name"], "third");
  EXPECT_FALSE(list.json[3].contains("agent_os"));
  EXPECT_NE(list.body.find(R"("createdAt":"2026-03-10T12:30:15Z")"), std::string::npos) << list.body;

  auto got = Do("GET", "/shell/connections/" + std::to_string(a));
  EXPECT_EQ(got.json["agent_name"], "");  // get keeps them
  EXPECT_EQ(got.json["agent_os"], "");
  got = Do("GET", "/shell/connections/" + std::to_string(b) + "abc");
  EXPECT_EQ(got.json["name"], "b");
  EXPECT_EQ(got.json["agent_os"], "linux");
  got = Do("GET", "/shell/connections/999");
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.json["message"], "Shell connection not found");
  EXPECT_TRUE(got.json["details"].is_null());
}

TEST_F(ShellApiTest, UpdateWritesOnlyWhatIsSent) {
  auto id = Add("conn", [&](ShellConnection& c) {
    c.Mode = "ssh";
    c.Host = "h";
    c.Port = 22;
    c.SSHUsername = "u";
    c.AuthMethod = "password";
    c.SSHPassword = Enc("pw");
    c.SSHKeyPass = Enc("kp");
    c.SudoPassword = Enc("sp");
    c.SSHPrivateKey = Enc("pk");
    c.AlertEmails = "a@x";
    c.AutoCheckIntervalSeconds = 60;
    c.LastStatus = "ok";
  });
  const std::string path = "/shell/connections/" + std::to_string(id);
  clock_.Advance(std::chrono::minutes(1));
  auto a = Do("PUT", path, R"({"enabled":false})");
  ASSERT_EQ(a.status, 204) << a.body;
  auto row = Row(id);
  EXPECT_FALSE(row.Enabled);
  EXPECT_EQ(row.AlertEmails, "a@x");
  EXPECT_EQ(row.LastStatus, "ok");
  EXPECT_EQ(row.UpdatedAt, clock_.Now());
  EXPECT_EQ(Dec(row.SSHPassword), "pw");

  a = Do("PUT", path, R"({"ssh_password":"<redacted>","ssh_key_pass":"<REDACTED>","sudo_password":" <redacted>",
    "ssh_private_key":"","auto_check_interval_seconds":0,"mode":"SSH","host":"h","port":22,"ssh_username":"u",
    "auth_method":"KEY"})");
  ASSERT_EQ(a.status, 204) << a.body;
  row = Row(id);
  EXPECT_EQ(Dec(row.SSHPassword), "pw");
  EXPECT_EQ(Dec(row.SSHKeyPass), "<REDACTED>");
  EXPECT_EQ(Dec(row.SudoPassword), " <redacted>");
  EXPECT_EQ(row.SSHPrivateKey, "");
  EXPECT_EQ(row.AutoCheckIntervalSeconds, 60);
  EXPECT_EQ(row.Mode, "ssh");
  EXPECT_EQ(row.AuthMethod, "key");
  auto got = Do("GET", path);
  EXPECT_TRUE(got.json["ssh_private_key"].is_null());
  EXPECT_EQ(got.json["ssh_password"], "<redacted>");
  EXPECT_NE(got.body.find(R"("\u003credacted\u003e")"), std::string::npos) << got.body;
  EXPECT_THAT(Activity(), ::testing::ElementsAre("5 Updated shell connection | conn", "5 Updated shell connection | conn"));

  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const Case refused[] = {
      {R"({"host":"other"})", 400, "ssh_password must be given again for a new target"},
      {R"({"port":2222,"ssh_password":"new"})", 400, "ssh_key_pass must be given again for a new target"},
      {R"({"mode":"localhost","ssh_password":"<redacted>"})", 400, "ssh_password must be given again for a new target"},
      {R"({"agent_uuid":"a-1","ssh_password":"n","ssh_key_pass":"n","sudo_password":"n"})", 204, ""},
      {R"({"name":""})", 400, "name cannot be empty"},
      {R"({"port":"x"})", 400, "Invalid JSON"},
  };
  for (const auto& c : refused) {
    auto before = Row(id);
    auto r = Do("PUT", path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    if (c.status == 204) continue;
    EXPECT_EQ(r.json["message"], c.message) << c.body;
    EXPECT_EQ(Row(id).Host, before.Host) << c.body;
    EXPECT_EQ(Row(id).SSHPassword, before.SSHPassword) << c.body;
  }
  EXPECT_EQ(Dec(Row(id).SSHPassword), "n");

  a = Do("PUT", "/shell/connections/999", R"({"enabled":true})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.json["message"], "Shell connection not found");
}

TEST_F(ShellApiTest, DeleteIsRefusedWhileEnabledJobsUseTheConnection) {
  auto id = Add("used");
  db::models::Action action;
  action.Name = "act";
  action.Dialect = "";
  action.ActionType = "shell";
  action.Enabled = true;
  ASSERT_TRUE(store_.q().Action.Create(action));
  db::models::Job job;
  job.Name = "job";
  job.ActionID = *action.ID;
  job.TargetKind = "shell";
  job.ShellConnectionID = id;
  job.Enabled = true;
  ASSERT_TRUE(store_.q().Job.Create(job));
  const std::string path = "/shell/connections/" + std::to_string(id);

  auto a = Do("DELETE", path);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.json["code"], "FailedPrecondition");
  EXPECT_EQ(a.json["message"], "Cannot delete connection: it is referenced by enabled jobs");
  EXPECT_EQ(Row(id).Name, "used");

  const db::Query& q = store_.q();
  ASSERT_TRUE(q.Job.Where(q.Job.ID.Eq(*job.ID)).UpdateSimple({q.Job.Enabled.Value(false)}));
  a = Do("DELETE", path);
  EXPECT_EQ(a.status, 204) << a.body;
  EXPECT_FALSE(q.ShellConnection.Where(q.ShellConnection.ID.Eq(id)).First());
  EXPECT_EQ(q.Job.Where(q.Job.ID.Eq(*job.ID)).First()->ShellConnectionID, id);
  EXPECT_THAT(Activity(), ::testing::ElementsAre("5 Deleted shell connection | used"));

  a = Do("DELETE", path);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.json["message"], "Shell connection not found");
}

TEST_F(ShellApiTest, ClearSecretReadsTheRowBeforeTheField) {
  auto id = Add("c", [&](ShellConnection& c) {
    c.SSHPassword = Enc("pw");
    c.SudoPassword = Enc("sp");
    c.LastStatus = "ok";
  });
  const std::string path = "/shell/connections/" + std::to_string(id) + "/clear-secret";
  struct Case {
    std::string target, body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"/shell/connections/999/clear-secret", R"({"field":"nonsense"})", 404, "Shell connection not found"},
      {path, R"({"field":"SSH_PASSWORD"})", 400, "Invalid field to clear"},
      {path, R"({"field":" ssh_password"})", 400, "Invalid field to clear"},
      {path, R"({})", 400, "Invalid field to clear"},
      {path, R"({"field":1})", 400, "Invalid JSON"},
      {path, R"({"field":"ssh_password"})", 204, ""},
  };
  for (const auto& c : cases) {
    auto a = Do("POST", c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " -> " << a.body;
    if (!c.message.empty()) {
      EXPECT_EQ(a.json["message"], c.message) << c.body;
    }
  }
  auto row = Row(id);
  EXPECT_FALSE(row.SSHPassword);
  EXPECT_EQ(Dec(row.SudoPassword), "sp");
  EXPECT_EQ(row.LastStatus, "ok");
  EXPECT_TRUE(Activity().empty());
}

TEST_F(ShellApiTest, DuplicateCopiesCiphertextsButNoOutcome) {
  auto id = Add("X", [&](ShellConnection& c) {
    c.SSHPassword = Enc("pw");
    c.AgentUUID = "a-1";
    c.Enabled = false;
    c.LastStatus = "error";
    c.LastError = "boom";
    c.LastCheckedAt = clock_.Now();
  });
  clock_.Advance(std::chrono::hours(1));
  const std::string path = "/shell/connections/" + std::to_string(id) + "/duplicate";
  auto a = Do("POST", path);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["name"], "Copy Of X");
  EXPECT_TRUE(a.json["lastStatus"].is_null());
  EXPECT_FALSE(a.json.contains("agent_name"));
  auto copy = Row(a.json["id"].get<std::int64_t>());
  EXPECT_EQ(copy.SSHPassword, Row(id).SSHPassword);
  EXPECT_EQ(copy.AgentUUID, "a-1");
  EXPECT_FALSE(copy.Enabled);
  EXPECT_FALSE(copy.LastCheckedAt);
  EXPECT_EQ(copy.CreatedAt, clock_.Now());
  EXPECT_THAT(Activity(), ::testing::ElementsAre("5 Duplicated shell connection | X -> Copy Of X"));

  a = Do("POST", path);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.json["message"], "Failed to duplicate shell connection");
  a = Do("POST", "/shell/connections/999/duplicate");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.json["message"], "Shell connection not found");
}

TEST_F(ShellApiTest, GenerateKeyPairInBothForms) {
  struct Case {
    std::string body;
    std::string begins;
  };
  const Case cases[] = {
      {"", "-----BEGIN OPENSSH PRIVATE KEY-----"},
      {"not json", "-----BEGIN OPENSSH PRIVATE KEY-----"},
      {R"({"format":"openssh"})", "-----BEGIN OPENSSH PRIVATE KEY-----"},
      {R"({"format":"PEM"})", "-----BEGIN PRIVATE KEY-----"},
      {R"({"format":"Pkcs8"})", "-----BEGIN PRIVATE KEY-----"},
  };
  for (const auto& c : cases) {
    auto a = Do("POST", "/shell/connections/generate-keypair", c.body);
    ASSERT_EQ(a.status, 200) << c.body << " -> " << a.body;
    std::string priv = a.json["privateKey"];
    std::string pub = a.json["publicKey"];
    EXPECT_TRUE(priv.starts_with(c.begins)) << c.body << ": " << priv;
    EXPECT_TRUE(pub.starts_with("ssh-ed25519 ") && pub.ends_with("\n")) << pub;
    auto key = sshutil::ParsePrivateKey(priv, std::nullopt);
    ASSERT_TRUE(key) << c.body;
    char* b64 = nullptr;
    ASSERT_EQ(ssh_pki_export_pubkey_base64(key->get(), &b64), SSH_OK);
    EXPECT_EQ(pub, "ssh-ed25519 " + std::string(b64) + "\n") << c.body;
    ssh_string_free_char(b64);
  }
  EXPECT_TRUE(Activity().empty());
}

}  // namespace
}  // namespace orvalis::ovrestapi::testing
