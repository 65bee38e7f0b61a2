#pragma once
// A reader for the stored text of JSON columns that keeps each number as it
// was written. nlohmann's reader turns 1.10 into 1.1 and
// 123456789012345678901234567890 into 1.2345678901234568e+29, and refuses
// 1e400 outright, which would make a whole row unreadable; this one reads
// any JSON text and can write it again in the stored form (compact, object
// keys sorted) with the numbers' digits untouched. Pure functions, safe from
// any thread.

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace orvalis::db::models {

class JsonText {
 public:
  // Reads one JSON value (white space around it allowed), with nesting
  // bounded like base::ParseJson.
  static base::Result<JsonText> Read(std::string_view text, int max_depth = base::kMaxJsonDepth);
  // What Read(text).Value() gives, read straight into the tree.
  static base::Result<base::Json> ReadValue(std::string_view text, int max_depth = base::kMaxJsonDepth);

  JsonText(JsonText&&) noexcept;
  JsonText& operator=(JsonText&&) noexcept;
  ~JsonText();

  // The value as nlohmann holds it: integers as 64-bit integers where they
  // fit, other numbers as doubles; a number beyond the double range is
  // infinity (with its sign), one below it zero.
  base::Json Value() const;
  // Compact text with object keys in sorted order (the last of duplicate
  // keys wins, as in Value) and every number exactly as written.
  std::string Canonical() const;

  struct Node;

 private:
  explicit JsonText(std::unique_ptr<Node> root);
  std::unique_ptr<Node> root_;
};

}  // namespace orvalis::db::models
