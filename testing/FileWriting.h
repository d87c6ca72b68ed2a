#pragma once
// Writing a test's input files in one call.
//
//   voxl::testing::writeFile(dir.path() / "models" / "vocab.json", R"({"0": "a"})");

#include <filesystem>
#include <string_view>

namespace voxl::testing {

// Writes `bytes` to `file` (replacing it), creating the missing parent folders. Throws
// std::runtime_error when the file cannot be written.
void writeFile(const std::filesystem::path& file, std::string_view bytes);

}  // namespace voxl::testing
