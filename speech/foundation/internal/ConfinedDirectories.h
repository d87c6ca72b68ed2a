#pragma once
// Folder creation that stays inside one root folder: a symbolic link below the root is
// never followed, so a link planted in a model cache cannot redirect writes elsewhere.

#include <filesystem>

#include "speech/foundation/AppLogger.h"

namespace VoxLattice::internal {

// Makes `target` and the folders on its way below `root` (which must exist). Anything
// in the way that is not a real folder (a file, a link) is removed with the warning
// "Removing file blocking directory creation: <path>" and replaced by a folder when
// `replaceBlocking`; otherwise it is an error. Throws std::filesystem::filesystem_error,
// also when `target` is not below `root`.
void createDirectoriesBelow(const std::filesystem::path& root, const std::filesystem::path& target,
                            bool replaceBlocking, const AppLogger& logger);

// Whether `path`, spelled lexically, lies strictly below `root`.
bool isLexicallyBelow(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace VoxLattice::internal
