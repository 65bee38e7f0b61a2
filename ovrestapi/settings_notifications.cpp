// The outgoing e-mail, SMS and system alert routes, with the test sends.

#include <string>

#include "internal/ovsettings/ovsettings.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "ovrestapi/settings_internal.h"
#include "restframe/restresponse/restresponse.h"

namespace orvalis::ovrestapi::settings_internal {

namespace {

using db::models::OvSetting;
using restresponse::Code;
using restresponse::RestErrorRespond;

constexpr std::int64_t kDefaultSMTPPort = 587;

// Every member is a text, the port included, so a JSON number in smtpPort is refused with 400. The
// save and the test send read the same form.
struct EmailBody {
  std::string smtpHost, smtpPort, secure, fromName, fromEmail, smtpLogin, smtpPassword;
};

bool BindEmail(router::RequestContext& c, EmailBody& b) {
  return BindTexts(c, {{"smtpHost", &b.smtpHost},
                       {"smtpPort", &b.smtpPort},
                       {"secure", &b.secure},
                       {"fromName", &b.fromName},
                       {"fromEmail", &b.fromEmail},
                       {"smtpLogin", &b.smtpLogin},
                       {"smtpPassword", &b.smtpPassword}});
}

// The port goes out as text, the type that the PUT route takes. Only an unset port becomes "587"
// here; a stored 0 is shown as "0", though a test send treats it as 587.
void getEmailSettings(router::RequestContext& c) {
  auto s = ovsettings::ReadOvSettings();
  restresponse::RestSuccess(c, base::Json{{"smtpHost", s.SMTPHost.value_or("")},
                                          {"smtpPort", std::to_string(s.SMTPPort.value_or(kDefaultSMTPPort))},
                                          {"secure", s.SMTPSecure.value_or("")},
                                          {"fromName", s.SMTPFromName.value_or("")},
                                          {"fromEmail", s.SMTPFromEmail.value_or("")},
                                          {"smtpLogin", s.SMTPLogin.value_or("")},
                                          {"smtpPassword", SecretJson(s.SMTPPassword)}});
}

// A text member left out of the body empties its column. Port and password are the exceptions:
// they keep the stored value when nothing usable is sent.
void putEmailSettings(router::RequestContext& c) {
  EmailBody b;
  if (!BindEmail(c, b)) return;
  SaveChange(c, [&](OvSetting& s) {
    s.SMTPHost = Trimmed(b.smtpHost);
    s.SMTPSecure = Trimmed(b.secure);
    s.SMTPFromName = Trimmed(b.fromName);
    s.SMTPFromEmail = Trimmed(b.fromEmail);
    s.SMTPLogin = Trimmed(b.smtpLogin);
    std::string port = Trimmed(b.smtpPort);
    // With 2525 stored, " " trims to empty and "25x" is no number, so both keep 2525, while " 465
    // " stores 465. The separate test for empty avoids relying on how ParseDecimal treats an empty
    // text.
    if (auto n = apiutil::ParseDecimal(port); n && !port.empty()) s.SMTPPort = *n;
    SetSecret(s.SMTPPassword, b.smtpPassword);
  });
}

// Unset and 0 both mean the submission port, as the test send uses them.
std::int64_t TestPort(std::optional<std::int64_t> port) { return port.value_or(0) == 0 ? kDefaultSMTPPort : *port; }

// Tries the values of the form without storing them, and uses them as sent, without the trimming
// that a save applies.
void postTestEmailSettings(router::RequestContext& c) {
  EmailBody b;
  if (!BindEmail(c, b)) return;
  std::int64_t port = TestPort(apiutil::ParseDecimal(b.smtpPort));
  std::string password = b.smtpPassword;
  if (password == kRedacted) {
    // The stored password only goes to the server it was stored for.
    auto s = ovsettings::ReadOvSettings();
    if (b.smtpHost != s.SMTPHost.value_or("") || port != TestPort(s.SMTPPort) || b.smtpLogin != s.SMTPLogin.value_or("")) {
      RestErrorRespond(c, Code::BadRequest, "Enter the password to test other SMTP settings");
      return;
    }
    password = s.SMTPPassword.value_or("");
  }
  notifier::EmailConfig cfg{b.smtpHost, port, b.smtpLogin, password, b.fromName, b.fromEmail, b.secure};
  // The message goes to the form's own sender address, so the test needs no separate recipient.
  auto sent = Env().sendEmail(cfg, {b.fromEmail}, "Orvalis SMTP Test",
                              "This is a test email from Orvalis to verify your SMTP settings.");
  if (!sent) {
    RestErrorRespond(c, Code::Internal, "SMTP test failed", sent.error());
    return;
  }
  c.response().status = 204;
}

// The account SID wins, and the username stands in when it is unset or empty. Saving writes only
// the SID column, so a saved non-empty SID hides the username without removing it.
std::string StoredSid(const OvSetting& s) {
  std::string sid = s.TwilioAccountSid.value_or("");
  return sid.empty() ? s.TwilioUsername.value_or("") : sid;
}
std::string StoredToken(const OvSetting& s) {
  std::string token = s.TwilioAPISecret.value_or("");
  return token.empty() ? s.TwilioPassword.value_or("") : token;
}

void getSMSSettings(router::RequestContext& c) {
  auto s = ovsettings::ReadOvSettings();
  // Emptiness is judged after the fallback, so a token held only in the password column also shows
  // as the marker.
  std::string token = StoredToken(s);
  restresponse::RestSuccess(c, base::Json{{"provider", s.SmsProvider.value_or("")},
                                          {"fromNumber", s.SmsFromNumber.value_or("")},
                                          {"accountSid", StoredSid(s)},
                                          {"authToken", token.empty() ? base::Json(nullptr) : base::Json(kRedacted)}});
}

void putSMSSettings(router::RequestContext& c) {
  std::string provider, from, sid, token;
  if (!BindTexts(c, {{"provider", &provider}, {"fromNumber", &from}, {"accountSid", &sid}, {"authToken", &token}})) {
    return;
  }
  SaveChange(c, [&](OvSetting& s) {
    s.SmsProvider = Trimmed(provider);
    s.SmsFromNumber = Trimmed(from);
    s.TwilioAccountSid = Trimmed(sid);
    // Only the API secret column is written. When the token lives in the password column, the
    // marker leaves both as they are and StoredToken still finds it.
    SetSecret(s.TwilioAPISecret, token);
  });
}

void postTestSMSSettings(router::RequestContext& c) {
  std::string from, sid, token, number;
  if (!BindTexts(c, {{"fromNumber", &from}, {"accountSid", &sid}, {"authToken", &token}, {"testNumber", &number}})) {
    return;
  }
  if (token == kRedacted) {
    // The stored token only goes with the account it was stored for.
    auto s = ovsettings::ReadOvSettings();
    // The SID is compared with the one the SMS reader shows, fallback included, so a form that
    // sends back what it was given passes.
    if (sid != StoredSid(s)) {
      RestErrorRespond(c, Code::BadRequest, "Enter the auth token to test another account");
      return;
    }
    token = StoredToken(s);
  }
  // A number of nothing but spaces counts as missing, and this is settled before the sender is
  // called.
  if (Trimmed(number).empty()) {
    RestErrorRespond(c, Code::BadRequest, "Test number is required");
    return;
  }
  // Ten-digit numbers gain "+1" here, while from, SID and token go out as sent.
  auto sent = Env().sendSMS({sid, token, from}, {NormalizeTestNumber(number)}, "Orvalis SMS Test message.");
  if (!sent) {
    RestErrorRespond(c, Code::Internal, "SMS test failed", sent.error());
    return;
  }
  c.response().status = 204;
}

void getGlobalAlertSettings(router::RequestContext& c) {
  auto s = ovsettings::ReadOvSettings();
  restresponse::RestSuccess(c, base::Json{{"systemAlertEmails", s.SystemAlertEmails.value_or("")},
                                          {"systemAlertPhones", s.SystemAlertPhones.value_or("")},
                                          {"alertOnAgentLost", s.AlertOnAgentLost.value_or(false)}});
}

void putGlobalAlertSettings(router::RequestContext& c) {
  std::string emails, phones;
  bool agent_lost = false;
  if (!BindTexts(c, {{"systemAlertEmails", &emails}, {"systemAlertPhones", &phones}},
                 {{"alertOnAgentLost", &agent_lost}})) {
    return;
  }
  SaveChange(c, [&](OvSetting& s) {
    s.SystemAlertEmails = Trimmed(emails);
    s.SystemAlertPhones = Trimmed(phones);
    s.AlertOnAgentLost = agent_lost;
  });
}

}  // namespace

void RegisterEmail(router::Router& r, const std::function<router::HandlerFunc(router::HandlerFunc)>& admin) {
  r.GET("/settings/settings/email", {admin(getEmailSettings)});
  r.PUT("/settings/settings/email", {admin(putEmailSettings)});
  r.POST("/settings/settings/email/test", {admin(postTestEmailSettings)});
}

// The system alert routes are registered together with the SMS ones; e-mail has its own function.
void RegisterMessaging(router::Router& r, const std::function<router::HandlerFunc(router::HandlerFunc)>& admin) {
  r.GET("/settings/settings/sms", {admin(getSMSSettings)});
  r.PUT("/settings/settings/sms", {admin(putSMSSettings)});
  r.POST("/settings/settings/sms/test", {admin(postTestSMSSettings)});
  r.GET("/settings/settings/alerts", {admin(getGlobalAlertSettings)});
  r.PUT("/settings/settings/alerts", {admin(putGlobalAlertSettings)});
}

}  // namespace orvalis::ovrestapi::settings_internal
