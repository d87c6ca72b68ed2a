/*
 * Decodes rows of audio codes into samples by running the codec model on fixed-width windows. The
 * constructor reads the window width tIn from the model and derives the stride; the difference is
 * the overlap. decode fills one int32 "tokens" array per window and runs the model. It converts
 * the "audio" output to floats and copies each window's samples, after its leading overlap, into
 * place in a zero-filled output.
 */
#include "speech/tts/magpie/MagpieNanocodec.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "speech/tts/magpie/MagpieConstants.h"
#include "speech/tts/magpie/MagpieError.h"

namespace VoxLattice {

namespace {
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::ml::MLMultiArrayShapeConstraint;

// Below maxNanocodecFrames, the stride is tIn - 16, so consecutive windows share up to 16 frames.
constexpr int kMaxOverlap = 16;

// The audio output's elements as 32-bit floats, whatever their strides.
std::vector<float> audioSamples(const MLMultiArray& audio) {
  // A contiguous copy lets the data be read linearly from its pointer whatever the original
  // strides.
  const MLMultiArray array = audio.isContiguous() ? audio : audio.contiguousCopy();
  const auto count = static_cast<std::size_t>(array.count());
  std::vector<float> samples(count);
  if (array.dataType() == MLMultiArrayDataType::float32) {
    std::copy_n(array.data<float>(), count, samples.begin());
  } else if (array.dataType() == MLMultiArrayDataType::float16) {
    platform::ml::convertFloat16ToFloat({array.data<std::uint16_t>(), count}, samples);
  } else {
    throw MagpieError::inferenceFailed(
        "nanocodec", "'audio' output has element type " + std::string(platform::ml::dataTypeName(array.dataType())));
  }
  return samples;
}
}  // namespace

// Falls back when there is no "tokens" input or multi-array constraint, fewer than three
// dimensions, or a third dimension below 1. It also falls back for a range whose bounds on that
// dimension differ, or a length over 1,000,000.
int MagpieNanocodec::detectTIn(const platform::ml::MLModel& model, int fallback) {
  const auto& inputs = model.modelDescription().inputDescriptionsByName();
  const auto it = inputs.find("tokens");
  if (it == inputs.end() || !it->second.multiArrayConstraint) return fallback;
  const auto& constraint = *it->second.multiArrayConstraint;
  if (constraint.shape.size() < 3 || constraint.shape[2] < 1) return fallback;
  // An open range (a symbolic dimension) declares no length.
  const auto& shapeConstraint = constraint.shapeConstraint;
  if (shapeConstraint.type == MLMultiArrayShapeConstraint::Type::range) {
    if (shapeConstraint.sizeRangeForDimension.size() < 3) return fallback;
    const auto& range = shapeConstraint.sizeRangeForDimension[2];
    if (range.min != range.max) return fallback;
  }
  if (constraint.shape[2] > 1'000'000) return fallback;
  return static_cast<int>(constraint.shape[2]);
}

MagpieNanocodec::MagpieNanocodec(std::shared_ptr<const platform::ml::MLModel> model, int numCodebooks,
                                 int samplesPerFrame)
    : model_(std::move(model)), numCodebooks_(numCodebooks), samplesPerFrame_(samplesPerFrame) {
  if (!model_) throw std::invalid_argument("MagpieNanocodec: no model");
  tIn_ = detectTIn(*model_, MagpieConstants::maxNanocodecFrames);
  // For example, with a tIn of 40 below maxNanocodecFrames, the stride is 24 and the overlap 16. A
  // tIn of 10 gives max(-6, 1) = 1 and an overlap of 9. At or above maxNanocodecFrames, including
  // the fallback, the stride is tIn with no overlap.
  stride_ = tIn_ >= MagpieConstants::maxNanocodecFrames ? tIn_ : std::max(tIn_ - kMaxOverlap, 1);
}

std::vector<float> MagpieNanocodec::decode(const std::vector<std::vector<std::int32_t>>& frames) const {
  // There must be one non-empty outer list per codebook, each of the same length T.
  if (frames.empty() || static_cast<int>(frames.size()) != numCodebooks_) {
    throw std::invalid_argument("MagpieNanocodec: " + std::to_string(frames.size()) + " code lists, expected " +
                                std::to_string(numCodebooks_));
  }
  const std::size_t total = frames[0].size();
  for (const auto& row : frames) {
    if (row.size() != total) throw std::invalid_argument("MagpieNanocodec: code lists of different lengths");
  }
  if (total == 0) return {};
  const auto t = static_cast<std::int64_t>(total);
  const auto perFrame = static_cast<std::int64_t>(samplesPerFrame_);
  const std::int64_t overlapFrames = tIn_ - stride_;
  std::vector<float> output(total * static_cast<std::size_t>(samplesPerFrame_), 0.0f);

  // One array is reused for every window; each window rewrites all numCodebooks x tIn entries.
  MLMultiArray tokens({1, numCodebooks_, tIn_}, MLMultiArrayDataType::int32);
  auto* codes = tokens.data<std::int32_t>();
  // Window h covers frames h - overlap to h - overlap + tIn - 1, clamped into 0 to T - 1, so the
  // edges repeat the first or last frame. Trace for tIn 40, stride 24 and T 50: the windows start
  // at h 0, 24 and 48. They copy 24, 24 and 2 frames of samples to frames 0, 24 and 48.
  for (std::int64_t h = 0; h < t; h += stride_) {
    const std::int64_t start = h - overlapFrames;
    for (int k = 0; k < numCodebooks_; ++k) {
      for (int j = 0; j < tIn_; ++j) {
        const std::int64_t frame = std::clamp<std::int64_t>(start + j, 0, t - 1);
        codes[static_cast<std::size_t>(k) * static_cast<std::size_t>(tIn_) + static_cast<std::size_t>(j)] =
            frames[static_cast<std::size_t>(k)][static_cast<std::size_t>(frame)];
      }
    }
    const auto outputs = model_->prediction(
        MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue>{{"tokens", MLFeatureValue(tokens)}}));
    const auto value = outputs.featureValue("audio");
    const auto audio = value ? value->multiArrayValue() : std::nullopt;
    if (!audio) throw MagpieError::inferenceFailed("nanocodec", "missing 'audio' output key");
    const std::vector<float> samples = audioSamples(*audio);
    const std::int64_t skip = overlapFrames * perFrame;
    // n is capped by the frames still to fill, by one stride, and by the samples the model
    // returned after the skipped overlap. If the model returns fewer samples, that stretch stays
    // zero; a non-positive n copies nothing.
    const std::int64_t n = std::min({t * perFrame - h * perFrame, static_cast<std::int64_t>(stride_) * perFrame,
                                     static_cast<std::int64_t>(samples.size()) - skip});
    if (n > 0) {
      std::copy_n(samples.begin() + skip, n, output.begin() + h * perFrame);
    }
  }
  return output;
}

}  // namespace VoxLattice
