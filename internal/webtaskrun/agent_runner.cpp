/*
 * Runs a web task through a connected remote agent: the request goes out as one "webtask.run"
 * message and the reply is decoded into a WebTaskResult. Send finds the connection, checks the
 * request, builds the JSON payload, waits for the reply and sorts it by type, turning
 * "webtask.error" and unexpected types into errors. The limit put in the payload and the local
 * wait come from the same conversion, so the two stay in step.
 */
#include "internal/webtaskrun/agent_runner.h"

#include <chrono>

#include "internal/agentmux/manager.h"
#include "internal/base/json.h"
#include "internal/webtaskrun/request.h"

namespace orvalis::webtaskrun {

namespace {

// The agent's default when it is told no limit.
constexpr std::int64_t kDefaultTimeoutMs = 30000;

// The limit the agent is told, in milliseconds.
std::int64_t ToldTimeoutMs(base::Duration timeout) {
  // Whole milliseconds only, with the fraction dropped: 2900us becomes 2, while 500us becomes 0,
  // which then counts as no limit and gives 30000.
  auto timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  return timeout_ms == 0 ? kDefaultTimeoutMs : static_cast<std::int64_t>(timeout_ms);
}

base::OrderedJson RequestPayload(std::string_view method, std::string_view url,
                                 const std::optional<HeaderMap>& headers, const std::optional<std::string>& body,
                                 base::Duration timeout) {
  base::OrderedJson payload = base::OrderedJson::object();
  payload["method"] = std::string(method);
  payload["url"] = std::string(url);
  // Absent headers go out as null and an empty set as {}, so the agent can tell them apart.
  if (headers) {
    payload["headers"] = base::OrderedJson::object();
    for (const auto& [name, value] : *headers) payload["headers"][name] = value;
  } else {
    payload["headers"] = nullptr;
  }
  // Base64 carries bytes that JSON text cannot hold, such as 0xff. No body is null, an empty body
  // is "".
  payload["body"] = body ? base::OrderedJson(Base64Encode(*body)) : base::OrderedJson(nullptr);
  payload["timeoutMs"] = ToldTimeoutMs(timeout);
  return payload;
}

base::Error DecodeError(std::string_view what) {
  return base::Error("decode webtask.run.ok reply: " + std::string(what));
}

// Missing members and null read as zero values, as the agent protocol's
// other replies do; a member of the wrong type is an error.
base::Status DecodeOk(const std::string& text, std::size_t max_body, WebTaskResult& result) {
  auto parsed = base::ParseOrderedJson(text);
  if (!parsed) return base::Fail(parsed.error());
  const auto& p = *parsed;
  if (p.is_null()) return base::Ok();
  if (!p.is_object()) return base::Fail(DecodeError("payload is not an object"));
  // Leaves `out` untouched for a missing or null member, so the caller's initial 0 stands; 1.5 or
  // "200" is an error.
  auto integer = [&](const char* key, std::int64_t& out) -> base::Status {
    auto it = p.find(key);
    if (it == p.end() || it->is_null()) return base::Ok();
    if (!it->is_number_integer()) return base::Fail(DecodeError(std::string(key) + " is not an integer"));
    out = it->get<std::int64_t>();
    return base::Ok();
  };
  std::int64_t status = 0, latency_ms = 0;
  if (auto ok = integer("statusCode", status); !ok) return ok;
  if (auto ok = integer("latencyMs", latency_ms); !ok) return ok;
  if (auto it = p.find("responseHeaders"); it != p.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail(DecodeError("responseHeaders is not an object"));
    for (const auto& [name, value] : it->items()) {
      if (!value.is_string()) return base::Fail(DecodeError("responseHeaders." + name + " is not text"));
      // Each name comes with one string, stored as a one-element list. Names with the same
      // canonical form share an entry, so the later one replaces the earlier.
      result.ResponseHeaders[CanonicalHeaderKey(name)] = {value.get<std::string>()};
    }
  }
  if (auto it = p.find("responseBody"); it != p.end() && !it->is_null()) {
    if (!it->is_string()) return base::Fail(DecodeError("responseBody is not text"));
    const auto& body = it->get_ref<const std::string&>();
    // The size is taken before the cut: with max_body 5, "hello agent" is kept as "hello" with
    // size 11.
    result.ResponseBodySize = static_cast<std::int64_t>(body.size());
    result.ResponseBody = body.substr(0, max_body);
  }
  result.StatusCode = static_cast<int>(status);
  result.Latency = std::chrono::milliseconds(latency_ms);
  return base::Ok();
}

// An unreadable payload or a message that is not text gives an empty string, so Send still reports
// an agent error, only without details.
std::string ErrorMessage(const std::string& text) {
  auto parsed = base::ParseJson(text);
  if (!parsed || !parsed->is_object()) return {};
  auto it = parsed->find("message");
  return it != parsed->end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

base::Result<WebTaskResult> AgentRunner::Send(const base::Context& ctx, std::string_view method,
                                              std::string_view url, const std::optional<HeaderMap>& headers,
                                              const std::optional<std::string>& body, base::Duration timeout,
                                              std::string_view /*credential_header*/) const {
  auto conn = agentmux::DefaultManager().Get(AgentID);
  if (!conn) return base::Fail("agent not connected");
  // The agent would put these on the wire as they are.
  if (auto ok = ValidateRequest(method, url, headers); !ok) return base::Fail(ok.error());

  // The grace is added to the limit the agent was told, not to the raw timeout: a timeout of 0
  // waits up to 30 s plus 5 s, or until ctx ends if that is sooner.
  auto bounded = base::WithTimeout(ctx, std::chrono::milliseconds(ToldTimeoutMs(timeout)) + kAgentReplyGrace);
  auto reply = conn->Request(bounded.ctx, "webtask.run", RequestPayload(method, url, headers, body, timeout));
  // Comes before the reply is looked at, so the error returns below need no cancel of their own.
  bounded.cancel();
  if (!reply) return base::Fail(reply.error());
  if (reply->type == "webtask.error") return base::Fail("agent error: " + ErrorMessage(reply->payload));
  if (reply->type != "webtask.run.ok") return base::Fail("unexpected response type: " + reply->type);

  WebTaskResult result;
  if (auto ok = DecodeOk(reply->payload, max_body_bytes_, result); !ok) return base::Fail(ok.error());
  // The request fields repeat the arguments; nothing about the request is read from the reply.
  result.RequestURL = std::string(url);
  result.RequestMethod = std::string(method);
  result.RequestHeaders = headers;
  result.RequestBody = body;
  return result;
}

}  // namespace orvalis::webtaskrun
