#pragma once
// Reading a whole Magpie data file (a NumPy array, a tokenizer table) into memory, with
// the system's own reason when that fails.
//
//   const std::string bytes = readMagpieFile(folder / "speaker_0.npy");

#include <filesystem>
#include <string>

namespace VoxLattice::internal {

// The file's bytes. Throws std::filesystem::filesystem_error "cannot open the file" or
// "cannot read the file" carrying the cause errno gave (no permission, a folder, ...).
std::string readMagpieFile(const std::filesystem::path& file);

}  // namespace VoxLattice::internal
