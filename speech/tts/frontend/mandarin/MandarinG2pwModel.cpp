/*
 * Runs the polyphone classifier. disambiguate holds the mutex for the whole call, encodes the
 * sentence once and, for each target in range, takes the candidate labels from the catalogue. It
 * scores them with one model run through runOne and maps the winning label back to its bopomofo
 * text. runOne packs the encoded rows into int32 [1, N] arrays plus a [1] token position and
 * flattens the "logits" output to floats. Model, shape and missing-output errors propagate and end
 * the call at that target.
 */
#include "speech/tts/frontend/mandarin/MandarinG2pwModel.h"

#include <cstring>
#include <limits>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLMultiArray.h"

namespace VoxLattice {
namespace {

using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// Formats a shape as "[1, 5]"; an empty shape gives "[]".
std::string shapeText(const std::vector<std::int64_t>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

// The product of the dimensions must equal the number of values; for example, shape {1, 5} with 4
// values throws "expected 5 elements for shape [1, 5], got 4". An empty shape has product 1.
MLMultiArray makeInt32Array(const std::vector<std::int32_t>& values, const std::vector<std::int64_t>& shape) {
  std::int64_t product = 1;
  for (const std::int64_t dim : shape) product *= dim;
  if (product != static_cast<std::int64_t>(values.size())) {
    throw MandarinG2pwModel::InferenceError::shapeMismatch("expected " + std::to_string(product) +
                                                           " elements for shape " + shapeText(shape) + ", got " +
                                                           std::to_string(values.size()));
  }
  MLMultiArray array(shape, MLMultiArrayDataType::int32);
  if (!values.empty()) std::memcpy(array.data<std::int32_t>(), values.data(), values.size() * sizeof(std::int32_t));
  return array;
}

// The memcpy path is taken only for contiguous float32 data. Any other type or layout is read
// element by element through value(i) and cast, which is how double logits are accepted.
std::vector<float> flatten(const MLMultiArray& array) {
  const std::int64_t count = array.count();
  std::vector<float> out(static_cast<std::size_t>(count));
  if (array.dataType() == MLMultiArrayDataType::float32 && array.isContiguous()) {
    if (count > 0) std::memcpy(out.data(), array.data<float>(), out.size() * sizeof(float));
    return out;
  }
  for (std::int64_t i = 0; i < count; ++i) out[static_cast<std::size_t>(i)] = static_cast<float>(array.value(i));
  return out;
}

}  // namespace

MandarinG2pwModel::InferenceError MandarinG2pwModel::InferenceError::missingOutput(const std::string& name) {
  return InferenceError(Kind::missingOutput, "g2pW model output '" + name + "' is missing");
}

MandarinG2pwModel::InferenceError MandarinG2pwModel::InferenceError::shapeMismatch(const std::string& detail) {
  return InferenceError(Kind::shapeMismatch, "g2pW shape mismatch: " + detail);
}

// The model is shared with other owners; the tokenizer and catalogue are moved in and const from
// then on.
MandarinG2pwModel::MandarinG2pwModel(std::shared_ptr<const platform::ml::MLModel> model,
                                     MandarinBertTokenizer tokenizer, MandarinPolyphoneCatalog catalog,
                                     std::int64_t maxLength)
    : model_(std::move(model)), tokenizer_(std::move(tokenizer)), catalog_(std::move(catalog)), maxLength_(maxLength) {}

std::map<std::int64_t, std::string> MandarinG2pwModel::disambiguate(const std::vector<std::string>& chars,
                                                                    const std::vector<std::int64_t>& targets) {
  std::map<std::int64_t, std::string> chosen;
  // Returns before taking the lock and before encoding, so an empty target list costs nothing.
  if (targets.empty()) return chosen;
  // The lock covers the encoding and every model run, so concurrent calls run one after another.
  const std::lock_guard lock(callMutex_);
  const MandarinBertTokenizer::Encoded encoded = tokenizer_.encode(chars, maxLength_);
  for (const std::int64_t target : targets) {
    // A target is skipped when it lies outside chars, or when the length limit cut its character
    // out of the encoding. tokenPositionForChar is then shorter than chars: with maxLength 5, only
    // three characters keep a token position.
    if (target < 0 || target >= static_cast<std::int64_t>(chars.size()) ||
        target >= static_cast<std::int64_t>(encoded.tokenPositionForChar.size())) {
      continue;
    }
    const auto* candidates = catalog_.candidates(chars[static_cast<std::size_t>(target)]);
    // Characters with no catalogue entry, or an empty candidate list, trigger no model run and get
    // no entry in the result.
    if (candidates == nullptr || candidates->empty()) continue;
    const std::vector<float> logits = runOne(encoded, encoded.tokenPositionForChar[static_cast<std::size_t>(target)]);
    // Starting from the first candidate at minus infinity means that if every label lies past the
    // end of the logits, the first candidate is kept. The strict > also keeps the earlier
    // candidate on equal scores. Example: logits {0, 1} with candidates {0, 1} picks 1; with
    // candidates {2, 3} it picks 2.
    std::int64_t best = candidates->front();
    float bestScore = -std::numeric_limits<float>::infinity();
    for (const std::int64_t label : *candidates) {
      if (label < 0 || label >= static_cast<std::int64_t>(logits.size())) continue;
      if (const float score = logits[static_cast<std::size_t>(label)]; score > bestScore) {
        best = label;
        bestScore = score;
      }
    }
    // A label with no bopomofo text in the catalogue leaves the target out.
    if (auto label = catalog_.bopomofo(best)) chosen[target] = std::move(*label);
  }
  return chosen;
}

std::vector<float> MandarinG2pwModel::runOne(const MandarinBertTokenizer::Encoded& encoded,
                                             std::int64_t tokenPosition) const {
  // N is the number of input ids. The attention mask and type ids must have the same length, or
  // makeInt32Array throws shapeMismatch.
  const std::vector<std::int64_t> rowShape = {1, static_cast<std::int64_t>(encoded.inputIds.size())};
  const platform::ml::MLDictionaryFeatureProvider input({
      {"input_ids", MLFeatureValue(makeInt32Array(encoded.inputIds, rowShape))},
      {"attention_mask", MLFeatureValue(makeInt32Array(encoded.attentionMask, rowShape))},
      {"token_type_ids", MLFeatureValue(makeInt32Array(encoded.tokenTypeIds, rowShape))},
      {"target_position", MLFeatureValue(makeInt32Array({static_cast<std::int32_t>(tokenPosition)}, {1}))},
  });
  const auto output = model_->prediction(input);
  const auto logits = output.featureValue("logits");
  // An absent "logits" feature and one that is not a multi-array both report missingOutput.
  const auto array = logits ? logits->multiArrayValue() : std::nullopt;
  if (!array) throw InferenceError::missingOutput("logits");
  return flatten(*array);
}

}  // namespace VoxLattice
