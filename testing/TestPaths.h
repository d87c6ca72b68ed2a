#pragma once
// Where tests find the repository's files, the built programs and the download cache.
// CMake writes the folders into TestPaths.cpp alone, so that no other test object carries
// an absolute path and the compiler cache serves them in any checkout of the repository.
//
//   const auto readme = voxl::testing::sourceDir() / "platform/ml/README.md";
//   ChildProcess helper({voxl::testing::programPath("quorvalen-speech-helper")});

#include <filesystem>
#include <string>

namespace voxl::testing {

// The repository's root.
std::filesystem::path sourceDir();

// <build>/bin: the programs, the test programs and the modules tests load.
std::filesystem::path programDir();

// A built program's path, for the end-to-end tests that start it.
inline std::string programPath(const std::string& name) { return (programDir() / name).string(); }

// The download cache named at configure time (npm packages and public models); tests prefer
// $VOXL_CACHE_DIR when it is set.
std::filesystem::path defaultCacheDir();

}  // namespace voxl::testing
