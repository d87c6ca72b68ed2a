#pragma once
// What a loaded model offers: its inputs, outputs and states in a stable order (the
// graph's own order), and its metadata (author, version, licence, description and the
// creator's own string entries).
//
//   const auto& desc = model->modelDescription();
//   for (const auto& in : desc.inputDescriptions()) ...
//   std::string json = desc.metadata().creatorDefined.at("config");

#include <map>
#include <string>
#include <vector>

#include "platform/ml/MLFeatureDescription.h"

namespace platform::ml {

struct MLModelMetadata {
  std::string description;
  std::string versionString;
  std::string author;
  std::string license;
  // The creator's own entries (user metadata), string to string.
  std::map<std::string, std::string> creatorDefined;

  bool operator==(const MLModelMetadata&) const = default;
};

class MLModelDescription {
 public:
  MLModelDescription() = default;
  MLModelDescription(std::vector<MLFeatureDescription> inputs, std::vector<MLFeatureDescription> outputs,
                     std::vector<MLFeatureDescription> states, MLModelMetadata metadata);

  // In the graph's order.
  const std::vector<MLFeatureDescription>& inputDescriptions() const { return inputs_; }
  const std::vector<MLFeatureDescription>& outputDescriptions() const { return outputs_; }
  const std::vector<MLFeatureDescription>& stateDescriptions() const { return states_; }
  const std::map<std::string, MLFeatureDescription>& inputDescriptionsByName() const { return inputsByName_; }
  const std::map<std::string, MLFeatureDescription>& outputDescriptionsByName() const { return outputsByName_; }
  const std::map<std::string, MLFeatureDescription>& stateDescriptionsByName() const { return statesByName_; }
  const MLModelMetadata& metadata() const { return metadata_; }

 private:
  std::vector<MLFeatureDescription> inputs_, outputs_, states_;
  std::map<std::string, MLFeatureDescription> inputsByName_, outputsByName_, statesByName_;
  MLModelMetadata metadata_;
};

}  // namespace platform::ml
