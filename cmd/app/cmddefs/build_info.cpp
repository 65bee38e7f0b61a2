/*
 * Prints a build record as labelled lines, followed by its settings, and treats a missing record
 * as a normal result rather than an error.
 */
#include "cmd/app/cmddefs/build_info.h"

#include <string>

namespace orvalis::app::cmddefs {

base::Status BuildInfoCommand(const buildinfo::BuildRecord* record, std::FILE* out) {
  if (record == nullptr) {
    std::fprintf(out, "no build information available\n");
    return base::Ok();
  }
  // A string_view need not end in a null byte, so the length is passed as the precision, which
  // printf expects as an int.
  auto line = [out](const char* label, std::string_view value) {
    std::fprintf(out, "%s%.*s\n", label, static_cast<int>(value.size()), value.data());
  };
  std::fprintf(out, "\n");
  line("App Name: ", "orvalis");
  line("Compiler: ", record->toolchain);
  line("App Version: ", buildinfo::Version);
  line("Path: ", record->path);
  line("Version: ", record->module_version);
  for (const auto& [key, value] : record->settings) {
    // Skips settings such as "-compiler", whose key starts with a dash.
    if (key.starts_with('-')) continue;
    std::fprintf(out, "%.*s: %.*s\n", static_cast<int>(key.size()), key.data(), static_cast<int>(value.size()),
                 value.data());
  }
  std::fprintf(out, "\n\n");
  return base::Ok();
}

}  // namespace orvalis::app::cmddefs
