#pragma once
// RequestContext is what every middleware and handler receives: the request,
// the response being built, the path parameters of the matched route, a
// cancellation Context, per-request values ("user") and the chain position.
//
// Chain semantics: the handlers run in order; a middleware may call Next()
// to run the rest of the chain and then continue (a logger), or simply
// return, and the next handler runs; Abort() stops the chain after the
// current handler. One context serves one request on one thread.

#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "restframe/router/request.h"

namespace orvalis::router {

class RequestContext;
using HandlerFunc = std::function<void(RequestContext&)>;
using HandlersChain = std::vector<HandlerFunc>;

struct PathParam {
  std::string name;
  std::string value;
};

class RequestContext {
 public:
  RequestContext(Request& request, Response& response, base::Context ctx)
      : request_(request), response_(response), ctx_(std::move(ctx)) {}
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  Request& request() { return request_; }
  const Request& request() const { return request_; }
  Response& response() { return response_; }
  // Ends when the client goes away or the server gives up on the request
  // (forced stop).
  const base::Context& context() const { return ctx_; }

  // The value of a path parameter (":id"), or the empty text.
  std::string_view Param(std::string_view name) const;
  // The matched route pattern ("/jobs/:id"); empty on the not-found chain.
  const std::string& FullPath() const { return full_path_; }
  // The peer's IP address.
  const std::string& ClientIP() const { return request_.remote_ip; }

  void Next();
  void Abort();
  bool IsAborted() const;
  void AbortWithStatus(int status);

  void Set(std::string key, std::any value);
  // The value under `key`, or null when absent.
  const std::any* Get(std::string_view key) const;
  template <typename T>
  const T* Value(std::string_view key) const {
    const std::any* v = Get(key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }

  // Takes the connection over as a WebSocket: the frame answers the
  // handshake (no subprotocol, no compression, any Origin) and hands the
  // socket over; the request's answer is then the 101. A request that is no
  // valid handshake gets the frame's own refusal and the call fails with
  // the reason. Blocks until the handshake is done; call at most once.
  base::Result<std::shared_ptr<WebSocket>> UpgradeWebSocket();
  using WebSocketUpgrader = std::function<base::Result<std::shared_ptr<WebSocket>>()>;
  // For the frame: how this request upgrades.
  void SetWebSocketUpgrader(WebSocketUpgrader upgrader) { upgrader_ = std::move(upgrader); }

  // The router's JSON rendering: `Content-Type` "application/json;
  // charset=utf-8" and the value as JSON text.
  void JSON(int status, const base::Json& value);

  // For the router: runs `chain` from its start with these parameters.
  void Run(std::shared_ptr<const HandlersChain> chain, std::vector<PathParam> params, std::string full_path);

 private:
  Request& request_;
  Response& response_;
  base::Context ctx_;
  std::shared_ptr<const HandlersChain> chain_;
  std::size_t index_ = 0;
  std::vector<PathParam> params_;
  std::string full_path_;
  std::vector<std::pair<std::string, std::any>> values_;
  WebSocketUpgrader upgrader_;
};

// JSON text as every answer writes it: compact, invalid UTF-8 replaced, and
// `<`, `>`, `&`, U+2028 and U+2029 escaped (so answers are safe to embed in
// HTML). Object keys come out sorted for Json, in insertion order for
// OrderedJson.
std::string MarshalJson(const base::Json& value);
std::string MarshalJson(const base::OrderedJson& value);

}  // namespace orvalis::router
