#pragma once
// The model runtime's one error family. Every failure that a model file, an input or
// the environment can cause is thrown as an MLError with a kind and a message that
// names what was wrong (the feature, the file, the node).
//
//   try { auto model = platform::ml::MLModel::load(folder); }
//   catch (const platform::ml::MLError& e) { if (e.kind() == MLError::Kind::missingGraph) ... }

#include <stdexcept>
#include <string>

namespace platform::ml {

class MLError : public std::runtime_error {
 public:
  enum class Kind {
    modelNotFound,         // the model folder (or graph file) does not exist
    missingGraph,          // a model folder without a graph this runtime can run
    invalidModel,          // the folder, graph or description is malformed or unsafe
    unsupportedModel,      // a well-formed graph using what this runtime does not run
    invalidArray,          // a multi-array made with an inconsistent shape, strides or view
    allocationFailed,      // memory for an array could not be obtained
    featureMissing,        // a required input feature is absent
    featureMismatch,       // an input has the wrong feature type, element type or shape
    invalidOutputBacking,  // a caller-supplied output array does not fit its output
    invalidState,          // a state object that does not belong to the model
    predictionFailed,      // the graph failed while running (bad index, bad shape, ...)
    compileFailed,         // the compile step could not turn a package into a model folder
    invalidConfiguration,  // a model configuration with a value out of range
  };

  // "Model not found at <path>".
  static MLError modelNotFound(const std::string& path);
  // "Model folder <path> has no graph (model.onnx): it was compiled for another runtime
  // and cannot run here; compile it from its ONNX graph".
  static MLError missingGraph(const std::string& path);
  // "Invalid model <where>: <detail>".
  static MLError invalidModel(const std::string& where, const std::string& detail);
  // "Unsupported model <where>: <detail>".
  static MLError unsupportedModel(const std::string& where, const std::string& detail);
  // "Invalid multi-array: <detail>".
  static MLError invalidArray(const std::string& detail);
  // "Could not allocate <bytes> bytes for a multi-array".
  static MLError allocationFailed(std::size_t bytes);
  // "Input feature \"<name>\" is missing".
  static MLError featureMissing(const std::string& name);
  // "Feature \"<name>\": <detail>".
  static MLError featureMismatch(const std::string& name, const std::string& detail);
  // "Output backing \"<name>\": <detail>".
  static MLError invalidOutputBacking(const std::string& name, const std::string& detail);
  // "Invalid state: <detail>".
  static MLError invalidState(const std::string& detail);
  // "Prediction failed: <detail>".
  static MLError predictionFailed(const std::string& detail);
  // "Compile failed: <detail>".
  static MLError compileFailed(const std::string& detail);
  // "Invalid model configuration: <detail>".
  static MLError invalidConfiguration(const std::string& detail);

  Kind kind() const { return kind_; }
  // The variable part of the message (a path, a feature name and its problem, ...).
  const std::string& detail() const { return detail_; }

 private:
  MLError(Kind kind, const std::string& message, std::string detail)
      : std::runtime_error(message), kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

}  // namespace platform::ml
