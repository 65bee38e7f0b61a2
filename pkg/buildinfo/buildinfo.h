#pragma once
// Version and release notes, set at build time (CMake ORVALIS_VERSION and
// ORVALIS_RELEASE_NOTES). A version of "dev" marks a development build.

#include <string_view>

namespace orvalis::buildinfo {

extern const std::string_view Version;
extern const std::string_view ReleaseNotes;

}  // namespace orvalis::buildinfo
