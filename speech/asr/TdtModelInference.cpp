/*
 * Runs the TDT joint step, reads its outputs, and reshapes the decoder model's output into the
 * joint's step input. runJointPrepared copies one encoder frame into the caller's step buffer,
 * points the shared prediction options at the caller's three one-element output arrays, calls the
 * model and passes its output to readJointDecision. readJointDecision requires token_id,
 * token_prob and duration with one element each, and reads the top_k_ids/top_k_logits pair only
 * when asked. normalizeDecoderProjection validates a rank-3 Float32 projection in either width
 * layout and copies it, stride by stride, into a [1, decoderHiddenSize, 1] array. Every failed
 * check throws ASRError::processingFailed, with the offending shape or value in its detail.
 */
#include "speech/asr/TdtModelInference.h"

#include <limits>

#include "speech/asr/ASRConstants.h"
#include "speech/asr/ASRError.h"
#include "speech/asr/internal/Describe.h"
#include "speech/foundation/ANEMemoryUtils.h"

namespace VoxLattice {

using platform::ml::MLFeatureProvider;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

// Empty when the output has no feature under `key`; otherwise the feature's multi-array value.
std::optional<MLMultiArray> outputArray(const MLFeatureProvider& output, const std::string& key) {
  auto value = output.featureValue(key);
  if (!value) return std::nullopt;
  return value->multiArrayValue();
}

// The array's elements read one after another from its data pointer (strides are not
// applied: the joint's top-K outputs are contiguous).
template <typename T>
std::optional<std::vector<T>> extractArray(const MLFeatureProvider& output, const std::string& key,
                                           MLMultiArrayDataType expected, const char* typeName) {
  auto array = outputArray(output, key);
  if (!array) return std::nullopt;
  // A wrong element type is a hard failure, while a missing array comes back as nullopt so the
  // caller decides whether absence matters; the message carries the data type's raw numeric value.
  if (array->dataType() != expected)
    throw ASRError::processingFailed(std::string("Expected ") + typeName + " for " + key + ", got " +
                                     std::to_string(static_cast<std::int32_t>(array->dataType())));
  // The total element count, which for a top-K output is the number of candidates.
  const std::int64_t n = array->count();
  if (!array->isContiguous()) {
    // Not what the joint produces; read element by element rather than past the array.
    std::vector<T> values(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) values[static_cast<std::size_t>(i)] = static_cast<T>(array->value(i));
    return values;
  }
  using Element = std::conditional_t<std::is_same_v<T, int>, std::int32_t, float>;
  const Element* data = static_cast<const Element*>(array->dataPointer());
  return std::vector<T>(data, data + n);
}

}  // namespace

TdtJointDecision TdtModelInference::readJointDecision(const MLFeatureProvider& output, bool needsTopK) {
  // Outputs are checked in this order, so a provider missing several of them reports token_id
  // first.
  auto tokenId = outputArray(output, "token_id");
  if (!tokenId) throw ASRError::processingFailed("Joint decision output missing token_id");
  auto tokenProb = outputArray(output, "token_prob");
  if (!tokenProb) throw ASRError::processingFailed("Joint decision output missing token_prob");
  auto duration = outputArray(output, "duration");
  if (!duration) throw ASRError::processingFailed("Joint decision output missing duration");
  // Sizes are checked before any value is read, so a wrong-shaped output never yields a partly
  // filled decision.
  if (tokenId->count() != 1 || tokenProb->count() != 1 || duration->count() != 1)
    throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");
  // A one-element output of another element type is read by value rather than by pointer.
  auto read = [](const MLMultiArray& a, MLMultiArrayDataType type) -> double {
    // With the expected stored type, the single element is read straight from the data pointer;
    // for example, an Int32 token_id holding 42 returns 42.0.
    if (a.dataType() == type) {
      if (type == MLMultiArrayDataType::int32) return *static_cast<const std::int32_t*>(a.dataPointer());
      return *static_cast<const float*>(a.dataPointer());
    }
    // value(0) converts any other stored type to double.
    return a.value(0);
  };
  TdtJointDecision decision;
  const double token = read(*tokenId, MLMultiArrayDataType::int32);
  const double bin = read(*duration, MLMultiArrayDataType::int32);
  // Integer outputs are Int32; anything else that slips through is clamped into int range.
  auto toInt = [](double v) {
    // NaN is the only value unequal to itself, so a NaN token or bin becomes 0; 3e10 clamps to the
    // int maximum, and 3.7 truncates to 3.
    if (!(v == v)) return 0;
    if (v >= std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (v <= std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
  };
  decision.token = toInt(token);
  decision.probability = static_cast<float>(read(*tokenProb, MLMultiArrayDataType::float32));
  decision.durationBin = toInt(bin);
  // Top-K is read only on request, so a lone or mismatched pair is ignored when needsTopK is
  // false.
  if (needsTopK) {
    auto ids = extractArray<int>(output, "top_k_ids", MLMultiArrayDataType::int32, "Int32");
    auto logits = extractArray<float>(output, "top_k_logits", MLMultiArrayDataType::float32, "Float32");
    // Either output may be missing, but only together with the other; a wrong type in either has
    // already thrown inside extractArray.
    if (ids.has_value() != logits.has_value())
      throw ASRError::processingFailed(
          "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
    // Equal lengths let index i pair an id with its logit; 5 ids against 4 logits fail with "5 vs
    // 4".
    if (ids && ids->size() != logits->size())
      throw ASRError::processingFailed("Joint decision top-K length mismatch: " + std::to_string(ids->size()) + " vs " +
                                       std::to_string(logits->size()));
    decision.topKIds = std::move(ids);
    decision.topKLogits = std::move(logits);
  }
  return decision;
}

TdtJointDecision TdtModelInference::runJointPrepared(
    const EncoderFrameView& encoderFrames, std::int64_t timeIndex, const MLMultiArray& /*preparedDecoderStep*/,
    const platform::ml::MLModel& model, const MLMultiArray& /*encoderStep*/, float* encoderDestPtr,
    std::int64_t encoderDestStride, const ReusableJointInputProvider& inputProvider, const MLMultiArray& tokenIdBacking,
    const MLMultiArray& tokenProbBacking, const MLMultiArray& durationBacking, bool needsTopK) {
  // encoderDestPtr is expected to point into the array inputProvider serves as encoder_step, so
  // this copy is what gives the joint its new frame.
  encoderFrames.copyFrame(timeIndex, encoderDestPtr, encoderDestStride);
  // The backings are replaced as a whole before each prediction, so they always name this call's
  // arrays.
  predictionOptions.outputBackings = {
      {"token_id", tokenIdBacking}, {"token_prob", tokenProbBacking}, {"duration", durationBacking}};
  const auto output = model.prediction(inputProvider, predictionOptions);
  return readJointDecision(output, needsTopK);
}

MLMultiArray TdtModelInference::normalizeDecoderProjection(const MLMultiArray& projection,
                                                           const std::optional<MLMultiArray>& destination) {
  constexpr std::int64_t kWidth = ASRConstants::decoderHiddenSize;
  const auto& shape = projection.shape();
  if (shape.size() != 3)
    throw ASRError::processingFailed("Invalid decoder projection rank: " + internal::describeShape(shape));
  if (shape[0] != 1)
    throw ASRError::processingFailed("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
  if (projection.dataType() != MLMultiArrayDataType::float32)
    throw ASRError::processingFailed("Unsupported decoder projection type: " +
                                     internal::describeDataType(projection.dataType()));
  std::size_t widthAxis = 0;
  std::int64_t timeLength = 0;
  // The width axis is found by its size: [1, 1, 640] has width on axis 2 and [1, 640, 1] has it on
  // axis 1. Axis 2 is tried first, so [1, 640, 640] takes axis 2 and then fails the time-length
  // check.
  if (shape[2] == kWidth) {
    widthAxis = 2;
    timeLength = shape[1];
  } else if (shape[1] == kWidth) {
    widthAxis = 1;
    timeLength = shape[2];
  } else {
    throw ASRError::processingFailed("Decoder projection hidden size mismatch: " + internal::describeShape(shape));
  }
  if (timeLength != 1)
    throw ASRError::processingFailed("Decoder projection time axis must be 1: " + internal::describeShape(shape));

  const std::int64_t stepShape[] = {1, kWidth, 1};
  // When a destination is given, the returned array is that same array, as the normalisation test
  // checks with isSameArray; otherwise a new array comes from createAlignedArray.
  MLMultiArray target =
      destination ? *destination : ANEMemoryUtils::createAlignedArray(stepShape, MLMultiArrayDataType::float32, true);
  // Only a supplied destination is validated; a freshly created one has the step shape by
  // construction.
  if (destination &&
      (target.dataType() != MLMultiArrayDataType::float32 || target.shape() != std::vector<std::int64_t>{1, kWidth, 1}))
    throw ASRError::processingFailed("Prepared decoder step shape mismatch: " + internal::joinShape(target.shape()));
  // Strides count elements, so reading along the width stride also handles strided views; with a
  // width stride of 2, output element 5 reads underlying element 10.
  const std::int64_t sourceStride = projection.strides()[widthAxis];
  const std::int64_t destinationStride = target.strides()[1];
  constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
  // Either stride above the Int32 maximum is rejected before the copy loop runs.
  if (destinationStride > kInt32Max)
    throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
  if (sourceStride > kInt32Max) throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
  const float* source = static_cast<const float*>(projection.dataPointer());
  float* out = static_cast<float*>(target.dataPointer());
  // When both pointers name the same data, the projection already is the target and the copy is
  // skipped.
  if (source != out)
    for (std::int64_t i = 0; i < kWidth; ++i) out[i * destinationStride] = source[i * sourceStride];
  return target;
}

}  // namespace VoxLattice
