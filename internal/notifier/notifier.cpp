#include "internal/notifier/notifier.h"

#include <fmt/format.h>

#include <chrono>

#include "internal/base/base64.h"
#include "internal/log/log.h"
#include "webutil/jwt.h"

namespace orvalis::notifier {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kWebhookTimeout = 10s;
constexpr base::Duration kSMSTimeout = 10s;

log::Logger Log() { return log::Logger().With({{"component", "notifier"}}); }

std::int64_t UnixSeconds(const base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Percent-encoding of everything but the unreserved bytes; in form fields a
// blank is "+".
std::string Escape(std::string_view s, bool form) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (form && c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The runner's own phase ("execute request: ...") gives way to ours.
const base::Error& Cause(const base::Error& e) { return e.cause() != nullptr ? *e.cause() : e; }

// What the SMS API said about a refused request, without echoing anything
// we sent.
std::string RefusalText(const webtaskrun::WebTaskResult& r) {
  std::string text = fmt::format("SMS API returned status {}", r.StatusCode);
  auto body = base::ParseJson(r.ResponseBody);
  if (body && body->is_object()) {
    auto it = body->find("message");
    if (it != body->end() && it->is_string()) text += ": " + it->get<std::string>();
  }
  return text;
}

}  // namespace

std::shared_ptr<webtaskrun::Client> NewSenderClient(webtaskrun::ClientOptions options) {
  options.follow_redirects = false;
  return std::make_shared<webtaskrun::Client>(std::move(options));
}

SMSSender::SMSSender(std::shared_ptr<webtaskrun::Client> client, std::string api_base)
    : runner_(std::move(client)), api_base_(std::move(api_base)) {
  while (!api_base_.empty() && api_base_.back() == '/') api_base_.pop_back();
}

base::Status SMSSender::SendSMS(const SMSConfig& cfg, const std::vector<std::string>& to,
                                const std::string& message) const {
  if (cfg.AccountSid.empty()) return base::Fail("twilio account SID not provided");
  if (cfg.AuthToken.empty()) return base::Fail("twilio auth token / API secret not provided");
  if (cfg.FromNumber.empty()) return base::Fail("twilio 'from' number not provided");

  const std::string url = api_base_ + "/2010-04-01/Accounts/" + Escape(cfg.AccountSid, false) + "/Messages.json";
  const webtaskrun::HeaderMap headers = {
      {"Authorization", "Basic " + base::Base64Encode(cfg.AccountSid + ":" + cfg.AuthToken)},
      {"Content-Type", "application/x-www-form-urlencoded"},
      {"Accept", "application/json"},
  };
  base::Status last = base::Ok();
  for (const auto& number : to) {
    std::string body = "To=" + Escape(number, true) + "&From=" + Escape(cfg.FromNumber, true) +
                       "&Body=" + Escape(message, true);
    auto answer =
        runner_.Execute(base::Context::Background(), "POST", url, headers, std::move(body), kSMSTimeout, "Authorization");
    base::Status failed = base::Ok();
    if (!answer) {
      failed = base::Fail(base::Wrap(Cause(answer.error()), "send SMS request"));
    } else if (answer->StatusCode < 200 || answer->StatusCode > 299) {
      failed = base::Fail(RefusalText(*answer));
    }
    if (!failed) {
      Log().Error("send SMS", {{"error", failed.error()}, {"to", number}});
      last = failed;
      continue;
    }
    auto doc = base::ParseJson(answer->ResponseBody);
    std::string sid;
    if (doc && doc->is_object() && doc->contains("sid") && (*doc)["sid"].is_string()) sid = (*doc)["sid"];
    if (sid.empty()) {
      Log().Warn("SMS sent but no SID returned", {{"to", number}});
    } else {
      Log().Debug("SMS sent successfully", {{"sid", sid}, {"to", number}});
    }
  }
  return last;
}

WebhookSender::WebhookSender(std::shared_ptr<webtaskrun::Client> client, const base::Clock* clock)
    : runner_(std::move(client)), clock_(clock) {}

base::Status WebhookSender::SendWebhook(const WebhookConfig& cfg, const std::string& event,
                                        const base::OrderedJson& payload) const {
  if (cfg.URL.empty()) return base::Fail("webhook URL not provided");
  std::string body;
  try {
    body = base::DumpJson(payload);
  } catch (const std::exception& e) {
    return base::Fail(base::Wrap(base::Error(e.what()), "marshal webhook payload"));
  }
  webtaskrun::HeaderMap headers = {
      {"Content-Type", "application/json"},
      {"User-Agent", "Orvalis-Webhook/1.0"},
      {"X-Orvalis-Event", event},
      {"X-Orvalis-Timestamp", std::to_string(UnixSeconds(*clock_))},
  };
  if (!cfg.Secret.empty()) headers["X-Orvalis-Signature"] = WebhookSignature(cfg.Secret, body);
  if (auto valid = webtaskrun::ValidateRequest("POST", cfg.URL, headers); !valid) {
    return base::Fail(base::Wrap(Cause(valid.error()), "create webhook request"));
  }
  auto answer = runner_.Execute(base::Context::Background(), "POST", cfg.URL, headers, std::move(body), kWebhookTimeout);
  if (!answer) {
    const auto& e = answer.error();
    // A URL the validation let through but libcurl cannot parse is still a
    // request that could not be built.
    if (e.message().starts_with("create request")) return base::Fail(base::Wrap(Cause(e), "create webhook request"));
    return base::Fail(base::Wrap(Cause(e), "execute webhook request"));
  }
  if (answer->StatusCode < 200 || answer->StatusCode > 299) {
    return base::Fail(base::Errorf("webhook returned status {}", answer->StatusCode));
  }
  return base::Ok();
}

base::OrderedJson WebhookTestPayload(const base::Clock& clock) {
  base::OrderedJson out = base::OrderedJson::object();
  out["ping"] = true;
  out["timestamp"] = UnixSeconds(clock);
  out["message"] = "Orvalis webhook test ping";
  return out;
}

std::string WebhookSignature(const std::string& secret, const std::string& body) {
  auto mac = webutil::HmacSha256(secret, body);
  if (!mac) return "";
  std::string hex;
  hex.reserve(64);
  for (unsigned char c : *mac) hex += fmt::format("{:02x}", c);
  return hex;
}

}  // namespace orvalis::notifier
