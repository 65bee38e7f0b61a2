#pragma once
// A temporary script file in the system's temporary folder, named by a
// pattern whose star becomes a random part ("ovsh-*.sh" for the runner's
// scripts), created exclusively and removed when the object goes away. Created 0600 for the server's account;
// when another account (a run-as user) has to run it, that account is made
// its owner when the server runs as root, and otherwise the file is made
// readable to all (a run-as user needs to read it, and without root there
// is no other way to hand it over). Belongs to one thread.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orvalis::shellrun {

class TempScript {
 public:
  // Writes `text` completely or fails: a half-written script never runs.
  // `pattern` holds one star, in its last element.
  static base::Result<TempScript> Create(std::string_view text, const std::optional<std::string>& reader,
                                         std::string_view pattern = "ovsh-*.sh");

  TempScript(TempScript&& other) noexcept;
  TempScript& operator=(TempScript&&) = delete;
  ~TempScript();

  const std::string& path() const { return path_; }

 private:
  TempScript() = default;
  std::string path_;
};

}  // namespace orvalis::shellrun
