#pragma once
// multipart/form-data bodies: the parts of an upload, each with its field
// name, file name, content type and bytes. The parts are views into the
// request body, so the Request must outlive the form. Parsing bounds the
// number of parts and the size of part headers and never reads past the
// body; safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "restframe/router/request.h"

namespace orvalis::router {

struct FormPart {
  std::string name;          // the form field
  std::string filename;      // empty for a plain value
  std::string content_type;  // of the part, empty when not given
  std::string_view data;
};

struct MultipartForm {
  std::vector<FormPart> parts;

  // The first part of that field that carries a file name, or null.
  const FormPart* File(std::string_view name) const;
  // The first plain value of that field, or null.
  const FormPart* Value(std::string_view name) const;
};

struct MultipartLimits {
  std::size_t max_parts = 1000;
  std::size_t max_part_header_bytes = 16 * 1024;
};

// The boundary parameter of a multipart Content-Type, or an error.
base::Result<std::string> MultipartBoundary(std::string_view content_type);

base::Result<MultipartForm> ParseMultipart(const Request& request, MultipartLimits limits = {});

}  // namespace orvalis::router
