/*
 * Writes a small Nemotron streaming folder: preprocessor, encoder, decoder and joint models built
 * from ONNX text through writeModelFolder, plus tokenizer.json and, by default, metadata.json.
 * Each graph writer builds its text from the spec's sizes and adds a "spread" initializer of ones
 * that broadcasts one computed row over the feature, encoder or hidden dimension. Audio level
 * travels from the preprocessor's per-frame mean |x| through the encoder's 8-column averages to
 * the joint, which turns it into a token id, so the input audio decides the emitted tokens.
 * nemotronMetadataJson reports the same spec values.
 */
#include "testing/NemotronModelBuilder.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "testing/ModelFolderBuilder.h"
#include "testing/OnnxFailureProbe.h"
#include "testing/ParakeetModelBuilder.h"

namespace voxl::testing {

namespace fs = std::filesystem;

namespace {

// Header shared by every graph written here.
constexpr const char* kHeader = "<ir_version: 8, opset_import: [\"\" : 17]>\n";

std::string str(std::int64_t v) { return std::to_string(v); }

std::string shapeText(const std::vector<std::int64_t>& shape) {
  std::string text;
  // Joins the dimensions with ", ", e.g. {1, 2, 3, 4} gives "1, 2, 3, 4".
  for (auto d : shape) text += (text.empty() ? "" : ", ") + str(d);
  return text;
}

// Weights of one, so Mul by "spread" copies a row unchanged into every band, channel or hidden
// unit.
std::vector<float> ones(std::int64_t n) { return std::vector<float>(static_cast<std::size_t>(n), 1.0f); }

void writeText(const fs::path& file, const std::string& text) {
  // Parents are created first, so a writer needs no folder set up beforehand.
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

// Exact name match against the spec's list of encoder outputs to leave out.
bool omitted(const NemotronModelSpec& layout, const std::string& name) {
  return std::find(layout.omitEncoderOutputs.begin(), layout.omitEncoderOutputs.end(), name) !=
         layout.omitEncoderOutputs.end();
}

void writePreprocessor(const fs::path& folder, const NemotronModelSpec& layout) {
  SmallModel model;
  // The audio gets 160 zeros appended, then is cut to (N / 160 + 1) x 160 samples: for N = 1000,
  // whole = 6, frames = 7, so 1120 of the 1160 padded samples remain, and the last block holds
  // samples 960 ... 999 and 120 zeros. Each block's mean |x|, transposed to [1, 1, F] and
  // multiplied by spread [1, M, 1], fills every band.
  model.onnxText = std::string(kHeader) + "preprocessor (float[1, N] audio, int32[1] audio_length) => (float[1, " +
                   str(layout.melFeatures) + R"(, F] mel) {
  tail = Constant<value = float[1, 160] {)" +
                   [] {
                     // Builds the 160 comma-separated zeros of the tail constant, one block of
                     // padding.
                     std::string zeros;
                     for (int i = 0; i < 160; ++i) zeros += i ? ", 0" : "0";
                     return zeros;
                   }() +
                   R"(}>()
  padded = Concat<axis = 1>(audio, tail)
  shape = Shape(audio)
  axisOne = Constant<value = int64[1] {1}>()
  count = Gather<axis = 0>(shape, axisOne)
  hop = Constant<value = int64[1] {160}>()
  whole = Div(count, hop)
  one = Constant<value = int64[1] {1}>()
  frames = Add(whole, one)
  used = Mul(frames, hop)
  zero = Constant<value = int64[1] {0}>()
  trimmed = Slice(padded, zero, used, axisOne)
  blockShape = Constant<value = int64[3] {1, -1, 160}>()
  blocks = Reshape(trimmed, blockShape)
  magnitude = Abs(blocks)
  level = ReduceMean<axes = [2], keepdims = 1>(magnitude)
  row = Transpose<perm = [0, 2, 1]>(level)
  mel = Mul(row, spread)
}
)";
  model.initializers.push_back({"spread", {1, layout.melFeatures, 1}, ones(layout.melFeatures), false});
  writeModelFolder(folder, "preprocessor", model);
}

void writeEncoder(const fs::path& folder, const NemotronModelSpec& layout) {
  const std::string channel = "float[" + shapeText(layout.cacheChannelShape) + "]";
  const std::string time = "float[" + shapeText(layout.cacheTimeShape) + "]";
  // Integer division: with the defaults (121 - 9) / 8 = 14 encoder frames.
  const int frames = (layout.totalMelFrames - layout.preEncodeCache) / 8;
  std::vector<std::string> outputs;
  // An omitted output drops both its declaration and its node, so the graph text stays consistent.
  if (!omitted(layout, "encoded"))
    outputs.push_back("float[1, " + str(layout.encoderDim) + ", " + str(frames) + "] encoded");
  if (!omitted(layout, "cache_channel_out")) outputs.push_back(channel + " cache_channel_out");
  if (!omitted(layout, "cache_time_out")) outputs.push_back(time + " cache_time_out");
  if (!omitted(layout, "cache_len_out")) outputs.push_back("int32[1] cache_len_out");
  std::string outputList;
  for (const auto& o : outputs) outputList += (outputList.empty() ? "" : ", ") + o;
  std::string text = std::string(kHeader) + "encoder_int8 (float[1, " + str(layout.melFeatures) + ", " +
                     str(layout.totalMelFrames) + "] mel, int32[1] mel_length, " + channel + " cache_channel, " + time +
                     " cache_time, int32[1] cache_len) => (" + outputList + ") {\n";
  if (!omitted(layout, "encoded")) {
    text += "  starts = Constant<value = int64[2] {0, " + str(layout.preEncodeCache) + "}>()\n";
    // Slicing axes 1 and 2 from {0, pre} to {1, pre + 8 x frames} keeps band 0 and columns 9 ...
    // 120 on the defaults; the reshape to [1, frames, 8] and the mean over the last axis give one
    // value per encoder frame.
    text += "  ends = Constant<value = int64[2] {1, " + str(layout.preEncodeCache + 8 * frames) + "}>()\n";
    text += R"(  axes = Constant<value = int64[2] {1, 2}>()
  band = Slice(mel, starts, ends, axes)
  blockShape = Constant<value = int64[3] {1, -1, 8}>()
  blocks = Reshape(band, blockShape)
  level = ReduceMean<axes = [2], keepdims = 0>(blocks)
  axisOne = Constant<value = int64[1] {1}>()
  row = Unsqueeze(level, axisOne)
  encoded = Mul(row, spread)
)";
  }
  text += "  oneF = Constant<value = float[1] {1}>()\n  oneI = Constant<value = int32[1] {1}>()\n";
  // Each cache output is its input plus one, so feeding it back raises every element by one per
  // call.
  if (!omitted(layout, "cache_channel_out")) text += "  cache_channel_out = Add(cache_channel, oneF)\n";
  if (!omitted(layout, "cache_time_out")) text += "  cache_time_out = Add(cache_time, oneF)\n";
  if (!omitted(layout, "cache_len_out")) text += "  cache_len_out = Add(cache_len, oneI)\n";
  text += "}\n";
  SmallModel model;
  model.onnxText = text;
  model.initializers.push_back({"spread", {1, layout.encoderDim, 1}, ones(layout.encoderDim), false});
  // The encoder goes in the "encoder" subfolder under the name encoder_int8.
  writeModelFolder(folder / "encoder", "encoder_int8", model);
}

void writeDecoder(const fs::path& folder, const NemotronModelSpec& layout) {
  const std::string state = "float[" + str(layout.decoderLayers) + ", 1, " + str(layout.decoderHidden) + "]";
  SmallModel model;
  // With decoderWithoutState the graph declares and computes only decoder_out.
  const std::string outputs = "float[1, " + str(layout.decoderHidden) + ", 1] decoder_out" +
                              (layout.decoderWithoutState ? "" : ", " + state + " h_out, " + state + " c_out");
  model.onnxText = std::string(kHeader) + "decoder (int32[1, 1] token, int32[1] token_length, " + state + " h_in, " +
                   state + " c_in) => (" + outputs + R"() {
  target = Cast<to = 1>(token)
  decoder_out = Mul(target, spread)
)";
  // c_in times zero plus the token makes every element of c_out the token id, whatever c_in held;
  // h_out counts calls.
  if (!layout.decoderWithoutState)
    model.onnxText += R"(  one = Constant<value = float[1] {1}>()
  h_out = Add(h_in, one)
  zero = Constant<value = float[1] {0}>()
  cleared = Mul(c_in, zero)
  c_out = Add(cleared, target)
)";
  model.onnxText += "}\n";
  model.initializers.push_back({"spread", {1, layout.decoderHidden, 1}, ones(layout.decoderHidden), false});
  writeModelFolder(folder, "decoder", model);
}

void writeJoint(const fs::path& folder, const NemotronModelSpec& layout) {
  // One class per vocabulary id plus the blank at index vocabSize.
  const int classes = layout.vocabSize + 1;
  std::string text = std::string(kHeader) + "joint (float[1, " + str(layout.encoderDim) + ", 1] encoder, float[1, " +
                     str(layout.decoderHidden) + ", 1] decoder) => (float[1, 1, 1, " + str(classes) + R"(] logits) {
  start = Constant<value = int64[1] {0}>()
  end = Constant<value = int64[1] {1}>()
  axis = Constant<value = int64[1] {1}>()
  levelRaw = Slice(encoder, start, end, axis)
  thousand = Constant<value = float[1] {1000}>()
  scaled = Mul(levelRaw, thousand)
  k = Round(scaled)
  last = Slice(decoder, start, end, axis)
  zero = Constant<value = float[1] {0}>()
  blank = Constant<value = float[1] {)" +
                     str(layout.vocabSize) + R"(}>()
  silentB = Equal(k, zero)
)";
  // k is round(1000 x encoder channel 0), e.g. a level of 0.012 gives 12; the blank is chosen when
  // k is 0 and, without neverBlankOnSound, also when k equals the decoder's channel 0, the last
  // token.
  if (layout.neverBlankOnSound) {
    text += "  blankB = Identity(silentB)\n";
  } else {
    text += "  sameB = Equal(k, last)\n  blankB = Or(silentB, sameB)\n";
  }
  text += "  chosen = Where(blankB, blank, k)\n";
  // The probe nodes take k, the failing token and `chosen`, and define `target` in place of the
  // plain Identity.
  if (layout.failOnToken > 0) {
    text += failureProbeNodes("k", layout.failOnToken, "chosen", "target");
  } else {
    text += "  target = Identity(chosen)\n";
  }
  // logits = -|classId - target|, peaked at 0 on the target: for target 12, class 12 scores 0 and
  // classes 11 and 13 score -1.
  text += R"(  distance = Sub(classIds, target)
  away = Abs(distance)
  peaked = Neg(away)
  logitsShape = Constant<value = int64[4] {1, 1, 1, )" +
          str(classes) + R"(}>()
  logits = Reshape(peaked, logitsShape)
}
)";
  // Class ids 0 ... vocabSize as floats, the operand subtracted from above.
  std::vector<float> ids(static_cast<std::size_t>(classes));
  for (int i = 0; i < classes; ++i) ids[static_cast<std::size_t>(i)] = static_cast<float>(i);
  SmallModel model;
  model.onnxText = text;
  model.initializers.push_back({"classIds", {classes}, ids, false});
  writeModelFolder(folder, "joint", model);
}

}  // namespace

// blank_idx is vocabSize, the index the joint uses for the blank.
std::string nemotronMetadataJson(const NemotronModelSpec& layout) {
  return "{\"sample_rate\": 16000, \"mel_features\": " + str(layout.melFeatures) +
         ", \"chunk_mel_frames\": " + str(layout.chunkMelFrames) + ", \"chunk_ms\": " + str(layout.chunkMs) +
         ", \"pre_encode_cache\": " + str(layout.preEncodeCache) +
         ", \"total_mel_frames\": " + str(layout.totalMelFrames) + ", \"vocab_size\": " + str(layout.vocabSize) +
         ", \"blank_idx\": " + str(layout.vocabSize) + ", \"encoder_dim\": " + str(layout.encoderDim) +
         ", \"decoder_hidden\": " + str(layout.decoderHidden) + ", \"decoder_layers\": " + str(layout.decoderLayers) +
         ", \"cache_channel_shape\": [" + shapeText(layout.cacheChannelShape) + "], \"cache_time_shape\": [" +
         shapeText(layout.cacheTimeShape) + "]}";
}

fs::path writeNemotronFolder(const fs::path& folder, const NemotronModelSpec& layout) {
  fs::create_directories(folder);
  writePreprocessor(folder, layout);
  writeEncoder(folder, layout);
  writeDecoder(folder, layout);
  writeJoint(folder, layout);
  std::string vocabulary = "{";
  // Ids 0 ... vocabSize - 1 only; the blank gets no tokenizer entry.
  for (int id = 0; id < layout.vocabSize; ++id)
    vocabulary += (id ? ",\"" : "\"") + str(id) + "\":\"" + parakeetTokenText(id) + "\"";
  writeText(folder / "tokenizer.json", vocabulary + "}");
  // Left out when writeMetadata is false.
  if (layout.writeMetadata) writeText(folder / "metadata.json", nemotronMetadataJson(layout));
  return folder;
}

}  // namespace voxl::testing
