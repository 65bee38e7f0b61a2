/*
 * Serves the administrators' webhook routes: list, create, read, update, delete and a test
 * delivery. A sent body is bound to a payload and checked before a row is written, and rows go out
 * only through one JSON form that hides the secret behind a marker. Secrets are stored encrypted.
 * The handlers share one process-wide environment holding the store, clock and sender, which the
 * router function must fill before requests arrive.
 */
#include "ovrestapi/webhooks.h"

#include <optional>
#include <string>

#include "internal/base/text.h"
#include "internal/secret/secret.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "restframe/restresponse/restresponse.h"
#include "restframe/router/bind.h"

namespace orvalis::ovrestapi {

namespace {

using db::models::Webhook;
using restresponse::Code;
using restresponse::RestErrorRespond;

// Shown in answers in place of a stored secret. When it comes back, an update leaves the secret
// untouched and a test uses the stored one, so a client can edit a webhook without knowing its
// secret.
constexpr std::string_view kRedacted = "<redacted>";

// Created on first use and never freed, so handlers can use it until the process ends. Access
// takes no lock, which is why it must be filled before request threads run.
WebhooksEnv& Env() {
  static auto* env = new WebhooksEnv();
  return *env;
}
const db::Query& Q() { return *Env().q; }

// The id matters only to the test route, where 0 means that no stored row is named; an update
// takes its row from the path.
struct Payload {
  std::int64_t id = 0;
  std::string name, url, secret, events;
  bool enabled = false;
};

// Answers a failure itself, so a caller just returns on nullopt.
std::optional<Payload> BindPayload(router::RequestContext& c) {
  auto body = router::ParseJsonBody(c.request());
  Payload p;
  if (body) {
    router::JsonBinder b(*body);
    b.Field("id", p.id)
        .Field("name", p.name)
        .Field("url", p.url)
        .Field("secret", p.secret)
        .Field("events", p.events)
        .Field("enabled", p.enabled);
    // Folds a field of the wrong type into the same error as malformed JSON, so both get one
    // answer.
    if (!b.status()) body = base::Fail(b.status().error());
  }
  if (!body) {
    RestErrorRespond(c, Code::BadRequest, "Invalid JSON");
    return std::nullopt;
  }
  return p;
}

// Trimming serves the check alone: the values are stored as sent, outer spaces included.
bool ValidNameAndURL(router::RequestContext& c, const Payload& p) {
  if (base::TrimSpace(p.name).empty()) {
    RestErrorRespond(c, Code::BadRequest, "Name is required");
    return false;
  }
  if (base::TrimSpace(p.url).empty()) {
    RestErrorRespond(c, Code::BadRequest, "URL is required");
    return false;
  }
  return true;
}

base::OrderedJson WebhookJson(const Webhook& w) {
  base::OrderedJson j;
  j["id"] = w.ID.value_or(0);
  j["name"] = w.Name;
  j["url"] = w.URL;
  // A client can tell whether a secret is set, but not what it is: the marker when there is one,
  // null when there is none.
  j["secret"] = w.Secret && !w.Secret->empty() ? base::OrderedJson(kRedacted) : base::OrderedJson(nullptr);
  j["events"] = w.Events;
  j["enabled"] = w.Enabled.value_or(false);
  j["createdAt"] = apiutil::TimeJson(w.CreatedAt);
  j["updatedAt"] = apiutil::TimeJson(w.UpdatedAt);
  return j;
}

// The stored form of a sent secret: encrypted, or none for the empty text.
base::Status SetSecret(Webhook& w, const std::string& secret) {
  if (secret.empty()) {
    w.Secret.reset();
    return base::Ok();
  }
  // The row is assigned only once encryption has succeeded.
  auto encrypted = secret::Encrypt(secret);
  if (!encrypted) return base::Fail(encrypted.error());
  w.Secret = std::move(*encrypted);
  return base::Ok();
}

// The row of the path id; answers and returns nullopt when there is none.
std::optional<Webhook> Load(router::RequestContext& c) {
  auto row = Q().Webhook.Where(Q().Webhook.ID.Eq(apiutil::Atoi64(c.Param("id")))).Take();
  if (!row) {
    if (apiutil::IsNotFound(row.error())) {
      RestErrorRespond(c, Code::NotFound, "Webhook not found");
    } else {
      RestErrorRespond(c, Code::Internal, "Failed to load webhook", row.error());
    }
    return std::nullopt;
  }
  return *row;
}

void listWebhooks(router::RequestContext& c) {
  // The id settles the order among equal names, so the list does not shuffle between calls.
  auto rows = Q().Webhook.Order(Q().Webhook.Name.Asc()).Order(Q().Webhook.ID.Asc()).Find();
  if (!rows) {
    RestErrorRespond(c, Code::Internal, "Failed to list webhooks", rows.error());
    return;
  }
  base::OrderedJson out = base::OrderedJson::array();
  for (const auto& w : *rows) out.push_back(WebhookJson(w));
  restresponse::RestSuccess(c, out);
}

void createWebhook(router::RequestContext& c) {
  auto p = BindPayload(c);
  if (!p || !ValidNameAndURL(c, *p)) return;
  Webhook w;
  w.Name = p->name;
  w.URL = p->url;
  w.Events = p->events;
  w.Enabled = p->enabled;
  // One clock reading for both, so a new row has equal times.
  w.CreatedAt = w.UpdatedAt = Env().clock->Now();
  base::Status stored = SetSecret(w, p->secret);
  if (stored) {
    if (auto n = Q().Webhook.Create(w); !n) stored = base::Fail(n.error());
  }
  if (!stored) {
    RestErrorRespond(c, Code::Internal, "Failed to create webhook", stored.error());
    return;
  }
  restresponse::RestSuccess(c, WebhookJson(w));
}

void getWebhook(router::RequestContext& c) {
  if (auto w = Load(c)) restresponse::RestSuccess(c, WebhookJson(*w));
}

// The checks run body, row, then fields: malformed JSON answers 400 even for an unknown id, and an
// unknown id answers 404 even when the name is empty.
void updateWebhook(router::RequestContext& c) {
  auto p = BindPayload(c);
  if (!p) return;
  auto w = Load(c);
  if (!w || !ValidNameAndURL(c, *p)) return;
  w->Name = p->name;
  w->URL = p->url;
  w->Events = p->events;
  w->Enabled = p->enabled;
  w->UpdatedAt = Env().clock->Now();
  // Three cases: the marker keeps the stored secret, empty text removes it, and other text is
  // encrypted and replaces it.
  base::Status stored = p->secret == kRedacted ? base::Ok() : SetSecret(*w, p->secret);
  if (stored) {
    // Every column but the key and the creation time.
    db::ColumnMap row = {{"name", db::Bind(w->Name)},         {"url", db::Bind(w->URL)},
                         {"secret", db::Bind(w->Secret)},     {"events", db::Bind(w->Events)},
                         {"enabled", db::Bind(w->Enabled)},   {"updated_at", db::Bind(w->UpdatedAt)}};
    // A row deleted since it was loaded matches nothing here. The count of zero is turned into an
    // error, as the update would otherwise look successful.
    auto n = Q().Webhook.Where(Q().Webhook.ID.Eq(*w->ID)).Updates(row);
    if (!n) {
      stored = base::Fail(n.error());
    } else if (*n == 0) {
      stored = base::Fail(db::ErrRecordNotFound());
    }
  }
  if (!stored) {
    RestErrorRespond(c, Code::Internal, "Failed to update webhook", stored.error());
    return;
  }
  restresponse::RestSuccess(c, WebhookJson(*w));
}

void deleteWebhook(router::RequestContext& c) {
  // The count is not examined, so deleting an id without a row also answers 204.
  auto n = Q().Webhook.Where(Q().Webhook.ID.Eq(apiutil::Atoi64(c.Param("id")))).Delete();
  if (!n) {
    RestErrorRespond(c, Code::Internal, "Failed to delete webhook", n.error());
    return;
  }
  c.response().status = 204;
}

// The secret a test signs with: the one sent, or with the marker the stored
// one of the named row (none without such a row).
base::Result<std::string> TestSecret(const Payload& p) {
  // Sent text is used as it is, including the empty text, without looking at the store.
  if (p.secret != kRedacted) return p.secret;
  if (p.id == 0) return std::string();
  auto row = Q().Webhook.Where(Q().Webhook.ID.Eq(p.id)).Take();
  if (!row) {
    if (apiutil::IsNotFound(row.error())) return std::string();
    return base::Fail(row.error());
  }
  if (!row->Secret || row->Secret->empty()) return std::string();
  auto plain = secret::Decrypt(*row->Secret);
  if (!plain) return base::Fail(base::Wrap(plain.error(), "stored webhook secret"));
  return plain;
}

// Tries the settings as sent and stores nothing, so edits can be tested before they are saved. The
// URL comes from the body even when the secret comes from the row.
void testWebhook(router::RequestContext& c) {
  auto p = BindPayload(c);
  if (!p) return;
  auto key = TestSecret(*p);
  // If the secret cannot be obtained nothing is sent, and that error is reported as the failed
  // test.
  base::Status sent = key ? Env().sendWebhook({p->url, *key}, "ping", notifier::WebhookTestPayload(*Env().clock))
                          : base::Status(base::Fail(key.error()));
  if (!sent) {
    RestErrorRespond(c, Code::Internal, "Webhook test failed", sent.error());
    return;
  }
  base::OrderedJson out;
  out["ok"] = true;
  out["message"] = "Webhook test successful";
  restresponse::RestSuccess(c, out);
}

}  // namespace

void webhooksRouter(router::Router& r, WebhooksEnv env) {
  if (!env.sendWebhook) {
    env.sendWebhook = [](const notifier::WebhookConfig& cfg, const std::string& event,
                         const base::OrderedJson& payload) {
      // Built at the first delivery and shared by later ones; the language guarantees a single
      // construction even when two requests arrive together.
      static const notifier::WebhookSender sender(notifier::NewSenderClient());
      return sender.SendWebhook(cfg, event, payload);
    };
  }
  // Comes after the default sender is filled in, so handlers can call it without checking.
  Env() = std::move(env);
  auto admin = [](router::HandlerFunc f) { return apiutil::adminFunc(std::move(f)); };
  auto g = r.Group("/webhooks");
  g.GET("", {admin(listWebhooks)});
  g.POST("", {admin(createWebhook)});
  g.GET("/:id", {admin(getWebhook)});
  g.PUT("/:id", {admin(updateWebhook)});
  g.DELETE("/:id", {admin(deleteWebhook)});
  g.POST("/test", {admin(testWebhook)});
}

}  // namespace orvalis::ovrestapi
