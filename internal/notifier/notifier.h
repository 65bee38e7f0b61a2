#pragma once
// The senders that put a finished alert on the wire: a signed JSON post to a
// webhook and one SMS API request per phone number. They keep nothing
// between calls and read no settings: everything comes in through their
// configuration records. Each call blocks its caller for the exchange
// (bounded by time-outs); any number of calls may run at once from any
// threads, sharing the one HTTP client.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/webtaskrun/local_runner.h"

namespace orvalis::notifier {

struct EmailConfig {
  std::string Host;
  std::int64_t Port = 0;
  std::string Login;
  std::string Password;  // in clear
  std::string FromName;
  std::string FromEmail;
  std::string Secure;  // "ssl", "starttls", anything else: no encryption
};

struct SMSConfig {
  std::string AccountSid;
  std::string AuthToken;  // an account auth token or an API secret, in clear
  std::string FromNumber;
};

struct WebhookConfig {
  std::string URL;
  std::string Secret;  // in clear; empty means unsigned
};

// The client the senders share: http and https only, no redirect followed.
std::shared_ptr<webtaskrun::Client> NewSenderClient(webtaskrun::ClientOptions options = {});

class SMSSender {
 public:
  static constexpr const char* kDefaultAPIBase = "https://api.twilio.com";

  explicit SMSSender(std::shared_ptr<webtaskrun::Client> client, std::string api_base = kDefaultAPIBase);

  // One request per number, in order; a failing number is logged and the
  // rest are still tried. The error is the latest failing number's.
  base::Status SendSMS(const SMSConfig& cfg, const std::vector<std::string>& to, const std::string& message) const;

 private:
  webtaskrun::LocalRunner runner_;
  std::string api_base_;
};

class WebhookSender {
 public:
  explicit WebhookSender(std::shared_ptr<webtaskrun::Client> client, const base::Clock* clock = &base::SystemClock());

  // Posts the compact JSON of `payload`; success is a 2xx answer.
  base::Status SendWebhook(const WebhookConfig& cfg, const std::string& event, const base::OrderedJson& payload) const;

 private:
  webtaskrun::LocalRunner runner_;
  const base::Clock* clock_;
};

// The payload of the webhook test (event "ping").
base::OrderedJson WebhookTestPayload(const base::Clock& clock = base::SystemClock());

// The lower-case hex HMAC-SHA256 of `body` under `secret`.
std::string WebhookSignature(const std::string& secret, const std::string& body);

}  // namespace orvalis::notifier
