#pragma once
// Form bodies: multipart/form-data uploads (each part with its field name,
// file name, content type and size) and URL-encoded forms. A multipart body
// is read where the listener left it, in memory or in its temporary file;
// a file part is never loaded whole, only copied out in pieces, so the
// Request must outlive the form. Parsing bounds the number of parts, the
// size of part headers and of the plain values it reads into memory, and
// never reads past the body; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "restframe/router/request.h"

namespace orvalis::router {

struct FormPart {
  std::string name;          // the form field
  std::string filename;      // empty for a plain value
  std::string content_type;  // of the part, empty when not given
  std::uint64_t size = 0;    // of its bytes
  std::string value;         // the bytes of a plain value; empty for a file part

  // Writes the part's bytes to `fd` in pieces.
  base::Status CopyTo(int fd) const;
  // The bytes whole (small parts, tests).
  base::Result<std::string> Bytes() const;

  // Where the bytes are: a view of the body in memory, or a range of the
  // body's file.
  std::string_view memory;
  std::shared_ptr<const FileBody> file;
  std::uint64_t offset = 0;
};

struct MultipartForm {
  std::vector<FormPart> parts;

  // The first part of that field that carries a file name, or null.
  const FormPart* File(std::string_view name) const;
  // Every part of that field that carries a file name, in form order.
  std::vector<const FormPart*> Files(std::string_view name) const;
  // The first plain value of that field, or null.
  const FormPart* Value(std::string_view name) const;
};

struct MultipartLimits {
  std::size_t max_parts = 1000;
  std::size_t max_part_header_bytes = 16 * 1024;
  // All plain values together; file parts do not count.
  std::size_t max_value_bytes = 32 << 20;
};

// The boundary parameter of a multipart Content-Type, or an error.
base::Result<std::string> MultipartBoundary(std::string_view content_type);

base::Result<MultipartForm> ParseMultipart(const Request& request, MultipartLimits limits = {});

// An application/x-www-form-urlencoded body as decoded name and value
// pairs in body order, "+" read as a space. Only a body held in memory.
base::Result<std::vector<std::pair<std::string, std::string>>> ParseUrlEncodedForm(const Request& request);

}  // namespace orvalis::router
