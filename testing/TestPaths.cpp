#include "testing/TestPaths.h"

// The three folders come from testing/CMakeLists.txt, as definitions of this file only.
namespace voxl::testing {

std::filesystem::path sourceDir() { return VOXL_SOURCE_DIR; }
std::filesystem::path programDir() { return VOXL_PROGRAM_DIR; }
std::filesystem::path defaultCacheDir() { return VOXL_DEFAULT_CACHE_DIR; }

}  // namespace voxl::testing
