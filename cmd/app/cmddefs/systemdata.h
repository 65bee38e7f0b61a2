#pragma once
// The command `systemdata`: asks the running server for its process
// statistics over the control socket and prints them. Main thread only.

#include <cstdio>

#include "internal/base/error.h"

namespace orvalis::app::cmddefs {

// Prints the reply and a line end to `out`; fails with the call's error.
base::Status SystemDataCommand(std::FILE* out = stdout);

}  // namespace orvalis::app::cmddefs
