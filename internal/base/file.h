#pragma once
// Whole-file writes that a reader never sees half done: the text goes into a
// temporary file beside the target, is synced, and is renamed into place.
// Safe to call from any thread; concurrent writers of one path each leave a
// complete file (the last rename wins).

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orvalis::base {

// Writes `content` to `path` with `mode` (set before any byte is written, so
// a secret is never readable by others), syncs the file and its directory.
Status WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode);

}  // namespace orvalis::base
