#pragma once
// Shared by the settings route files: the environment handed to
// settingsRouter and the steps every change shares.

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/db/models/models.h"
#include "ovrestapi/settings.h"
#include "restframe/router/request_context.h"

namespace orvalis::ovrestapi::settings_internal {

inline constexpr std::string_view kRedacted = "<redacted>";

SettingsEnv& Env();

// Binds text members of the body into the given strings (absent: empty);
// answers "Invalid JSON" and returns false when the body is no object or a
// member is not a text.
bool BindTexts(router::RequestContext& c, std::initializer_list<std::pair<std::string_view, std::string*>> fields,
               std::initializer_list<std::pair<std::string_view, bool*>> flags = {});

// Applies `change` to the row under its write lock and saves it: 204, or
// 14 "Error saving settings" with the store's error (memory then keeps the
// stored values). Returns whether it saved.
bool SaveChange(router::RequestContext& c, const std::function<void(db::models::OvSetting&)>& change);

std::string Trimmed(std::string_view text);
// "<redacted>" for a stored non-empty secret, else null.
base::Json SecretJson(const std::optional<std::string>& secret);
// A sent secret replaces the stored one unless it is empty or the marker.
void SetSecret(std::optional<std::string>& stored, const std::string& sent);

void RegisterGeneral(router::Router& r, const std::function<router::HandlerFunc(router::HandlerFunc)>& admin);
void RegisterEmail(router::Router& r, const std::function<router::HandlerFunc(router::HandlerFunc)>& admin);
void RegisterMessaging(router::Router& r, const std::function<router::HandlerFunc(router::HandlerFunc)>& admin);
void RegisterBrandingAndUpdater(router::Router& r, const std::function<router::HandlerFunc(router::HandlerFunc)>& admin);

}  // namespace orvalis::ovrestapi::settings_internal
