#pragma once
// Writes a whole file for a test (text or bytes), creating the folders on its way; throws
// std::runtime_error when the file cannot be written.
//
//   voxl::testing::writeTextFile(dir.path() / "models" / "config.json", R"({"a": 1})");

#include <filesystem>
#include <string_view>

namespace voxl::testing {

void writeTextFile(const std::filesystem::path& path, std::string_view text);

}  // namespace voxl::testing
