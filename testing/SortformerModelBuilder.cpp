/*
 * Builds a small ONNX text graph and its two head initializers from the spec, then passes both to
 * writeModelFolder. The spec's numbers are spliced into the graph text as strings. The fixed part
 * of the body is laid down first. addOutput then appends each output's declaration and the node
 * that produces it, so an omitted output disappears from both the signature and the body.
 */
#include "testing/SortformerModelBuilder.h"

#include <vector>

#include "testing/ModelFolderBuilder.h"

namespace voxl::testing {

std::filesystem::path writeSortformerModel(const std::filesystem::path& parent, const std::string& name,
                                           const SortformerModelSpec& spec) {
  const std::string c = std::to_string(spec.chunkMelFrames);
  const std::string m = std::to_string(spec.melFeatures);
  const std::string sub = std::to_string(spec.subsamplingFactor);
  // The later Reshape to {1, rows, sub, melFeatures} only fits the chunk when chunkMelFrames is a
  // multiple of subsamplingFactor; with the defaults, 112 / 8 gives 14 model rows.
  const std::string rows = std::to_string(spec.chunkMelFrames / spec.subsamplingFactor);
  const std::string d = std::to_string(spec.preEncoderDims);
  const std::string suffix = spec.outSuffix ? "_out" : "";
  const std::string preds = "speaker_preds" + suffix;
  const std::string lengths = "chunk_pre_encoder_lengths" + suffix;
  const std::string embs = "chunk_pre_encoder_embs" + suffix;
  const bool half = spec.outSuffix && spec.float16Embeddings;

  std::string outputs;
  // Traced with the defaults: chunk [1, 112, 128] becomes [1, 14, 8, 128] and averages to [1, 14,
  // 128]. The two band maxima give [1, 14, 2], and Pad appends 510 zeros on the last axis for [1,
  // 14, 512]. The int32 lengths are cast to int64 (type 7) to match the int64 zero that Slice gets
  // as its start.
  std::string nodes = R"(
      frame_shape = Constant <value = int64[4] {1, )" +
                      rows + ", " + sub + ", " + m + R"(}> ()
      frames = Reshape (chunk, frame_shape)
      frame_mean = ReduceMean <axes = [2], keepdims = 0> (frames)
      zero = Constant <value = int64[1] {0}> ()
      low_end = Constant <value = int64[1] {)" +
                      std::to_string(spec.lowBandEnd) + R"(}> ()
      band_end = Constant <value = int64[1] {)" +
                      m + R"(}> ()
      band_axis = Constant <value = int64[1] {2}> ()
      row_axis = Constant <value = int64[1] {1}> ()
      low = Slice (frame_mean, zero, low_end, band_axis)
      high = Slice (frame_mean, low_end, band_end, band_axis)
      low_max = ReduceMax <axes = [2], keepdims = 1> (low)
      high_max = ReduceMax <axes = [2], keepdims = 1> (high)
      features = Concat <axis = 2> (low_max, high_max)
      pads = Constant <value = int64[6] {0, 0, 0, 0, 0, )" +
                      std::to_string(spec.preEncoderDims - 2) + R"(}> ()
      embs = Pad (features, pads)
      cache_len = Cast <to = 7> (spkcache_lengths)
      cache_rows = Slice (spkcache, zero, cache_len, row_axis)
      fifo_len = Cast <to = 7> (fifo_lengths)
      fifo_rows = Slice (fifo, zero, fifo_len, row_axis)
      all_rows = Concat <axis = 1> (cache_rows, fifo_rows, embs)
      logits_raw = MatMul (all_rows, head_w)
      logits = Add (logits_raw, head_b)
      length_f = Cast <to = 1> (chunk_lengths)
      factor = Constant <value = float[1] {)" +
                      sub + R"(.0}> ()
      ratio = Div (length_f, factor)
      rounded = Ceil (ratio)
)";
  // When base equals spec.omitOutput, both the signature entry and the node are skipped; a comma
  // goes only between entries.
  auto addOutput = [&](const std::string& base, const std::string& output, const std::string& type,
                       const std::string& node) {
    if (spec.omitOutput == base) return;
    outputs += (outputs.empty() ? "" : ", ") + type + " " + output;
    nodes += "      " + output + " = " + node + "\n";
  };
  addOutput("speaker_preds", preds, "float[1, P, 4]", "Sigmoid (logits)");
  addOutput("chunk_pre_encoder_lengths", lengths, "int32[1]", "Cast <to = 6> (rounded)");
  addOutput("chunk_pre_encoder_embs", embs, std::string(half ? "float16" : "float") + "[1, " + rows + ", " + d + "]",
            half ? "Cast <to = 10> (embs)" : "Identity (embs)");

  SmallModel model;
  model.onnxText = "<ir_version: 8, opset_import: [\"\" : 17]>\nsortformer (float[1, " + c + ", " + m +
                   "] chunk, int32[1] chunk_lengths, float[1, " + std::to_string(spec.spkcacheLen) + ", " + d +
                   "] spkcache, int32[1] spkcache_lengths, float[1, " + std::to_string(spec.fifoLen) + ", " + d +
                   "] fifo, int32[1] fifo_lengths) => (" + outputs + ") {" + nodes + "}";
  // head_w is preEncoderDims x 4 in row-major order with only [0][0] and [1][1] set, so logit0 =
  // gain * e[0] + bias = gain * (e[0] - threshold). With threshold -4 and gain 1, an embedding
  // value of -4 gives logit 0 and probability 0.5; columns 2 and 3 get only the -12 bias.
  std::vector<float> weights(static_cast<std::size_t>(spec.preEncoderDims) * 4, 0.0f);
  weights[0 * 4 + 0] = spec.gain;
  weights[1 * 4 + 1] = spec.gain;
  const float bias = -spec.gain * spec.threshold;
  model.initializers = {{"head_w", {spec.preEncoderDims, 4}, weights, false},
                        {"head_b", {4}, {bias, bias, -12.0f, -12.0f}, false}};
  return writeModelFolder(parent, name, model);
}

}  // namespace voxl::testing
