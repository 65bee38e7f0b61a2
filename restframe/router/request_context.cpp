/*
 * Drives one request through its handler chain and renders JSON answers. Run stores the chain and
 * route data and enters Next, which advances a single shared index, so nested Next calls from
 * middlewares continue the same walk instead of repeating handlers. Abort works by moving that
 * index past the end of any real chain.
 */
#include "restframe/router/request_context.h"

#include <limits>

namespace orvalis::router {

namespace {

// Half the maximum leaves room for the increments that Next still makes while nested calls unwind;
// the maximum itself would wrap to 0 and restart the chain.
constexpr std::size_t kAborted = std::numeric_limits<std::size_t>::max() / 2;

// Escapes what HTML would read specially; these bytes only occur inside
// strings of the JSON text, so a plain pass over the text is safe.
std::string EscapeHtmlChars(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the two remaining bytes of the three-byte character; the loop adds the third step.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string MarshalJson(const base::Json& value) { return EscapeHtmlChars(base::DumpJson(value)); }
std::string MarshalJson(const base::OrderedJson& value) { return EscapeHtmlChars(base::DumpJson(value)); }

std::string_view RequestContext::Param(std::string_view name) const {
  for (const auto& p : params_) {
    if (p.name == name) return p.value;
  }
  return {};
}

void RequestContext::Next() {
  ++index_;
  while (chain_ && index_ < chain_->size()) {
    (*chain_)[index_](*this);
    // With three handlers, if the first calls Next, the inner loop leaves the index at 3; this
    // step makes it 4 and the outer loop ends.
    ++index_;
  }
}

void RequestContext::Abort() { index_ = kAborted; }

base::Result<std::shared_ptr<WebSocket>> RequestContext::UpgradeWebSocket() {
  if (!upgrader_) return base::Fail("websocket: this connection cannot be upgraded");
  auto upgrader = std::move(upgrader_);
  // A moved-from std::function has an unspecified value, so it is cleared to make a second call
  // fail above.
  upgrader_ = nullptr;
  auto ws = upgrader();
  if (ws) response_.status = 101;
  return ws;
}

bool RequestContext::IsAborted() const { return index_ >= kAborted; }

void RequestContext::AbortWithStatus(int status) {
  response_.status = status;
  Abort();
}

void RequestContext::Set(std::string key, std::any value) {
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::move(key), std::move(value));
}

// The pointer refers into a vector, so a later Set that adds a key may invalidate it.
const std::any* RequestContext::Get(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return &v;
  }
  return nullptr;
}

void RequestContext::JSON(int status, const base::Json& value) {
  response_.status = status;
  response_.headers.Set("Content-Type", "application/json; charset=utf-8");
  response_.body = MarshalJson(value);
}

void RequestContext::Run(std::shared_ptr<const HandlersChain> chain, std::vector<PathParam> params,
                         std::string full_path) {
  chain_ = std::move(chain);
  params_ = std::move(params);
  full_path_ = std::move(full_path);
  // The increment in Next wraps this to 0, the first handler.
  index_ = static_cast<std::size_t>(-1);
  Next();
}

}  // namespace orvalis::router
