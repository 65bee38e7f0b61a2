#pragma once
// Version and release notes, set at build time (CMake ORVALIS_VERSION and
// ORVALIS_RELEASE_NOTES). A version of "dev" marks a development build.
// The build record says how the executable was built: the toolchain, the
// main program's source path and version, and the build settings, in the
// order CMake recorded them. Constants; readable from any thread.

#include <string_view>
#include <utility>
#include <vector>

namespace orvalis::buildinfo {

extern const std::string_view Version;
extern const std::string_view ReleaseNotes;

struct BuildRecord {
  std::string_view toolchain;  // "GNU 12.2.0"
  std::string_view path;       // the main program's source folder
  std::string_view module_version;
  // Key and value; keys beginning with "-" are the toolchain's own.
  std::vector<std::pair<std::string_view, std::string_view>> settings;
};

// The record CMake wrote into this build; null when it recorded none.
const BuildRecord* Build();

}  // namespace orvalis::buildinfo
