#pragma once
// Static content: answers a request with the bytes of one file, held in
// memory (embedded web files) or on disk (attachments, agent executables),
// by the usual rules of file serving: the content type from the name's
// extension or, when the extension is not in the table, detected from the
// first 512 bytes; Last-Modified when the time is known; the conditional
// headers (If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since,
// If-Range); `Accept-Ranges: bytes` with one range answered as 206, several
// as the whole content, and an unsatisfiable one as 416 with `bytes */N`.
// HEAD gets the headers of GET. A file on disk is sent by the listener in
// pieces, never read whole. Plain functions, safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "restframe/router/request_context.h"

namespace orvalis::restframe {

// The content type for a file name's extension (compared without regard to
// case), or the empty text when the extension is not in the table.
std::string_view ContentTypeForName(std::string_view name);

// The content type that the first bytes of a content show (only the first
// 512 count), with "application/octet-stream" when nothing matches. It
// never depends on the host's own type database.
std::string_view SniffContentType(std::string_view head);

// HTTP date forms: IMF-fixdate out; IMF-fixdate, RFC 850 and asctime in.
std::string FormatHttpDate(base::Time t);
std::optional<base::Time> ParseHttpDate(std::string_view text);

// Answers with `bytes` as the content of a file called `name`. `modified`
// absent sends no Last-Modified and disables the date conditions. A
// Content-Type or ETag already set on the response is kept and used.
void ServeContent(router::RequestContext& c, std::string_view name, std::string_view bytes,
                  std::optional<base::Time> modified);

// Answers with the regular file at `path` (its length and modification
// time, its type from its own name or its first bytes). A missing file or a
// folder answers 404, one that may not be read 403, any other failure 500,
// each as a short plain text.
void ServeFile(router::RequestContext& c, const std::string& path);

}  // namespace orvalis::restframe
