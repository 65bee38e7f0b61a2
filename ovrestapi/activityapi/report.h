#pragma once
// The activity report in its three forms, each built whole in memory from
// the feed's items (newest first) and the generation time text. Plain
// functions, safe from any thread (each PDF is a document of its own).

#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/scheduler/zone.h"
#include "ovrestapi/activityapi/feed.h"

namespace orvalis::activityapi {

// RFC 1123 in `zone`: "Mon, 02 Jan 2006 15:04:05 MST".
std::string RFC1123(base::Time t, const scheduler::Zone& zone);

// Header record When, User, Action, Details, one record per item; lines end
// in a line feed. A field is quoted when it holds a comma, a double quote or
// a line break or begins with white space; one that a spreadsheet would run
// as a formula (=, +, -, @, tab, CR first) is prefixed with an apostrophe.
std::string CSVReport(const std::vector<unifiedActivityItem>& items);

// A4 portrait in DejaVu Sans from `fontDir` (DejaVuSans.ttf and
// DejaVuSans-Bold.ttf, embedded in the document), so every script prints.
base::Result<std::string> PDFReport(const std::vector<unifiedActivityItem>& items, const std::string& generated,
                                    const std::string& fontDir);

// A complete HTML page; every value is escaped. Fails only when the page
// template cannot be prepared.
base::Result<std::string> HTMLReport(const std::vector<unifiedActivityItem>& items, const std::string& generated);

// The details text of a PDF row: longer than 40 bytes becomes its first 37
// bytes (fewer, so no UTF-8 character is cut) and "...".
std::string PDFDetails(const std::string& details);

}  // namespace orvalis::activityapi
