/*
 * Writes a test file in binary, replacing any old content, after creating its parent folders. Any
 * open, write or flush failure becomes std::runtime_error.
 */
#include "testing/FileWriting.h"

#include <fstream>
#include <stdexcept>
#include <string>

namespace voxl::testing {

void writeFile(const std::filesystem::path& file, std::string_view bytes) {
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out || !out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !out.flush())
    throw std::runtime_error("cannot write " + file.string());
}

}  // namespace voxl::testing
