#pragma once
// The run output document: what a finished run produced, gathered from the
// store into {"steps": [...]} for the finished-run notification and the
// alert texts. It reads only stored rows and never fails: a run that cannot
// be found gives an empty object, other failed reads give a smaller
// document. Safe to call from any thread.

#include <string>

#include "internal/base/json.h"
#include "internal/db/gen.h"

namespace orvalis::jobrun {

base::Json AggregateRunOutput(const db::Query& q, const std::string& runUID);

}  // namespace orvalis::jobrun
