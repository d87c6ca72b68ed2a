#pragma once
// A fresh folder under the system's temporary directory, removed with everything in
// it when the object goes away.
//
//   voxl::testing::TempDir dir;
//   std::ofstream(dir.path() / "a.txt") << "x";

#include <filesystem>

namespace voxl::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace voxl::testing
