/*
 * Creates any missing parent folders, then writes the text byte for byte, replacing an earlier
 * file.
 */
#include "testing/TextFile.h"

#include <fstream>
#include <stdexcept>
#include <string>

namespace voxl::testing {

void writeTextFile(const std::filesystem::path& path, std::string_view text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Open, write and flush are each checked, so a partial write also throws.
  if (!out || !out.write(text.data(), static_cast<std::streamsize>(text.size())) || !out.flush())
    throw std::runtime_error("cannot write " + path.string());
}

}  // namespace voxl::testing
