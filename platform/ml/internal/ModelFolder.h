#pragma once
// Reading a model folder: the files, the graph, and description.json turned into the
// model's description and the bindings between features and graph values.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/ml/MLModelDescription.h"
#include "platform/ml/internal/Graph.h"

namespace platform::ml::internal {

inline constexpr const char* kMarkerFile = "coremldata.bin";
inline constexpr const char* kGraphFile = "model.onnx";
inline constexpr const char* kDescriptionFile = "description.json";
inline constexpr const char* kMarkerContent = "voxl-mlmodelc 1\n";
constexpr std::size_t kMaxDescriptionBytes = std::size_t{1} << 20;

struct FeatureBinding {
  MLFeatureDescription description;
  std::size_t graphIndex = 0;  // index into the graph's inputs or outputs
};

struct StateBinding {
  MLFeatureDescription description;
  std::size_t inputIndex = 0;
  std::size_t outputIndex = 0;
};

struct ModelFolderContents {
  LoadedGraph graph;
  MLModelDescription description;
  std::vector<FeatureBinding> inputs;
  std::vector<FeatureBinding> outputs;
  std::vector<StateBinding> states;
};

// Reads a whole file of at most `maxBytes`; throws MLError::invalidModel when larger
// or unreadable.
std::vector<std::byte> readFile(const std::filesystem::path& path, std::size_t maxBytes, const std::string& where);

// Builds the description and bindings of a loaded graph and its description.json
// text (empty: none). Throws MLError::invalidModel.
ModelFolderContents describe(LoadedGraph graph, const std::string& descriptionJson, const std::string& where);

}  // namespace platform::ml::internal
