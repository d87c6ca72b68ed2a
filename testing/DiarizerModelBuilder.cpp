/*
 * Writes small ONNX models for diarization tests. Most of them measure tone power by correlating
 * 270-sample frames of 16 kHz audio with cosine and sine bases, so that re² + im² is the power at
 * each chosen frequency. The segmentation writers map the power at two tones to class scores
 * through a select matrix and a bias. The embedding writers turn per-frame spectra into a weighted
 * vector, the fbank writer outputs magnitudes and the PLDA writer is a single MatMul. Each writer
 * fills a SmallModel with graph text and initializers and passes it to writeModelFolder.
 */
#include "testing/DiarizerModelBuilder.h"

#include <cmath>
#include <numbers>
#include <vector>

#include "testing/ModelFolderBuilder.h"

namespace voxl::testing {
namespace {

// Sample rate used in the basis phases; frequencies above 8000 Hz would alias.
constexpr double kSampleRate = 16000;

// [270, frequencies] cosine or sine basis, row-major.
std::vector<float> basis(const std::vector<double>& frequencies, bool sine) {
  std::vector<float> values;
  values.reserve(static_cast<std::size_t>(kToneModelFrameSamples) * frequencies.size());
  // Row n, column f holds cos or sin of 2π·f·n/16000. E.g. f = 1000 Hz and n = 4 give a phase of
  // π/2: cosine 0, sine 1.
  for (std::int64_t n = 0; n < kToneModelFrameSamples; ++n) {
    for (double f : frequencies) {
      const double phase = 2 * std::numbers::pi * f * static_cast<double>(n) / kSampleRate;
      values.push_back(static_cast<float>(sine ? std::sin(phase) : std::cos(phase)));
    }
  }
  return values;
}

std::string number(double value) { return std::to_string(value); }

}  // namespace

std::filesystem::path writeToneSegmentationModel(const std::filesystem::path& parent,
                                                 const ToneSegmentationModel& model) {
  // Column 0 of each basis is slot 0's tone and column 1 is slot 1's tone.
  const std::vector<double> tones{model.slot0ToneHz, model.slot1ToneHz};
  const std::string frames = std::to_string(kToneModelFrames);
  const std::string used = std::to_string(kToneModelFrames * kToneModelFrameSamples);
  SmallModel small;
  // The graph keeps the first kToneModelFrames × 270 samples and reshapes them to [frames, 270].
  // The inline select sends slot 0's power to class 1 and slot 1's to class 2. Class 0 scores a
  // constant silencePower and classes 3..6 score -1. So class 1 wins a frame when slot 0's power
  // is above both silencePower and slot 1's power.
  small.onnxText = R"(<ir_version: 8, opset_import: ["" : 17]>
segmentation (float[1, 1, 160000] audio) => (float[1, )" +
                   frames + ", 7] " + model.outputName + R"()
<float[2, 7] select = {0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0},
 float[7] bias = {)" +
                   number(model.silencePower) + R"(, 0, 0, -1, -1, -1, -1}>
{
  starts = Constant <value = int64[1] {0}> ()
  ends = Constant <value = int64[1] {)" +
                   used + R"(}> ()
  axes = Constant <value = int64[1] {2}> ()
  cut = Slice (audio, starts, ends, axes)
  frameShape = Constant <value = int64[2] {)" +
                   frames + R"(, 270}> ()
  frames = Reshape (cut, frameShape)
  re = MatMul (frames, cosBasis)
  im = MatMul (frames, sinBasis)
  re2 = Mul (re, re)
  im2 = Mul (im, im)
  power = Add (re2, im2)
  weighted = MatMul (power, select)
  scores = Add (weighted, bias)
  outShape = Constant <value = int64[3] {1, )" +
                   frames + R"(, 7}> ()
  )" + model.outputName +
                   R"( = Reshape (scores, outShape)
}
)";
  small.initializers = {{"cosBasis", {kToneModelFrameSamples, 2}, basis(tones, false)},
                        {"sinBasis", {kToneModelFrameSamples, 2}, basis(tones, true)}};
  return writeModelFolder(parent, model.name, small);
}

std::filesystem::path writeSpectralEmbeddingModel(const std::filesystem::path& parent,
                                                  const SpectralEmbeddingModel& model) {
  std::vector<double> frequencies;
  for (std::int64_t k = 0; k < model.embeddingSize; ++k) {
    // Bin centres spread evenly up to 8000 Hz. E.g. size 16 gives 250, 750, …, 7750 Hz.
    frequencies.push_back((static_cast<double>(k) + 0.5) * 8000.0 / static_cast<double>(model.embeddingSize));
  }
  const std::string frames = std::to_string(kToneModelFrames);
  const std::string size = std::to_string(model.embeddingSize);
  const std::string used = std::to_string(kToneModelFrames * kToneModelFrameSamples);
  SmallModel small;
  // Only row 0 of the three waveforms and row 0 of the mask are used. The embedding is the
  // mask-weighted sum of the per-frame magnitudes, not a mean. starts and axes serve both Slices.
  small.onnxText = R"(<ir_version: 8, opset_import: ["" : 17]>
embedding (float[3, 160000] waveform, float[3, )" +
                   frames + "] mask) => (float[1, " + size + "] " + model.outputName + R"()
{
  starts = Constant <value = int64[2] {0, 0}> ()
  ends = Constant <value = int64[2] {1, )" +
                   used + R"(}> ()
  axes = Constant <value = int64[2] {0, 1}> ()
  row = Slice (waveform, starts, ends, axes)
  frameShape = Constant <value = int64[2] {)" +
                   frames + R"(, 270}> ()
  frames = Reshape (row, frameShape)
  re = MatMul (frames, cosBasis)
  im = MatMul (frames, sinBasis)
  re2 = Mul (re, re)
  im2 = Mul (im, im)
  power = Add (re2, im2)
  magnitude = Sqrt (power)
  maskEnds = Constant <value = int64[2] {1, )" +
                   frames + R"(}> ()
  weights = Slice (mask, starts, maskEnds, axes)
  )" + model.outputName +
                   R"( = MatMul (weights, magnitude)
}
)";
  small.initializers = {{"cosBasis", {kToneModelFrameSamples, model.embeddingSize}, basis(frequencies, false)},
                        {"sinBasis", {kToneModelFrameSamples, model.embeddingSize}, basis(frequencies, true)}};
  return writeModelFolder(parent, model.name, small);
}

std::filesystem::path writeOfflineToneSegmentationModel(const std::filesystem::path& parent,
                                                        const OfflineToneSegmentationModel& model) {
  const std::string frames = std::to_string(kOfflineToneFrames);
  const std::string classes = std::to_string(model.classes);
  const std::string window = std::to_string(model.windowSamples);
  const std::string used = std::to_string(kOfflineToneFrames * kToneModelFrameSamples);
  // Power at A and B per frame, weighted into the classes: class 4 scores pA + pB - silence,
  // above both alone exactly when both are above the silence power.
  std::vector<float> select(2 * static_cast<std::size_t>(model.classes), 0.0f);
  std::vector<float> bias(static_cast<std::size_t>(model.classes), -1.0f);
  const auto at = [&](std::size_t row, std::size_t column) -> float& {
    return select[row * static_cast<std::size_t>(model.classes) + column];
  };
  // Class 1 is A alone, class 2 is B alone and class 4 is A plus B. Classes 3 and 5 upward keep
  // zero weights and bias -1. E.g. with silence 0.5, pA = 2 and pB = 1 the scores are 0.5, 2, 1,
  // -1, 2.5, so class 4 wins; with pB = 0.2, class 4 scores 1.7 and class 1 wins.
  at(0, 1) = 1.0f;
  at(1, 2) = 1.0f;
  at(0, 4) = 1.0f;
  at(1, 4) = 1.0f;
  bias[0] = static_cast<float>(model.silencePower);
  bias[1] = 0.0f;
  bias[2] = 0.0f;
  bias[4] = static_cast<float>(-model.silencePower);
  // rankTwo fixes the batch at 1 and drops it from the output; otherwise the batch is the symbolic
  // N.
  const std::string input = model.rankTwo ? "float[1, 1, " + window + "] audio" : "float[N, 1, " + window + "] audio";
  const std::string output = model.rankTwo ? "float[" + frames + ", " + classes + "] " + model.outputName
                                           : "float[N, " + frames + ", " + classes + "] " + model.outputName;
  // The -1 lets Reshape recover N from the frame count.
  const std::string outShape = model.rankTwo ? frames + ", " + classes : "-1, " + frames + ", " + classes;
  SmallModel small;
  // The -1 in frameShape turns [N, 1, used] into [N, frames, 270]. With rankTwo, N is 1.
  small.onnxText = R"(<ir_version: 8, opset_import: ["" : 17]>
segmentation ()" + input +
                   ") => (" + output + R"()
{
  starts = Constant <value = int64[1] {0}> ()
  ends = Constant <value = int64[1] {)" +
                   used + R"(}> ()
  axes = Constant <value = int64[1] {2}> ()
  cut = Slice (audio, starts, ends, axes)
  frameShape = Constant <value = int64[3] {-1, )" +
                   frames + R"(, 270}> ()
  framed = Reshape (cut, frameShape)
  re = MatMul (framed, cosBasis)
  im = MatMul (framed, sinBasis)
  re2 = Mul (re, re)
  im2 = Mul (im, im)
  power = Add (re2, im2)
  weighted = MatMul (power, select)
  scores = Add (weighted, bias)
  outShape = Constant <value = int64[)" +
                   std::to_string(model.rankTwo ? 2 : 3) + "] {" + outShape + R"(}> ()
  )" + model.outputName +
                   R"( = Reshape (scores, outShape)
}
)";
  const std::vector<double> tones{model.toneAHz, model.toneBHz};
  // Unlike the seven-class tone model, select and bias go in as initializers, because their size
  // follows model.classes.
  small.initializers = {{"cosBasis", {kToneModelFrameSamples, 2}, basis(tones, false)},
                        {"sinBasis", {kToneModelFrameSamples, 2}, basis(tones, true)},
                        {"select", {2, model.classes}, select},
                        {"bias", {model.classes}, bias}};
  return writeModelFolder(parent, model.name, small);
}

std::filesystem::path writeFixedScoreSegmentationModel(const std::filesystem::path& parent,
                                                       const FixedScoreSegmentationModel& model) {
  const std::string frames = std::to_string(model.frames);
  const std::string classes = std::to_string(model.classes);
  SmallModel small;
  // The audio only supplies the batch size: its sum times zero gives [N, 1, 1], and adding the
  // [frames, classes] table broadcasts to [N, frames, classes]. Every batch row therefore gets the
  // same scores.
  small.onnxText = R"(<ir_version: 8, opset_import: ["" : 17]>
segmentation (float[N, 1, )" +
                   std::to_string(model.windowSamples) + "] audio) => (float[N, " + frames + ", " + classes + "] " +
                   model.outputName + R"()
{
  axes = Constant <value = int64[2] {1, 2}> ()
  total = ReduceSum <keepdims = 1> (audio, axes)
  zero = Constant <value = float[1] {0}> ()
  none = Mul (total, zero)
  )" + model.outputName +
                   R"( = Add (none, table)
}
)";
  // model.scores is read row-major as [frames, classes], so it needs frames × classes values.
  small.initializers = {{"table", {model.frames, model.classes}, model.scores}};
  return writeModelFolder(parent, model.name, small);
}

std::filesystem::path writeOfflineFbankModel(const std::filesystem::path& parent, const OfflineFbankModel& model) {
  std::vector<double> frequencies;
  // Bins sit at 250 Hz steps starting at 250 Hz; e.g. 4 bins give 250, 500, 750 and 1000 Hz.
  for (std::int64_t k = 1; k <= model.bins; ++k) frequencies.push_back(250.0 * static_cast<double>(k));
  const std::string frames = std::to_string(kOfflineToneFrames);
  const std::string used = std::to_string(kOfflineToneFrames * kToneModelFrameSamples);
  SmallModel small;
  small.onnxText = R"(<ir_version: 8, opset_import: ["" : 17]>
fbank (float[1, 1, )" +
                   std::to_string(model.windowSamples) + "] audio) => (float[1, " + frames + ", " +
                   std::to_string(model.bins) + R"(] fbank_features)
{
  starts = Constant <value = int64[1] {0}> ()
  ends = Constant <value = int64[1] {)" +
                   used + R"(}> ()
  axes = Constant <value = int64[1] {2}> ()
  cut = Slice (audio, starts, ends, axes)
  frameShape = Constant <value = int64[3] {1, )" +
                   frames + R"(, 270}> ()
  framed = Reshape (cut, frameShape)
  re = MatMul (framed, cosBasis)
  im = MatMul (framed, sinBasis)
  re2 = Mul (re, re)
  im2 = Mul (im, im)
  power = Add (re2, im2)
  fbank_features = Sqrt (power)
}
)";
  small.initializers = {{"cosBasis", {kToneModelFrameSamples, model.bins}, basis(frequencies, false)},
                        {"sinBasis", {kToneModelFrameSamples, model.bins}, basis(frequencies, true)}};
  return writeModelFolder(parent, model.name, small);
}

std::filesystem::path writeOfflineSpectrumEmbeddingModel(const std::filesystem::path& parent,
                                                         const OfflineSpectrumEmbeddingModel& model) {
  const std::string frames = std::to_string(kOfflineToneFrames);
  const std::string bins = std::to_string(model.bins);
  std::vector<float> spread(static_cast<std::size_t>(model.bins) * 256, 0.0f);
  // Column j of spread has a single 1, in row j % bins, so each embedding entry copies one bin's
  // mean. E.g. with 4 bins, columns 0, 4, 8, … all copy bin 0.
  for (std::size_t j = 0; j < 256; ++j) spread[(j % static_cast<std::size_t>(model.bins)) * 256 + j] = 1.0f;
  SmallModel small;
  // The weighted sum over frames is divided by the total weight plus 1e-6, so all-zero weights
  // give a zero embedding instead of a division by zero.
  small.onnxText = R"(<ir_version: 8, opset_import: ["" : 17]>
embedding (float[1, )" +
                   frames + ", " + bins + "] fbank_features, float[1, " + frames +
                   R"(] weights) => (float[1, 256] embedding)
{
  shape = Constant <value = int64[2] {)" +
                   frames + ", " + bins + R"(}> ()
  features = Reshape (fbank_features, shape)
  total = MatMul (weights, features)
  axes = Constant <value = int64[1] {1}> ()
  mass = ReduceSum <keepdims = 1> (weights, axes)
  tiny = Constant <value = float[1] {0.000001}> ()
  safe = Add (mass, tiny)
  mean = Div (total, safe)
  embedding = MatMul (mean, spread)
}
)";
  small.initializers = {{"spread", {model.bins, 256}, spread}};
  return writeModelFolder(parent, model.name, small);
}

std::filesystem::path writeOfflinePldaRhoModel(const std::filesystem::path& parent, const OfflinePldaRhoModel& model) {
  std::vector<float> projection = model.projection;
  // Default projection: row j, column j is 1 for j < 128 and rows 128..255 are zero, so rho is the
  // first 128 components of each embedding.
  if (projection.empty()) {
    projection.assign(256 * 128, 0.0f);
    for (std::size_t j = 0; j < 128; ++j) projection[j * 128 + j] = 1.0f;
  }
  SmallModel small;
  small.onnxText = R"(<ir_version: 8, opset_import: ["" : 17]>
plda (float[N, 256] embeddings) => (float[N, 128] rho) { rho = MatMul (embeddings, projection) }
)";
  // A given projection is read row-major as [256, 128], so it needs 32768 values.
  small.initializers = {{"projection", {256, 128}, projection}};
  return writeModelFolder(parent, model.name, small);
}

}  // namespace voxl::testing
