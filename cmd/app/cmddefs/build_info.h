#pragma once
// The hidden `buildinfo` command: how this executable was built.

#include <cstdio>

#include "internal/base/error.h"
#include "pkg/buildinfo/buildinfo.h"

namespace orvalis::app::cmddefs {

// Prints `record` (null: "no build information available").
base::Status BuildInfoCommand(const buildinfo::BuildRecord* record = buildinfo::Build(), std::FILE* out = stdout);

}  // namespace orvalis::app::cmddefs
