/*
 * Writes a complete PocketTTS language pack whose models are small graphs with predictable
 * arithmetic, plus the constants_bin files. The layer-cache inputs and outputs of cond_step and
 * flowlm_step come from one shared signature builder, so both carry the same cache and position
 * names. Positions advance by one per call, and flowlm_step's transformer state and end logit
 * derive from layer 0's position. flow_decoder passes that state on as the velocity, and
 * mimi_decoder turns its carried counter into audio.
 */
#include "testing/PocketTtsPackBuilder.h"

#include <cstring>
#include <fstream>

#include "testing/ModelFolderBuilder.h"
#include "testing/PocketTtsModelBuilder.h"

namespace voxl::testing {
namespace {

namespace fs = std::filesystem;

// Shared ir_version and opset line prepended to every model text.
constexpr const char* kHeader = "<ir_version: 8, opset_import: [\"\" : 17]>\n";

void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Raw float32 bytes in host order, 4 bytes per value.
std::string floats(const std::vector<float>& values) {
  std::string out(values.size() * 4, '\0');
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Returns the per-layer inputs, each starting with ", " so they follow a first input, and appends
// the matching outputs to `outputs`. For 2 layers the inputs are cache0, position0, cache1,
// position1, and the outputs new_cache_1_k, position_0, new_cache_3_k, position_1.
std::string layerSignature(int layers, std::string& outputs) {
  std::string inputs;
  for (int i = 0; i < layers; ++i) {
    const std::string n = std::to_string(i);
    inputs += ", float[2, 1, 512, 16, 64] cache" + n + ", float[1] position" + n;
    outputs += std::string(outputs.empty() ? "" : ", ") + "float[2, 1, 512, 16, 64] new_cache_" +
               std::to_string(2 * i + 1) + "_k, float[1] position_" + n;
  }
  return inputs;
}

std::string condStep(int layers) {
  std::string outputs;
  const std::string inputs = "float[1, 1, 1024] conditioning" + layerSignature(layers, outputs);
  // steps holds 0 to 511, one per cache row, and the 1024 conditioning values are reshaped to [16,
  // 64] to fit one cache row.
  std::string nodes =
      "  zero = Constant <value = float {0}> ()\n  end = Constant <value = float {512}> ()\n"
      "  one = Constant <value = float {1}> ()\n  steps = Range(zero, end, one)\n"
      "  maskShape = Constant <value = int64[5] {1, 1, 512, 1, 1}> ()\n"
      "  tokenShape = Constant <value = int64[5] {1, 1, 1, 16, 64}> ()\n"
      "  token = Reshape(conditioning, tokenShape)\n";
  // Equal against the position gives a one-hot row mask, and Mul broadcasts the token into that
  // row only. Add then broadcasts over the cache's leading axis of 2, so with position 3 row 3 of
  // both halves gains the token.
  for (int i = 0; i < layers; ++i) {
    const std::string n = std::to_string(i);
    nodes += "  hit" + n + " = Equal(steps, position" + n + ")\n  hitf" + n + " = Cast <to = 1> (hit" + n + ")\n" +
             "  mask" + n + " = Reshape(hitf" + n + ", maskShape)\n  add" + n + " = Mul(mask" + n + ", token)\n" +
             "  new_cache_" + std::to_string(2 * i + 1) + "_k = Add(cache" + n + ", add" + n + ")\n  position_" + n +
             " = Add(position" + n + ", one)\n";
  }
  return kHeader + std::string("cond (") + inputs + ") => (" + outputs + ") {\n" + nodes + "}\n";
}

std::string flowlmStep(int layers, float eosOffset) {
  std::string outputs;
  const std::string inputs = "float[1, 1, 32] sequence, float[32] bos_emb" + layerSignature(layers, outputs);
  outputs += ", float[1, 1, 1024] transformer_out, float[1, 1, 1] eos_logit";
  std::string nodes = "  zero = Constant <value = float {0}> ()\n  one = Constant <value = float {1}> ()\n";
  nodes += "  offset = Constant <value = float {" + std::to_string(eosOffset) + "}> ()\n";
  // Caches pass through unchanged, and every position still advances by one.
  for (int i = 0; i < layers; ++i) {
    const std::string n = std::to_string(i);
    nodes += "  new_cache_" + std::to_string(2 * i + 1) + "_k = Add(cache" + n + ", zero)\n  position_" + n +
             " = Add(position" + n + ", one)\n";
  }
  // transformer_out is position0 repeated 1024 times, and eos_logit is position0 minus eosOffset;
  // the sequence and bos_emb inputs are not read.
  nodes +=
      "  wide = Constant <value = int64[3] {1, 1, 1024}> ()\n  transformer_out = Expand(position0, wide)\n"
      "  shifted = Sub(position0, offset)\n  logitShape = Constant <value = int64[3] {1, 1, 1}> ()\n"
      "  eos_logit = Reshape(shifted, logitShape)\n";
  return kHeader + std::string("flowlm (") + inputs + ") => (" + outputs + ") {\n" + nodes + "}\n";
}

// velocity is columns 0 to 31 of transformer_out.
constexpr const char* kFlowDecoder = R"(
flow (float[1, 1024] transformer_out, float[1, 32] latent, float[1, 1] s, float[1, 1] t) => (float[1, 32] velocity) {
  starts = Constant <value = int64[1] {0}> ()
  ends = Constant <value = int64[1] {32}> ()
  axes = Constant <value = int64[1] {1}> ()
  velocity = Slice(transformer_out, starts, ends, axes)
})";

// From frame `failAfter` on, the audio is expanded to two rows, which no longer reshape
// to one frame: the prediction fails.
std::string mimiDecoder(int failAfter) {
  // A non-positive failAfter becomes a limit the counter does not reach in a test, so decoding
  // keeps working.
  const std::string limit = std::to_string(failAfter > 0 ? failAfter : 1000000000);
  // rows is 1 while conv0_prev is below the limit and 2 from then on. With failAfter 3, counters
  // 0, 1 and 2 decode, but at 3 the 3840 expanded values cannot reshape to [1, 1, 1920].
  return std::string(kHeader) + R"(
mimi (float[1, 32] latent, float[1, 1] conv0_prev) => (float[1, 1, 1920] audio, float[1, 1] counter_next) {
  starts = Constant <value = int64[1] {0}> ()
  ends = Constant <value = int64[1] {1}> ()
  axes = Constant <value = int64[1] {1}> ()
  first = Slice(latent, starts, ends, axes)
  value = Add(conv0_prev, first)
  limit = Constant <value = float {)" +
         limit + R"(}> ()
  late = GreaterOrEqual(conv0_prev, limit)
  lateCount = Cast <to = 7> (late)
  flat = Constant <value = int64[1] {1}> ()
  lateOne = Reshape(lateCount, flat)
  rows = Add(lateOne, flat)
  rest = Constant <value = int64[2] {1, 1920}> ()
  wide = Concat <axis = 0> (rows, rest)
  expanded = Expand(value, wide)
  frameShape = Constant <value = int64[3] {1, 1, 1920}> ()
  audio = Reshape(expanded, frameShape)
  one = Constant <value = float {1}> ()
  counter_next = Add(conv0_prev, one)
})";
}

}  // namespace

void writePocketTtsPack(const fs::path& languageRoot, const PocketTtsPackOptions& options) {
  writeModelFolder(languageRoot, "cond_step", condStep(options.layers));
  // One flowlm model per listed name, all with the same graph.
  for (const std::string& name : options.flowlmNames) {
    writeModelFolder(languageRoot, name, flowlmStep(options.layers, options.eosOffset));
  }
  writeModelFolder(languageRoot, "flow_decoder", kHeader + std::string(kFlowDecoder));
  writeModelFolder(languageRoot, "mimi_decoder", mimiDecoder(options.mimiFailAfter));
  const fs::path bin = languageRoot / "constants_bin";
  writeFile(bin / "tokenizer.model", options.tokenizerModel);
  std::vector<float> table(static_cast<std::size_t>(options.pieces) * 1024);
  // Integer division by 1024 makes every element of row r equal r.
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<float>(i / 1024);
  writeFile(bin / "text_embed_table.bin", floats(table));
  writeFile(bin / "bos_emb.bin", floats(std::vector<float>(32, 0.5f)));
  if (options.bosBeforeVoice) writeFile(bin / "bos_before_voice.bin", floats(std::vector<float>(1024, -1.0f)));
  writeFile(bin / "alba.safetensors", voiceSafetensors(options.layers, options.voiceSeqLen));
}

}  // namespace voxl::testing
