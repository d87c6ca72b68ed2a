/*
 * Builds the full message for each MLError kind from fixed wording around the caller's text. The
 * variable part is kept separately as detail(), so code can inspect it without parsing the
 * message.
 */
#include "platform/ml/MLError.h"

namespace platform::ml {

MLError MLError::modelNotFound(const std::string& path) {
  // For the path-based kinds the detail is the path itself, so a caller can report or retry the
  // exact folder.
  return {Kind::modelNotFound, "Model not found at " + path, path};
}
MLError MLError::missingGraph(const std::string& path) {
  return {Kind::missingGraph,
          "Model folder " + path +
              " has no graph (model.onnx): it was compiled for another runtime and cannot run here; "
              "compile it from its ONNX graph",
          path};
}
MLError MLError::invalidModel(const std::string& where, const std::string& detail) {
  // Only `detail` is stored as detail(); `where` appears in the message alone. unsupportedModel
  // below does the same.
  return {Kind::invalidModel, "Invalid model " + where + ": " + detail, detail};
}
MLError MLError::unsupportedModel(const std::string& where, const std::string& detail) {
  return {Kind::unsupportedModel, "Unsupported model " + where + ": " + detail, detail};
}
MLError MLError::invalidArray(const std::string& detail) {
  return {Kind::invalidArray, "Invalid multi-array: " + detail, detail};
}
MLError MLError::allocationFailed(std::size_t bytes) {
  // The byte count is formatted twice: once inside the message and once as the detail. For
  // example, 4096 gives the detail "4096".
  return {Kind::allocationFailed, "Could not allocate " + std::to_string(bytes) + " bytes for a multi-array",
          std::to_string(bytes)};
}
MLError MLError::featureMissing(const std::string& name) {
  // The detail here is the bare feature name. featureMismatch below differs: its detail is the
  // problem text, without the name.
  return {Kind::featureMissing, "Input feature \"" + name + "\" is missing", name};
}
MLError MLError::featureMismatch(const std::string& name, const std::string& detail) {
  return {Kind::featureMismatch, "Feature \"" + name + "\": " + detail, detail};
}
MLError MLError::invalidOutputBacking(const std::string& name, const std::string& detail) {
  return {Kind::invalidOutputBacking, "Output backing \"" + name + "\": " + detail, detail};
}
MLError MLError::invalidState(const std::string& detail) {
  return {Kind::invalidState, "Invalid state: " + detail, detail};
}
MLError MLError::predictionFailed(const std::string& detail) {
  return {Kind::predictionFailed, "Prediction failed: " + detail, detail};
}
MLError MLError::compileFailed(const std::string& detail) {
  return {Kind::compileFailed, "Compile failed: " + detail, detail};
}

MLError MLError::invalidConfiguration(const std::string& detail) {
  return {Kind::invalidConfiguration, "Invalid model configuration: " + detail, detail};
}

}  // namespace platform::ml
