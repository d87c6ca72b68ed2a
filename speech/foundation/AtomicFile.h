#pragma once
// File replacement in one rename: a reader of the destination sees the old file or the
// new one, never half of one, and two writers never share a temporary file.
//
//   VoxLattice::writeFileAtomically(folder / "vocab.json", bytes);
//   auto temporary = VoxLattice::createUniqueFile(folder, "export.json");  // beside its target

#include <filesystem>
#include <string_view>

namespace VoxLattice {

// Writes `bytes` to a fresh temporary file in `destination`'s folder, flushes it to disk
// and renames it over `destination`. The temporary file is removed on failure. Throws
// std::filesystem::filesystem_error.
void writeFileAtomically(const std::filesystem::path& destination, std::string_view bytes);

// Renames `source` over `destination`; across file systems, copies `source` to a
// temporary file in `destination`'s folder, renames that over `destination` and then
// removes `source`. Throws std::filesystem::filesystem_error; `destination` is never
// removed or left half-written.
void moveFileReplacing(const std::filesystem::path& source, const std::filesystem::path& destination);

// A new empty file with a unique name in `folder`, named after `stem`. Throws
// std::filesystem::filesystem_error.
std::filesystem::path createUniqueFile(const std::filesystem::path& folder, std::string_view stem);

}  // namespace VoxLattice
