#pragma once
// The package's default model configuration and the default root of its model store,
// "$XDG_DATA_HOME/VoxLattice/Models" (XDG_DATA_HOME defaults to ~/.local/share).
//
//   auto config = VoxLattice::MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits::cpuAndNeuralEngine);
//   auto dir = VoxLattice::MLModelConfigurationUtils::defaultModelsDirectory("parakeet-tdt-0.6b-v3");

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/ml/MLModelConfiguration.h"

namespace VoxLattice::MLModelConfigurationUtils {

// The compute units given, low-precision accumulation on the GPU allowed, the rest default.
platform::ml::MLModelConfiguration defaultConfiguration(platform::ml::MLComputeUnits computeUnits);

// <data home>/VoxLattice/Models, then the repository's folder name when given (a
// name holding "/" gives two levels, e.g. "ls-eend/dih3"). Nothing is created.
// The data home is $XDG_DATA_HOME when it is an absolute path, else <home>/.local/share
// with <home> from $HOME or the user database; without either, the temporary directory.
std::filesystem::path defaultModelsDirectory(std::optional<std::string_view> repoFolderName = std::nullopt);

}  // namespace VoxLattice::MLModelConfigurationUtils
