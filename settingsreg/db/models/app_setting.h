#pragma once
// AppSetting: one runtime setting as stored in `app_settings` (key, value)
// or as listed (key, value, description; the description is never stored).
// A plain value type.

#include <string>

#include "internal/base/json.h"

namespace orvalis::settingsreg {

struct AppSetting {
  std::string key;
  std::string value;
  std::string description;

  bool operator==(const AppSetting&) const = default;
};

// {"key": ..., "value": ..., "description": ...} in that order.
inline base::OrderedJson ToJson(const AppSetting& s) {
  return base::OrderedJson{{"key", s.key}, {"value", s.value}, {"description", s.description}};
}

// Missing or non-text members read as empty.
inline AppSetting AppSettingFromJson(const base::Json& j) {
  auto text = [&](const char* name) {
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return AppSetting{text("key"), text("value"), text("description")};
}

}  // namespace orvalis::settingsreg
