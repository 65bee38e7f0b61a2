#include "internal/testutil/testutil.h"

#include <stdlib.h>

#include <stdexcept>

namespace orvalis::testutil {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvalis-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

bool ServicesRequired() {
  const char* v = std::getenv("ORVALIS_TEST_REQUIRE_SERVICES");
  return v != nullptr && std::string(v) == "1";
}

}  // namespace orvalis::testutil
