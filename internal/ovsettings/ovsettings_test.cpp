#include "internal/ovsettings/ovsettings.h"

#include <mutex>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/db/db_testing.h"
#include "internal/log/log_capture.h"
#include "internal/secret/secret.h"

namespace orvalis::ovsettings {
namespace {

using db::models::OvSetting;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kOtherKey = "another master key";

// Every column set to a value of its own, the secrets included.
OvSetting FullRecord() {
  OvSetting r;
  r.ServerURL = "https://orvalis.example:5171";
  r.SMTPHost = "smtp.example";
  r.SMTPPort = 587;
  r.SMTPSecure = "starttls";
  r.SMTPFromName = "Orvalis";
  r.SMTPFromEmail = "noreply@example.org";
  r.SMTPLogin = "mailer";
  r.SMTPPassword = "smtp-pass";
  r.HTTPEnabled = true;
  r.HTTPPort = 5170;
  r.HTTPSMode = "uploaded";
  r.HTTPSPort = 5171;
  r.HTTPSEnabled = false;
  r.HTTPSCertPem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  r.HTTPSKeyPem = "-----BEGIN PRIVATE KEY-----\nMC4C\n-----END PRIVATE KEY-----\n";
  r.SmsProvider = "twilio";
  r.SmsFromNumber = "+15550100";
  r.TwilioUsername = "legacy-user";
  r.TwilioPassword = "legacy-pass";
  r.TwilioAccountSid = "AC123";
  r.TwilioAPIKey = "SK456";
  r.TwilioAPISecret = "api-secret";
  r.AgentEnabled = true;
  r.AgentPort = 5172;
  r.SystemAlertEmails = "ops@example.org,dev@example.org";
  r.SystemAlertPhones = "+15550101";
  r.AlertOnAgentLost = true;
  r.UpdaterEnabled = false;
  r.UpdaterMode = "automatic";
  r.UpdaterWindowStart = "02:30";
  r.UpdaterAgentEnabled = true;
  r.UpdaterAgentMode = "notify";
  r.UpdaterAgentWindowStart = "03:00";
  r.BrandLogoURL = "https://example.org/logo.png";
  r.BrandName = "Example Ops";
  r.ID = 0;
  return r;
}

class OvSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    secret::Setup(kKey);
    ResetForTesting();
  }
  void TearDown() override {
    ResetForTesting();
    secret::Reset();
  }

  // What a writer does: change the record and save it under the lock.
  base::Status Save(const OvSetting& record) {
    std::unique_lock lock(OvSettingsLock());
    OvSettings() = record;
    return SetOvSettings(store_.q());
  }
  base::Status SaveCurrent() {
    std::unique_lock lock(OvSettingsLock());
    return SetOvSettings(store_.q());
  }
  // A restart: a new pool on the same file and nothing in memory.
  base::Status Restart() {
    store_.Reopen();
    ResetForTesting();
    return LoadOvSettings(store_.q());
  }

  // The stored text of one column of row 0 (nullopt for NULL or no row).
  std::optional<std::string> Stored(const std::string& column) {
    auto rows = store_.pool().Query("SELECT \"" + column + "\" FROM ov_settings WHERE id = 0");
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows || rows->empty()) return std::nullopt;
    return rows->rows[0][0].AsText();
  }
  std::int64_t RowCount() {
    auto rows = store_.pool().Query("SELECT COUNT(*) FROM ov_settings");
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? rows->rows[0][0].AsInt().value_or(-1) : -1;
  }
  void Exec(const std::string& sql) {
    auto r = store_.pool().Exec(sql);
    ASSERT_TRUE(r) << r.error().message();
  }

  db::testing::ScratchStore store_;
};

TEST_F(OvSettingsTest, FreshStoreHasNoSettingsAndStaysWithoutRow) {
  ASSERT_TRUE(LoadOvSettings(store_.q()));
  EXPECT_EQ(ReadOvSettings(), OvSetting{});
  EXPECT_EQ(CurrentUpdaterValues(), UpdaterValues{});
  EXPECT_EQ(CurrentUpdaterValues().Mode, "notify");
  EXPECT_TRUE(CurrentUpdaterValues().Enabled);
  EXPECT_EQ(RowCount(), 0);
}

TEST_F(OvSettingsTest, EveryColumnRoundTripsWithSecretsEncryptedOnlyInTheStore) {
  ASSERT_TRUE(Save(FullRecord()));
  // Memory keeps the plain values.
  EXPECT_EQ(ReadOvSettings(), FullRecord());

  const OvSetting full = FullRecord();
  struct SecretCase {
    const char* column;
    std::optional<std::string> plain;
  } secrets[] = {
      {"smtp_password", full.SMTPPassword},
      {"twilio_password", full.TwilioPassword},
      {"twilio_api_secret", full.TwilioAPISecret},
      {"https_key_pem", full.HTTPSKeyPem},
  };
  for (const auto& c : secrets) {
    SCOPED_TRACE(c.column);
    auto stored = Stored(c.column);
    ASSERT_TRUE(stored);
    EXPECT_THAT(*stored, StartsWith("enc:"));
    EXPECT_THAT(*stored, Not(HasSubstr(*c.plain)));
    auto plain = secret::Decrypt(*stored);
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(*plain, *c.plain);
  }
  EXPECT_EQ(Stored("smtp_host"), "smtp.example");
  EXPECT_EQ(Stored("https_enabled"), "0");

  // After a restart the row is found again and reads back whole.
  ASSERT_TRUE(Restart());
  EXPECT_EQ(ReadOvSettings(), FullRecord());
  EXPECT_EQ(RowCount(), 1);
}

TEST_F(OvSettingsTest, EachSaveEncryptsThePlainValueOnce) {
  ASSERT_TRUE(Save(FullRecord()));
  auto first = Stored("smtp_password");
  ASSERT_TRUE(SaveCurrent());
  auto second = Stored("smtp_password");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);  // a fresh nonce per save
  auto plain = secret::Decrypt(*second);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "smtp-pass");  // not another "enc:" text
  EXPECT_EQ(ReadOvSettings().SMTPPassword, "smtp-pass");
  EXPECT_EQ(RowCount(), 1);
}

TEST_F(OvSettingsTest, SecretThatLooksEncryptedIsStillEncrypted) {
  OvSetting r;
  r.SMTPPassword = "enc:my-literal-password";
  ASSERT_TRUE(Save(r));
  auto stored = Stored("smtp_password");
  ASSERT_TRUE(stored);
  EXPECT_NE(*stored, "enc:my-literal-password");
  ASSERT_TRUE(Restart());
  EXPECT_EQ(ReadOvSettings().SMTPPassword, "enc:my-literal-password");
}

TEST_F(OvSettingsTest, PlainStoredSecretLoadsAsItIsAndIsEncryptedByTheNextSave) {
  Exec("INSERT INTO ov_settings (id, smtp_password, twilio_api_secret) VALUES (0, 'legacy-plain', '')");
  ASSERT_TRUE(LoadOvSettings(store_.q()));
  EXPECT_EQ(ReadOvSettings().SMTPPassword, "legacy-plain");
  EXPECT_EQ(ReadOvSettings().TwilioAPISecret, "");
  ASSERT_TRUE(SaveCurrent());
  EXPECT_THAT(Stored("smtp_password").value_or(""), StartsWith("enc:"));
  EXPECT_EQ(Stored("twilio_api_secret"), "");
}

TEST_F(OvSettingsTest, AbsentKeyIsSavedAsZeroAndAbsentFieldsWriteNull) {
  OvSetting r = FullRecord();
  r.ID.reset();
  ASSERT_TRUE(Save(r));
  EXPECT_EQ(ReadOvSettings().ID, 0);
  EXPECT_EQ(Stored("brand_name"), "Example Ops");

  {
    std::unique_lock lock(OvSettingsLock());
    OvSettings().BrandName.reset();
    OvSettings().SMTPPassword.reset();
    OvSettings().HTTPPort.reset();
    ASSERT_TRUE(SetOvSettings(store_.q()));
  }
  EXPECT_EQ(Stored("brand_name"), std::nullopt);
  EXPECT_EQ(Stored("smtp_password"), std::nullopt);
  EXPECT_EQ(Stored("http_port"), std::nullopt);
  EXPECT_EQ(RowCount(), 1);
}

TEST_F(OvSettingsTest, UndecryptableSecretIsReportedAndKeptUntilReplaced) {
  ASSERT_TRUE(Save(FullRecord()));
  const auto smtp_cipher = Stored("smtp_password");
  const auto key_cipher = Stored("https_key_pem");

  // Restart under another master key.
  secret::Setup(kOtherKey);
  log::CaptureLog capture(log::Level::kWarn);
  ASSERT_TRUE(Restart());

  OvSetting loaded = ReadOvSettings();
  EXPECT_EQ(loaded.SMTPPassword, std::nullopt);
  EXPECT_EQ(loaded.HTTPSKeyPem, std::nullopt);
  EXPECT_EQ(loaded.SMTPHost, "smtp.example");  // the rest still loads
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 4u);  // one per secret field
  EXPECT_THAT(lines[0], HasSubstr("field=smtp_password"));
  EXPECT_THAT(lines[3], HasSubstr("field=https_key_pem"));
  for (const auto& line : lines) {
    EXPECT_THAT(line, HasSubstr("level=WARN"));
    EXPECT_THAT(line, Not(HasSubstr(*smtp_cipher)));
    EXPECT_THAT(line, Not(HasSubstr("smtp-pass")));
  }

  // A save of other fields, or with an empty secret, writes back the stored text.
  {
    std::unique_lock lock(OvSettingsLock());
    OvSettings().BrandName = "Renamed";
    OvSettings().HTTPSKeyPem = "";
    ASSERT_TRUE(SetOvSettings(store_.q()));
  }
  EXPECT_EQ(Stored("smtp_password"), smtp_cipher);
  EXPECT_EQ(Stored("https_key_pem"), key_cipher);
  EXPECT_EQ(Stored("brand_name"), "Renamed");

  // A new value replaces it, under the current key.
  {
    std::unique_lock lock(OvSettingsLock());
    OvSettings().SMTPPassword = "new-pass";
    ASSERT_TRUE(SetOvSettings(store_.q()));
  }
  EXPECT_NE(Stored("smtp_password"), smtp_cipher);
  EXPECT_EQ(Stored("https_key_pem"), key_cipher);
  {
    std::unique_lock lock(OvSettingsLock());
    OvSettings().SMTPPassword.reset();  // no new value: the new text stays
    ASSERT_TRUE(SetOvSettings(store_.q()));
  }
  EXPECT_EQ(Stored("smtp_password"), std::nullopt);

  // Back under the first key the untouched secret reads again.
  secret::Setup(kKey);
  ASSERT_TRUE(Restart());
  EXPECT_EQ(ReadOvSettings().HTTPSKeyPem, FullRecord().HTTPSKeyPem);
  EXPECT_EQ(ReadOvSettings().BrandName, "Renamed");
}

TEST_F(OvSettingsTest, FailingReadIsAnErrorAndKeepsTheRecord) {
  ASSERT_TRUE(Save(FullRecord()));
  Exec("DROP TABLE ov_settings");
  auto loaded = LoadOvSettings(store_.q());
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error().message(), StartsWith("load server settings: "));
  EXPECT_EQ(ReadOvSettings(), FullRecord());
}

TEST_F(OvSettingsTest, FailedSaveReturnsTheErrorAndRestoresTheRecord) {
  OvSetting first = FullRecord();
  ASSERT_TRUE(Save(first));
  Exec(
      "CREATE TRIGGER refuse_settings BEFORE UPDATE ON ov_settings "
      "BEGIN SELECT RAISE(ABORT, 'settings refused'); END");

  OvSetting changed = first;
  changed.ServerURL = "https://elsewhere.example";
  changed.SMTPPassword = "changed-pass";
  auto saved = Save(changed);
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().message(), HasSubstr("settings refused"));
  EXPECT_EQ(ReadOvSettings(), first);
  EXPECT_EQ(Stored("server_url"), first.ServerURL);
}

TEST_F(OvSettingsTest, EncryptionFailureStoresNothing) {
  secret::Reset();
  OvSetting r;
  r.ServerURL = "https://orvalis.example";
  r.TwilioAPISecret = "api-secret";
  auto saved = Save(r);
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().message(), HasSubstr("encrypt twilio_api_secret"));
  EXPECT_EQ(RowCount(), 0);
  EXPECT_EQ(ReadOvSettings(), OvSetting{});  // as on the fresh store
}

TEST_F(OvSettingsTest, SyncCopiesUpdaterFieldsByTheirRules) {
  UpdaterValues changed{false, "automatic", "01:00", false, "automatic", "04:00"};
  struct Case {
    const char* name;
    std::optional<bool> enabled, agent_enabled;
    std::optional<std::string> mode, window, agent_mode, agent_window;
    UpdaterValues want;
  } cases[] = {
      {"all absent: flags and modes stay, windows clear", {}, {}, {}, {}, {}, {},
       {false, "automatic", "", false, "automatic", ""}},
      {"empty modes stay", {}, {}, "", "05:00", "", "06:00",
       {false, "automatic", "05:00", false, "automatic", "06:00"}},
      {"all present", true, true, "notify", "", "notify", "",
       {true, "notify", "", true, "notify", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_lock lock(OvSettingsLock());
    OvSetting& r = OvSettings();
    r.UpdaterEnabled = false;
    r.UpdaterMode = changed.Mode;
    r.UpdaterWindowStart = changed.WindowStart;
    r.UpdaterAgentEnabled = false;
    r.UpdaterAgentMode = changed.AgentMode;
    r.UpdaterAgentWindowStart = changed.AgentWindowStart;
    SyncUpdaterSettings();
    ASSERT_EQ(CurrentUpdaterValues(), changed);

    r.UpdaterEnabled = c.enabled;
    r.UpdaterMode = c.mode;
    r.UpdaterWindowStart = c.window;
    r.UpdaterAgentEnabled = c.agent_enabled;
    r.UpdaterAgentMode = c.agent_mode;
    r.UpdaterAgentWindowStart = c.agent_window;
    SyncUpdaterSettings();
    EXPECT_EQ(CurrentUpdaterValues(), c.want);
  }
}

TEST_F(OvSettingsTest, LoadHandsTheUpdaterFieldsOver) {
  ASSERT_TRUE(Save(FullRecord()));
  ASSERT_TRUE(Restart());
  EXPECT_EQ(CurrentUpdaterValues(), (UpdaterValues{false, "automatic", "02:30", true, "notify", "03:00"}));
}

}  // namespace
}  // namespace orvalis::ovsettings
