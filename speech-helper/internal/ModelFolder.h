#pragma once
// Small file checks shared by the engine's model loaders.

#include <filesystem>

namespace QuorvalenSpeechHelper::internal {

// A compiled model folder is complete when it holds this file.
inline constexpr const char* kCompleteMarker = "coremldata.bin";

// Whether anything exists at the path (an unreadable parent counts as nothing).
inline bool pathExists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

// Whether `modelFolder` holds the completeness marker.
inline bool isCompleteModelFolder(const std::filesystem::path& modelFolder) {
  return pathExists(modelFolder / kCompleteMarker);
}

}  // namespace QuorvalenSpeechHelper::internal
