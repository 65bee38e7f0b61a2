#pragma once
// Event-stream addressing: ties streams to signed-in users. A stream is
// filed under the caller's session key (so one sign-in's streams close
// together) and under the uid "user:<id>" or "admin:<id>" (so events reach
// one user, or every connected administrator). No state of its own; safe
// from any thread, and no call waits on a stream.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "restframe/router/request_context.h"
#include "ssebroker/broker.h"

namespace orvalis::ssebroker {

using SSEEventType = std::string_view;

// "admin:<id>" for an administrator, else "user:<id>".
std::string StreamUID(std::int64_t userID, bool admin);

// Opens the caller's stream; an empty key or user id 0 (an admin-code
// sign-in) opens nothing and writes nothing.
void NewSession(router::RequestContext& c, const std::string& authKey, std::int64_t userID, bool admin,
                Broker& broker = DefaultBroker());

base::Status BroadcastEvent(SSEEventType eventType, const base::Json& data, Broker& broker = DefaultBroker());
// To every connected administrator; with none connected nothing is created
// (no id is used, so nothing can be replayed later).
base::Status BroadcastAdminEvent(SSEEventType eventType, const base::Json& data, Broker& broker = DefaultBroker());
// To both uid forms of the user, whatever the admin flag of each stream.
base::Status SendUserIDEvent(std::int64_t userID, SSEEventType eventType, const base::Json& data,
                             Broker& broker = DefaultBroker());

// Row-ordered payloads (OrderedJson).
base::Status BroadcastOrderedEvent(SSEEventType eventType, const base::OrderedJson& data,
                                   Broker& broker = DefaultBroker());
base::Status SendUserIDOrderedEvent(std::int64_t userID, SSEEventType eventType, const base::OrderedJson& data,
                                    Broker& broker = DefaultBroker());

void ShutdownUserSSESessions(std::int64_t userID, Broker& broker = DefaultBroker());
// Signals every connected uid (administrators first); returns how many.
int ShutdownAllSSESessions(Broker& broker = DefaultBroker());
void ShutdownAuthkeySession(std::string_view authKey, Broker& broker = DefaultBroker());

}  // namespace orvalis::ssebroker
