/*
 * Creates a unique directory under the system temp directory and deletes its whole tree when the
 * object is destroyed.
 */
#include "TempDir.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vexa::Tidewell::e2e {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tidewell-e2e-XXXXXX").string();
  // mkdtemp overwrites the trailing XXXXXX inside the buffer, so afterwards pattern names the
  // created directory.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary directory from " + pattern);
  }
  path = pattern;
}

TempDir::~TempDir() {
  // Removal errors are swallowed, so the destructor never throws.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace vexa::Tidewell::e2e
