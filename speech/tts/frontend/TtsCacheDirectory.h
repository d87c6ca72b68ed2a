#pragma once
// The per-user synthesis cache folder, `<home>/.cache/voxlattice`; the voices and the
// grapheme-to-phoneme models keep their files below its "Models" folder.
//
//   auto kokoro = VoxLattice::TtsCacheDirectory::ensure() / "Models" / "kokoro";

#include <filesystem>

namespace VoxLattice {

class TtsCacheDirectory {
 public:
  TtsCacheDirectory() = delete;

  // Creates the folder (with missing parents) when nothing exists at its path (a plain
  // file of that name counts as existing) and returns it. The home folder is $HOME,
  // else the user database's. Throws std::filesystem::filesystem_error when the folder
  // cannot be created; nothing is logged.
  static std::filesystem::path ensure();
};

}  // namespace VoxLattice
