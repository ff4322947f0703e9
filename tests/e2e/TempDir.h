#pragma once
#include <filesystem>

namespace vexa::Tidewell::e2e {

// A fresh directory under the system's temporary directory, removed with all its contents
// when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();

  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path; }

 private:
  std::filesystem::path path;
};

}  // namespace vexa::Tidewell::e2e
