#pragma once
// A loaded model: a `<Name>.mlmodelc` folder (see README.md in this folder) whose ONNX
// graph runs on the CPU. A loaded model never changes, so one object serves
// concurrent predictions from any number of threads; every call has its own scratch.
//
//   using namespace platform::ml;
//   auto model = MLModel::load("/models/Encoder.mlmodelc", {.computeUnits = MLComputeUnits::cpuOnly});
//   MLMultiArray x({1, 80, 100}, MLMultiArrayDataType::float32);
//   auto out = model->prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue(x)}}));
//   MLMultiArray y = out.multiArray("y");
//
// Model files are untrusted: loading checks every size, index and reference, and a
// bad file is an MLError, never a crash. Inputs are checked on every call.

#include <filesystem>
#include <memory>

#include "platform/ml/MLBatchProvider.h"
#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLModelConfiguration.h"
#include "platform/ml/MLModelDescription.h"
#include "platform/ml/MLPredictionOptions.h"
#include "platform/ml/MLState.h"

namespace platform::ml {

class MLModel {
 public:
  // Loads a model folder. Throws MLError: invalidConfiguration, modelNotFound,
  // missingGraph (a folder without our graph, such as one compiled for another
  // runtime), invalidModel or unsupportedModel.
  static std::shared_ptr<const MLModel> load(const std::filesystem::path& modelFolder,
                                             const MLModelConfiguration& configuration = {});

  // The compile step: turns a `<Name>.mlpackage` folder or a bare ONNX graph file into
  // `<destinationDirectory>/<Name>.mlmodelc` (replacing one that is there) and returns
  // its path. The graph is checked as a load would check it. Throws MLError
  // (modelNotFound, compileFailed, invalidModel, unsupportedModel).
  static std::filesystem::path compileModel(const std::filesystem::path& source,
                                            const std::filesystem::path& destinationDirectory);
  // The same into a fresh private folder under the temporary directory (the caller
  // moves or deletes the result).
  static std::filesystem::path compileModel(const std::filesystem::path& source);

  ~MLModel();
  MLModel(const MLModel&) = delete;
  MLModel& operator=(const MLModel&) = delete;

  const MLModelDescription& modelDescription() const;
  const MLModelConfiguration& configuration() const;
  // The folder it was loaded from.
  const std::filesystem::path& modelURL() const;

  // Runs the graph on named inputs. Inputs may have any strides and any element type
  // convertible to the declared one (multi-arrays; int64/double values for scalar
  // inputs). Outputs are new contiguous arrays, or the caller's output backings.
  // Throws MLError: featureMissing, featureMismatch, invalidOutputBacking,
  // predictionFailed, invalidState.
  MLDictionaryFeatureProvider prediction(const MLFeatureProvider& input, const MLPredictionOptions& options = {}) const;
  // The same for a stateful model: reads `state`'s buffers and writes their new values
  // back into them.
  MLDictionaryFeatureProvider prediction(const MLFeatureProvider& input, MLState& state,
                                         const MLPredictionOptions& options = {}) const;
  // One prediction per provider, in order; the first failure is thrown.
  MLArrayBatchProvider predictions(const MLBatchProvider& inputs, const MLPredictionOptions& options = {}) const;

  // Fresh zeroed buffers for every state the model declares (none for a stateless model).
  MLState makeState() const;

  struct Impl;

 private:
  explicit MLModel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::ml
