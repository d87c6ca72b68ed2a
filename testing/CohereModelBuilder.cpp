/*
 * Writes small text-syntax ONNX models, through writeModelFolder, that mimic the Cohere encoder
 * and decoder inputs and outputs, plus a matching vocab.json. The encoder turns each second of mel
 * features into one token id, and the echo decoder replays those ids step by step while checking
 * the caches and masks it is given. cohereToneSeconds makes audio whose loudest mel row in each
 * second is a chosen one, so a test can predict the transcript. writeCohereModels ties the pieces
 * together for one decoder variant.
 */
#include "testing/CohereModelBuilder.h"

#include <cmath>
#include <fstream>
#include <numbers>
#include <random>
#include <stdexcept>

#include "testing/ModelFolderBuilder.h"

namespace voxl::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHeader = "<ir_version: 8, opset_import: [\"\" : 17]>\n";
constexpr int kFrames = 35;      // encoder frames: one per second of 3500 mel frames
constexpr int kPositions = 108;  // decoder positions
constexpr int kLayers = 8;
constexpr int kVocabulary = 16384;

std::string str(int v) { return std::to_string(v); }

std::vector<float> iota(int n) {
  std::vector<float> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = static_cast<float>(i);
  return v;
}

// Creates missing parent folders and throws if the text cannot be written.
void writeText(const fs::path& file, const std::string& text) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

// The decoder's inputs in text syntax (caches [1, 8, 108, 128]).
std::string decoderInputs(bool staticSelfMask, const std::string& frames) {
  // `frames` is "35" for the echo decoder or a symbolic dimension for the scripted one; the self
  // mask is 108 wide (v2) or of symbolic width S (v1).
  std::string text = "int32[1, 1] input_id, int32[1, 1] position_id, float[1, " + frames +
                     ", 4] encoder_hidden_states, float[1, 1, 1, " + frames +
                     "] cross_attention_mask, float[1, 1, 1, " +
                     (staticSelfMask ? std::string("108") : std::string("S")) + "] attention_mask";
  for (int i = 0; i < kLayers; ++i)
    text += ", float[1, 8, 108, 128] k_cache_" + str(i) + ", float[1, 8, 108, 128] v_cache_" + str(i);
  return text;
}

std::string cacheOutputs() {
  std::string text;
  for (int i = 0; i < kLayers; ++i)
    text += ", float[1, 8, 108, 128] k_cache_" + str(i) + "_out, float[1, 8, 108, 128] v_cache_" + str(i) + "_out";
  return text;
}

// Caches and masks as float16 for callers (the graph keeps float).
std::string float16Description() {
  std::string inputs =
      "\"cross_attention_mask\": {\"dataType\": \"float16\"}, \"attention_mask\": {\"dataType\": \"float16\"}";
  std::string outputs;
  for (int i = 0; i < kLayers; ++i) {
    for (const char* kind : {"k", "v"}) {
      const std::string name = std::string(kind) + "_cache_" + str(i);
      inputs += ", \"" + name + "\": {\"dataType\": \"float16\"}";
      // Outputs are joined with ", " only between entries, giving valid JSON.
      outputs += std::string(outputs.empty() ? "" : ", ") + "\"" + name + "_out\": {\"dataType\": \"float16\"}";
    }
  }
  return "{\"inputs\": {" + inputs + "}, \"outputs\": {" + outputs + "}}";
}

}  // namespace

fs::path writeCohereEncoder(const fs::path& parent, const std::string& name) {
  SmallModel model;
  // 3500 mel frames are reshaped into 35 seconds of 100 frames. The slice takes frames 20 to 80 of
  // each second (the end index 81 is exclusive) and averages them; the largest row wins unless its
  // mean is at most 1.5, in which case Mul with 0 gives token 0. feature_length is multiplied by
  // zero and added, so it feeds the graph without changing the result.
  model.onnxText = std::string(kHeader) +
                   "encoder (float[1, 128, 3500] input_features, int32[1] feature_length) => (float[1, 35, 4] "
                   "hidden_states) {\n"
                   "  gridShape = Constant<value = int64[4] {1, 128, 35, 100}>()\n"
                   "  grid = Reshape(input_features, gridShape)\n"
                   "  middle = Constant<value = int64[1] {20}>()\n"
                   "  middleEnd = Constant<value = int64[1] {81}>()\n"
                   "  lastAxis = Constant<value = int64[1] {3}>()\n"
                   "  picked = Slice(grid, middle, middleEnd, lastAxis)\n"
                   "  frames = ReduceMean<axes = [3], keepdims = 0>(picked)\n"
                   "  top = ReduceMax<axes = [1], keepdims = 1>(frames)\n"
                   "  row = ArgMax<axis = 1, keepdims = 1>(frames)\n"
                   "  rowF = Cast<to = 1>(row)\n"
                   "  threshold = Constant<value = float[1] {1.5}>()\n"
                   "  standsB = Greater(top, threshold)\n"
                   "  stands = Cast<to = 1>(standsB)\n"
                   "  token = Mul(rowF, stands)\n"
                   "  column = Transpose<perm = [0, 2, 1]>(token)\n"
                   "  lengthF = Cast<to = 1>(feature_length)\n"
                   "  zero = Constant<value = float[1] {0}>()\n"
                   "  unused = Mul(lengthF, zero)\n"
                   "  columnUsed = Add(column, unused)\n"
                   "  hidden_states = Concat<axis = 2>(columnUsed, padding)\n}\n";
  // The three zero columns fill hidden-state elements 1 to 3 next to the token in element 0.
  model.initializers.push_back({"padding", {1, kFrames, 3}, std::vector<float>(kFrames * 3, 0.0f), false});
  return writeModelFolder(parent, name, model);
}

fs::path writeCohereEchoDecoder(const fs::path& parent, const std::string& name, bool staticSelfMask,
                                bool float16Caches) {
  SmallModel model;
  // frameIndex = s - 9 is compared with framePositions 0 to 34, so steps below 9 match no frame
  // and give value 0. previousValue is k_cache_0[0, 0, s - 1, 0]; at step 0 no position equals -1,
  // so previousOk is 0.
  std::string text = std::string(kHeader) + "decoder (" + decoderInputs(staticSelfMask, str(kFrames)) +
                     ") => (float[1, 1, 16384] logits" + cacheOutputs() + R"() {
  flat = Constant<value = int64[1] {1}>()
  zero = Constant<value = float[1] {0}>()
  one = Constant<value = float[1] {1}>()
  half = Constant<value = float[1] {0.5}>()
  endToken = Constant<value = float[1] {3}>()
  posI = Reshape(position_id, flat)
  pos = Cast<to = 1>(posI)
  tokI = Reshape(input_id, flat)
  tok = Cast<to = 1>(tokI)
  nine = Constant<value = float[1] {9}>()
  frameIndex = Sub(pos, nine)
  frameHotB = Equal(framePositions, frameIndex)
  frameHot = Cast<to = 1>(frameHotB)
  elementStart = Constant<value = int64[1] {0}>()
  elementEnd = Constant<value = int64[1] {1}>()
  elementAxis = Constant<value = int64[1] {2}>()
  firstElements = Slice(encoder_hidden_states, elementStart, elementEnd, elementAxis)
  frameCount = Constant<value = int64[1] {35}>()
  frameValues = Reshape(firstElements, frameCount)
  pickedValues = Mul(frameHot, frameValues)
  value = ReduceSum<keepdims = 1>(pickedValues)
  crossFlat = Reshape(cross_attention_mask, frameCount)
  openB = Equal(crossFlat, zero)
  open = Cast<to = 1>(openB)
  pickedOpen = Mul(frameHot, open)
  allowed = ReduceSum<keepdims = 1>(pickedOpen)
  previous = Sub(pos, one)
  previousHotB = Equal(cachePositions, previous)
  previousHot = Cast<to = 1>(previousHotB)
  rowStarts = Constant<value = int64[2] {0, 0}>()
  rowEnds = Constant<value = int64[2] {1, 1}>()
  rowAxes = Constant<value = int64[2] {1, 3}>()
  keyColumn = Slice(k_cache_0, rowStarts, rowEnds, rowAxes)
  positionCount = Constant<value = int64[1] {108}>()
  keyRows = Reshape(keyColumn, positionCount)
  pickedRow = Mul(previousHot, keyRows)
  previousValue = ReduceSum<keepdims = 1>(pickedRow)
  previousOkB = Greater(previousValue, half)
  previousOk = Cast<to = 1>(previousOkB)
  hasB = Greater(value, half)
  has = Cast<to = 1>(hasB)
  maskSum = ReduceSum<keepdims = 1>(attention_mask)
)";
  if (staticSelfMask) {
    // At step s, positions s + 1 to 107 must hold -10000, so the mask sum must be (107 - s) *
    // -10000; at s = 100 that is -70000, matched within 0.5.
    text += R"(  lastPosition = Constant<value = float[1] {107}>()
  maskedCount = Sub(lastPosition, pos)
  maskedValue = Constant<value = float[1] {-10000}>()
  expectedSum = Mul(maskedCount, maskedValue)
  maskError = Sub(maskSum, expectedSum)
  maskErrorAbs = Abs(maskError)
  maskOkB = Less(maskErrorAbs, half)
  maskOk = Cast<to = 1>(maskOkB)
)";
  } else {
    // Dimension 3 of the mask must be s + 1 and all of its entries must be zero.
    text += R"(  maskShape = Shape(attention_mask)
  widthIndex = Constant<value = int64[1] {3}>()
  widthI = Gather<axis = 0>(maskShape, widthIndex)
  width = Cast<to = 1>(widthI)
  expectedWidth = Add(pos, one)
  widthOkB = Equal(width, expectedWidth)
  widthOk = Cast<to = 1>(widthOkB)
  sumOkB = Equal(maskSum, zero)
  sumOk = Cast<to = 1>(sumOkB)
  maskOk = Mul(widthOk, sumOk)
)";
  }
  // answer = 3 + condition * (value - 3): with every condition met and value 42 it gives 42,
  // otherwise the end id 3.
  text += R"(  condition1 = Mul(allowed, has)
  condition2 = Mul(condition1, previousOk)
  condition = Mul(condition2, maskOk)
  offset = Sub(value, endToken)
  shift = Mul(condition, offset)
  answer = Add(endToken, shift)
  logitsHotB = Equal(vocabularyIds, answer)
  logitsHot = Cast<to = 1>(logitsHotB)
  logitsShape = Constant<value = int64[3] {1, 1, 16384}>()
  logits = Reshape(logitsHot, logitsShape)
  rowHotB = Equal(cachePositions, pos)
  rowHotFlat = Cast<to = 1>(rowHotB)
  rowShape = Constant<value = int64[4] {1, 1, 108, 1}>()
  rowHot = Reshape(rowHotFlat, rowShape)
  keep = Sub(one, rowHot)
  written = Add(tok, one)
  newRow = Mul(rowHot, written)
)";
  for (int i = 0; i < kLayers; ++i) {
    const std::string k = "k_cache_" + str(i), v = "v_cache_" + str(i);
    text += "  kept" + str(i) + " = Mul(" + k + ", keep)\n";
    text += "  " + k + "_out = Add(kept" + str(i) + ", newRow)\n";
    // Value caches pass through unchanged; only key caches carry the step check.
    text += "  " + v + "_out = Identity(" + v + ")\n";
  }
  text += "}\n";
  model.onnxText = text;
  model.initializers.push_back({"framePositions", {kFrames}, iota(kFrames), false});
  model.initializers.push_back({"cachePositions", {kPositions}, iota(kPositions), false});
  model.initializers.push_back({"vocabularyIds", {kVocabulary}, iota(kVocabulary), false});
  if (float16Caches) model.descriptionJson = float16Description();
  return writeModelFolder(parent, name, model);
}

fs::path writeCohereScriptedDecoder(const fs::path& parent, const std::string& name,
                                    const std::vector<std::vector<float>>& rows, bool staticSelfMask,
                                    bool float16Caches) {
  // Requires at least one non-empty row, and the first row sets the width every other row must
  // match.
  if (rows.empty() || rows.front().empty()) throw std::invalid_argument("a scripted decoder needs scores");
  const int width = static_cast<int>(rows.front().size());
  std::vector<float> table;
  for (const auto& row : rows) {
    if (static_cast<int>(row.size()) != width) throw std::invalid_argument("scripted rows differ in width");
    table.insert(table.end(), row.begin(), row.end());
  }
  SmallModel model;
  std::string text = std::string(kHeader) + "decoder (" + decoderInputs(staticSelfMask, "E") + ") => (float[1, 1, " +
                     str(width) + "] logits" + cacheOutputs() + R"() {
  flat = Constant<value = int64[1] {1}>()
  posI = Reshape(position_id, flat)
  pos = Cast<to = 7>(posI)
  row = Gather<axis = 0>(table, pos)
  logitsShape = Constant<value = int64[3] {1, 1, -1}>()
  logits = Reshape(row, logitsShape)
)";
  for (int i = 0; i < kLayers; ++i) {
    text += "  k_cache_" + str(i) + "_out = Identity(k_cache_" + str(i) + ")\n";
    text += "  v_cache_" + str(i) + "_out = Identity(v_cache_" + str(i) + ")\n";
  }
  text += "}\n";
  model.onnxText = text;
  // Rows are flattened row-major into a [rows, width] table.
  model.initializers.push_back({"table", {static_cast<std::int64_t>(rows.size()), width}, table, false});
  if (float16Caches) model.descriptionJson = float16Description();
  return writeModelFolder(parent, name, model);
}

fs::path writeCohereCachelessDecoder(const fs::path& parent, const std::string& name) {
  // The cacheless decoder's single logit equals the fed id.
  return writeModelFolder(parent, name,
                          std::string(kHeader) +
                              "decoder (int32[1, 1] input_id) => (float[1, 1, 1] logits) {\n"
                              "  f = Cast<to = 1>(input_id)\n"
                              "  shape = Constant<value = int64[3] {1, 1, 1}>()\n"
                              "  logits = Reshape(f, shape)\n}\n");
}

std::string cohereTokenText(int id) {
  static const char* const kSpecial[] = {"<unk>", "<|nospeech|>", "<pad>", "<|endoftext|>", "<|startoftranscript|>"};
  // Ids 0 to 4 map to the five special pieces in this order.
  if (id >= 0 && id < 5) return kSpecial[id];
  return "\u2581w" + std::to_string(id);
}

void writeCohereVocabulary(const fs::path& file, int count) {
  std::string json = "{";
  for (int id = 0; id < count; ++id) {
    if (id) json += ",";
    // Appended piece by piece (GCC 12 warns falsely about "\"" + std::string).
    json.append(1, '"').append(std::to_string(id)).append("\":\"").append(cohereTokenText(id)).append(1, '"');
  }
  writeText(file, json + "}");
}

void writeCohereModels(const fs::path& folder, const CohereModelOptions& options) {
  fs::create_directories(folder);
  writeCohereEncoder(folder, "cohere_encoder");
  // The folder name tells the v2 and v1 variants apart.
  writeCohereEchoDecoder(folder,
                         options.staticSelfMask ? "cohere_decoder_cache_external_v2" : "cohere_decoder_cache_external",
                         options.staticSelfMask, options.float16Caches);
  writeCohereVocabulary(folder / "vocab.json", options.vocabularyCount);
}

std::vector<float> cohereToneSeconds(const std::vector<int>& rows, float noiseLevel) {
  // Centres of the 128 Slaney mel filters over 0-8000 Hz.
  auto melToHz = [](double m) { return m < 15 ? m * (200.0 / 3) : 1000 * std::exp((m - 15) * (std::log(6.4) / 27)); };
  const double top = 15 + std::log(8.0) / (std::log(6.4) / 27);
  // A fixed seed makes the noise the same on every run.
  std::mt19937 random(20261212);
  std::uniform_real_distribution<float> noise(-noiseLevel, noiseLevel);
  std::vector<float> audio(rows.size() * 16000);
  for (std::size_t second = 0; second < rows.size(); ++second) {
    const int row = rows[second];
    // Row r sits at the fraction (r + 1) / 129 of the mel range, and its frequency is rounded to a
    // multiple of 31.25 Hz; row 0 produces silence.
    const double hz = row > 0 ? std::round(melToHz(top * (row + 1) / 129.0) / 31.25) * 31.25 : 0.0;
    for (std::size_t i = 0; i < 16000; ++i) {
      // Time restarts at zero each second, so every second's tone begins at phase 0.
      const double t = static_cast<double>(i) / 16000.0;
      const float tone = row > 0 ? static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * hz * t)) : 0.0f;
      audio[second * 16000 + i] = tone + noise(random);
    }
  }
  return audio;
}

}  // namespace voxl::testing
