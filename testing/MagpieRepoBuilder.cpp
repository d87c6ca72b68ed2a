/*
 * Builds a Magpie TTS repository folder of small predictable models. The text encoder just passes
 * the mask through. The decoder step writes into its KV caches at the given position and emits a
 * hidden vector that is a one-hot of (position − context) mod 8 plus an end flag. The
 * local-transformer weights map those hidden slots onto codebook-0 codes. The codec turns codes
 * 100–107 into tones, and magpieToneCodes reads the tones back. writeMagpieRepo lays out the
 * folders from a MagpieRepoSpec; addMagpieRepository writes them under scratch and adds every file
 * to the hub.
 */
#include "testing/MagpieRepoBuilder.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>

#include "testing/FakeModelHub.h"
#include "testing/MagpieTestData.h"
#include "testing/ModelFolderBuilder.h"

namespace voxl::testing {

namespace {
namespace fs = std::filesystem;

constexpr const char* kHeader = "<ir_version: 8, opset_import: [\"\" : 17]>\n";
// Two layers, each with 2 heads × 4 dimensions = 8 cache values per position. The graphs take
// exactly those 8 values from the first features of audio_embed.
constexpr int kLayers = 2;
constexpr int kHeads = 2;
constexpr int kHeadDim = 4;
// Codec samples per frame. The codec, magpieToneCodes and the probe's scale (1/1024) all rely on
// this value.
constexpr int kSamplesPerFrame = 1024;

std::string str(long long value) { return std::to_string(value); }

std::vector<float> iota(int count) {
  std::vector<float> values(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = static_cast<float>(i);
  return values;
}

std::string cacheType() { return "[1, " + str(kMagpieCacheLength) + ", " + str(kHeads) + ", " + str(kHeadDim) + "]"; }

// Output names per decoder layer, indexed by layer number.
const char* const kKeys[] = {"new_k_1", "new_k_3"};
const char* const kValues[] = {"new_v_1", "new_v_3"};
const char* const kPositions[] = {"var_169", "var_339"};

// encoder_output = (mask + tokens × 0) × ones, so each of the 16 features equals that position's
// mask value. The tokens term is zero and only keeps text_tokens connected to the output.
std::string textEncoderOnnx() {
  return std::string(kHeader) +
         R"(text_encoder (int32[1, 256] text_tokens, float[1, 256] text_mask) => (float[1, 256, 16] encoder_output) {
  axis = Constant<value = int64[1] {2}>()
  zero = Constant<value = float[1] {0}>()
  mask3 = Unsqueeze(text_mask, axis)
  tokens = Cast<to = 1>(text_tokens)
  tokens3 = Unsqueeze(tokens, axis)
  unused = Mul(tokens3, zero)
  masked = Add(mask3, unused)
  encoder_output = Mul(masked, ones)
}
)";
}

// The first 8 features of each context embedding are scaled by 0.0001 and reshaped to [1, context,
// 2, 4]. They are then zero-padded along the position axis up to the cache length and duplicated
// along a new leading axis of 2. The result is cast to float16 (type 10). Both outputs hold the
// same tensor.
std::string prefillOnnx() {
  const std::string cache = "[2, 1, " + str(kMagpieCacheLength) + ", " + str(kHeads) + ", " + str(kHeadDim) + "]";
  return std::string(kHeader) + "decoder_prefill (float[1, " + str(kMagpieContext) +
         ", 16] audio_embed, float[1, 256, 16] encoder_output, float[1, 256] encoder_mask) => (float16" + cache +
         " var_208, float16" + cache + R"( var_374) {
  start = Constant<value = int64[1] {0}>()
  end = Constant<value = int64[1] {8}>()
  axis = Constant<value = int64[1] {2}>()
  tiny = Constant<value = float[1] {0.0001}>()
  first = Slice(audio_embed, start, end, axis)
  scaled = Mul(first, tiny)
  rowShape = Constant<value = int64[4] {1, )" +
         str(kMagpieContext) + ", " + str(kHeads) + ", " + str(kHeadDim) + R"(}>()
  rows = Reshape(scaled, rowShape)
  pads = Constant<value = int64[8] {0, 0, 0, 0, 0, )" +
         str(kMagpieCacheLength - kMagpieContext) + R"(, 0, 0}>()
  padded = Pad(rows, pads)
  both = Concat<axis = 0>(padded, padded)
  cacheShape = Constant<value = int64[5] {2, 1, )" +
         str(kMagpieCacheLength) + ", " + str(kHeads) + ", " + str(kHeadDim) + R"(}>()
  shaped = Reshape(both, cacheShape)
  var_208 = Cast<to = 10>(shaped)
  var_374 = Cast<to = 10>(shaped)
}
)";
}

void addFolder(FakeModelHub& hub, const fs::path& folder, const std::string& prefix) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    hub.addFile(kMagpieRepository, prefix + fs::relative(entry.path(), folder).generic_string(),
                std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  }
}
}  // namespace

// Code 100 → 300 Hz up to code 107 → 1000 Hz, matching the codec graph's (code − 100) × 100 + 300.
double magpieToneHz(int code) { return 300.0 + 100.0 * (code - 100); }

// Each block of kSamplesPerFrame samples is correlated with each code's tone at 22050 Hz, and the
// code with the greatest power wins. Ties keep the lower code. A block that runs past the end uses
// only the samples that exist, and a block whose powers are all zero yields −1.
std::vector<int> magpieToneCodes(const std::vector<float>& samples, std::size_t begin, std::size_t blocks) {
  std::vector<int> codes;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t start = begin + b * kSamplesPerFrame;
    int best = -1;
    double bestPower = 0.0;
    for (int code = 100; code < 108; ++code) {
      const double w = 2.0 * std::numbers::pi * magpieToneHz(code) / 22050.0;
      double re = 0.0, im = 0.0;
      for (std::size_t n = 0; n < kSamplesPerFrame && start + n < samples.size(); ++n) {
        re += samples[start + n] * std::cos(w * static_cast<double>(n));
        im += samples[start + n] * std::sin(w * static_cast<double>(n));
      }
      const double power = re * re + im * im;
      if (power > bestPower) {
        bestPower = power;
        best = code;
      }
    }
    codes.push_back(best);
  }
  return codes;
}

SmallModel magpieCodec(int frames, bool probe, bool float16Audio) {
  // When frames ≤ 0, the time axis stays symbolic (T frames, S samples) instead of being fixed.
  const std::string t = frames > 0 ? str(frames) : "T";
  const std::string samples = frames > 0 ? str(static_cast<long long>(frames) * kSamplesPerFrame) : "S";
  std::string text = std::string(kHeader) + "codec (int32[1, 8, " + t + "] tokens) => (" +
                     (float16Audio ? "float16" : "float") + "[1, " + samples + R"(] audio) {
  starts = Constant<value = int64[2] {0, 0}>()
  ends = Constant<value = int64[2] {1, 1}>()
  axes = Constant<value = int64[2] {0, 1}>()
  code0i = Slice(tokens, starts, ends, axes)
  code0 = Cast<to = 1>(code0i)
  column = Constant<value = int64[2] {-1, 1}>()
  codes = Reshape(code0, column)
  flat = Constant<value = int64[2] {1, -1}>()
)";
  // In the probe graph, every sample of frame i holds code_i + code_0 / 1024. For codes [101,
  // 103], the frames hold about 101.0986 and 103.0986, so both the frame's own code and the first
  // frame's code can be read back.
  if (probe) {
    text += R"(  firstStart = Constant<value = int64[1] {0}>()
  firstEnd = Constant<value = int64[1] {1}>()
  firstAxis = Constant<value = int64[1] {0}>()
  first = Slice(codes, firstStart, firstEnd, firstAxis)
  scale = Constant<value = float[1] {0.0009765625}>()
  firstScaled = Mul(first, scale)
  value = Add(codes, firstScaled)
  block = Mul(value, ones)
)";
  } else {
    // In the tone graph, frame i plays sin(magpieToneHz(code_i) × 2πn / 22050) × 0.5 for n =
    // 0…1023. The phase restarts at every frame.
    text += R"(  hundred = Constant<value = float[1] {100}>()
  threeHundred = Constant<value = float[1] {300}>()
  half = Constant<value = float[1] {0.5}>()
  offset = Sub(codes, hundred)
  steps = Mul(offset, hundred)
  hz = Add(steps, threeHundred)
  phase = Mul(hz, radians)
  wave = Sin(phase)
  block = Mul(wave, half)
)";
  }
  // float16 audio is built in float32 and then cast with Cast to = 10.
  text += float16Audio ? "  audio32 = Reshape(block, flat)\n  audio = Cast<to = 10>(audio32)\n}\n"
                       : "  audio = Reshape(block, flat)\n}\n";
  SmallModel model{text, {}, {}};
  if (probe) {
    model.initializers.push_back({"ones", {1, kSamplesPerFrame}, std::vector<float>(kSamplesPerFrame, 1.0f)});
  } else {
    std::vector<float> radians(kSamplesPerFrame);
    for (int n = 0; n < kSamplesPerFrame; ++n) {
      radians[static_cast<std::size_t>(n)] = static_cast<float>(2.0 * std::numbers::pi * n / 22050.0);
    }
    model.initializers.push_back({"radians", {1, kSamplesPerFrame}, radians});
  }
  return model;
}

// Inputs are float16 caches and positions for each layer. Outputs are the updated caches, position
// + 1 and a 16-value hidden vector named "input". float32CacheOutputs makes the cache and position
// outputs float instead of float16.
SmallModel magpieDecoderStep(bool float32CacheOutputs, int workLayers) {
  const std::string cacheOut = float32CacheOutputs ? "float" : "float16";
  const std::string positionOut = float32CacheOutputs ? "float[1]" : "float16[1]";
  std::string inputs = "float[1, 1, 16] audio_embed, float[1, 256, 16] encoder_output, float[1, 256] encoder_mask";
  std::string outputs;
  for (int i = 0; i < kLayers; ++i) {
    inputs += ", float16" + cacheType() + " cache_k" + str(i) + ", float16" + cacheType() + " cache_v" + str(i) +
              ", float16[1] position" + str(i);
    outputs += cacheOut + cacheType() + " " + kKeys[i] + ", " + cacheOut + cacheType() + " " + kValues[i] + ", " +
               positionOut + " " + kPositions[i] + ", ";
  }
  outputs += "float16[1, 1, 16] input";
  std::string text = std::string(kHeader) + "decoder_step (" + inputs + ") => (" + outputs + R"() {
  one = Constant<value = float[1] {1}>()
  two = Constant<value = float[1] {2}>()
  half = Constant<value = float[1] {0.5}>()
  eight = Constant<value = float[1] {8}>()
  context = Constant<value = float[1] {)" +
                     str(kMagpieContext) + R"(}>()
  tiny = Constant<value = float[1] {0.0001}>()
  start = Constant<value = int64[1] {0}>()
  end = Constant<value = int64[1] {8}>()
  axis = Constant<value = int64[1] {2}>()
  first = Slice(audio_embed, start, end, axis)
  scaled = Mul(first, tiny)
  rowShape = Constant<value = int64[4] {1, 1, )" +
                     str(kHeads) + ", " + str(kHeadDim) + R"(}>()
  row32 = Reshape(scaled, rowShape)
  row = Cast<to = 10>(row32)
  hotShape = Constant<value = int64[4] {1, )" +
                     str(kMagpieCacheLength) + R"(, 1, 1}>()
  outputShape = Constant<value = int64[1] {1}>()
)";
  // For each layer, the cache slot equal to the position is replaced by the scaled embedding row,
  // and every other slot is kept. The Equal result goes through float and back to a boolean (>
  // 0.5) after the reshape to [1, length, 1, 1], so Where can broadcast it over heads and head
  // dimensions.
  for (int i = 0; i < kLayers; ++i) {
    const std::string n = str(i);
    text += "  pos" + n + " = Cast<to = 1>(position" + n + ")\n";
    text += "  hot" + n + "B = Equal(cachePositions, pos" + n + ")\n";
    text += "  hot" + n + "F = Cast<to = 1>(hot" + n + "B)\n";
    text += "  hot" + n + "R = Reshape(hot" + n + "F, hotShape)\n";
    text += "  hot" + n + " = Greater(hot" + n + "R, half)\n";
    text += "  k" + n + " = Where(hot" + n + ", row, cache_k" + n + ")\n";
    text += "  v" + n + " = Where(hot" + n + ", row, cache_v" + n + ")\n";
    text += "  next" + n + " = Add(pos" + n + ", one)\n";
    if (float32CacheOutputs) {
      text += std::string("  ") + kKeys[i] + " = Cast<to = 1>(k" + n + ")\n";
      text += std::string("  ") + kValues[i] + " = Cast<to = 1>(v" + n + ")\n";
      text += std::string("  ") + kPositions[i] + " = Identity(next" + n + ")\n";
    } else {
      text += std::string("  ") + kKeys[i] + " = Identity(k" + n + ")\n";
      text += std::string("  ") + kValues[i] + " = Identity(v" + n + ")\n";
      text += std::string("  ") + kPositions[i] + " = Cast<to = 10>(next" + n + ")\n";
    }
  }
  // step mod 8 uses floor division, so negative steps wrap too. For example, step −1 gives
  // floor(−0.125) = −1 and −1 − (−8) = 7. The flag becomes 1 once step reaches twice the number of
  // unmasked text tokens.
  text += R"(  step = Sub(pos0, context)
  stepDiv = Div(step, eight)
  stepFloor = Floor(stepDiv)
  stepBase = Mul(stepFloor, eight)
  stepMod = Sub(step, stepBase)
  hotB = Equal(hiddenIds, stepMod)
  hot = Cast<to = 1>(hotB)
  maskSum = ReduceSum<keepdims = 0>(encoder_mask)
  twice = Mul(maskSum, two)
  flagB = GreaterOrEqual(step, twice)
  flagRaw = Cast<to = 1>(flagB)
)";
  // The work layers chain 768- and 3072-wide MatMul and Tanh products on fixed random weights.
  // Their sum is multiplied by zero and added to the flag, so they only add compute cost.
  // embedZero keeps audio_embed in that chain.
  if (workLayers > 0) {
    text += R"(  embedSum = ReduceSum<keepdims = 0>(audio_embed)
  nothing = Constant<value = float[1] {0}>()
  embedZero = Mul(embedSum, nothing)
  work0 = Add(workInput, embedZero)
)";
    for (int layer = 0; layer < workLayers; ++layer) {
      const std::string in = "work" + str(layer), l = "w" + str(layer) + "_";
      text += "  " + l + "a = MatMul(" + in + ", square)\n  " + l + "b = MatMul(" + l + "a, square)\n  " + l +
              "c = MatMul(" + l + "b, square)\n  " + l + "d = MatMul(" + l + "c, square)\n  " + l + "e = Tanh(" + l +
              "d)\n  " + l + "f = MatMul(" + l + "e, wide)\n  " + l + "g = Tanh(" + l + "f)\n  " + l + "h = MatMul(" +
              l + "g, narrow)\n  work" + str(layer + 1) + " = Tanh(" + l + "h)\n";
    }
    text += "  workSum = ReduceSum<keepdims = 0>(work" + str(workLayers) + R"()
  workZero = Mul(workSum, nothing)
  flag = Add(flagRaw, workZero)
)";
  } else {
    text += "  flag = Identity(flagRaw)\n";
  }
  // hidden = 8 one-hot slots, then the flag, then 7 zeros, 16 values in total to match the [1, 1,
  // 16] shape.
  text += R"(  hidden = Concat<axis = 0>(hot, flag, padding)
  hiddenShape = Constant<value = int64[3] {1, 1, 16}>()
  hidden3 = Reshape(hidden, hiddenShape)
  input = Cast<to = 10>(hidden3)
}
)";
  // cachePositions holds 0 … length − 1 for the position one-hot, and hiddenIds holds 0 … 7 for
  // the step one-hot.
  SmallModel model{text,
                   {{"cachePositions", {kMagpieCacheLength}, iota(kMagpieCacheLength)},
                    {"hiddenIds", {8}, iota(8)},
                    {"padding", {7}, std::vector<float>(7, 0.0f)}},
                   {}};
  if (workLayers > 0) {
    // A fixed seed and a small range (±0.03) keep the work weights reproducible and keep the Tanh
    // inputs away from saturation.
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> dist(-0.03f, 0.03f);
    const auto random = [&](std::size_t count) {
      std::vector<float> values(count);
      for (float& v : values) v = dist(gen);
      return values;
    };
    model.initializers.push_back({"workInput", {1, 768}, random(768)});
    model.initializers.push_back({"square", {768, 768}, random(768 * 768)});
    model.initializers.push_back({"wide", {768, 3072}, random(768 * 3072)});
    model.initializers.push_back({"narrow", {3072, 768}, random(3072 * 768)});
  }
  return model;
}

void writeMagpieLocalTransformer(const fs::path& folder, int dModel, int numCodebooks) {
  const fs::path dir = folder / "local_transformer";
  fs::create_directories(dir);
  const auto zeros = [](std::size_t count) { return std::vector<float>(count, 0.0f); };
  std::vector<float> inProj(static_cast<std::size_t>(256 * dModel), 0.0f);
  // in_proj places the first nine hidden values (eight one-hot slots and the flag) on the diagonal
  // of its first nine rows. All other weights are zero.
  for (int i = 0; i < 9 && i < dModel; ++i) inProj[static_cast<std::size_t>(i * dModel + i)] = 1.0f;
  writeNpy(dir / "in_proj_weight.npy", {256, dModel}, inProj, NpyType::f2);
  writeNpy(dir / "in_proj_bias.npy", {256}, zeros(256), NpyType::f2);
  writeNpy(dir / "pos_emb.npy", {10, 256}, zeros(2560), NpyType::f2);
  writeNpy(dir / "norm1_weight.npy", {256}, zeros(256), NpyType::f2);
  writeNpy(dir / "norm2_weight.npy", {256}, zeros(256), NpyType::f2);
  writeNpy(dir / "sa_qkv_weight.npy", {768, 256}, zeros(768 * 256), NpyType::f2);
  writeNpy(dir / "sa_o_weight.npy", {256, 256}, zeros(256 * 256), NpyType::f2);
  writeNpy(dir / "ffn_conv1_weight.npy", {1024, 256, 1}, zeros(1024 * 256), NpyType::f2);
  writeNpy(dir / "ffn_conv2_weight.npy", {256, 1024}, zeros(1024 * 256), NpyType::f2);
  for (int k = 0; k < numCodebooks; ++k) {
    std::vector<float> weight(2024 * 256, 0.0f);
    if (k == 0) {
      // In out_proj_0, hidden value m weighs 1000 on code 100 + m, and the flag weighs 2000 on
      // code 2017. The other codebooks get all-zero weights.
      for (int m = 0; m < 8; ++m) weight[static_cast<std::size_t>((100 + m) * 256 + m)] = 1000.0f;
      weight[static_cast<std::size_t>(2017 * 256 + 8)] = 2000.0f;
    }
    writeNpy(dir / ("out_proj_" + str(k) + "_weight.npy"), {2024, 256}, weight, NpyType::f2);
    writeNpy(dir / ("out_proj_" + str(k) + "_bias.npy"), {2024}, zeros(2024), NpyType::f2);
  }
}

fs::path writeMagpieRepo(const fs::path& folder, const MagpieRepoSpec& layout) {
  fs::create_directories(folder);
  writeModelFolder(folder, "text_encoder",
                   SmallModel{textEncoderOnnx(), {{"ones", {1, 1, 16}, std::vector<float>(16, 1.0f)}}, {}});
  writeModelFolder(folder, "decoder_step", magpieDecoderStep(layout.float32CacheOutputs, layout.decoderWorkLayers));
  if (layout.prefill) writeModelFolder(folder, "decoder_prefill", prefillOnnx());
  for (const std::string& file : layout.codecFiles) {
    // Each codec model's folder name is its file name with the ".mlmodelc" ending dropped, and it
    // uses the tone graph rather than the probe.
    const std::string name = file.substr(0, file.size() - std::string(".mlmodelc").size());
    writeModelFolder(folder, name, magpieCodec(layout.codecFrames, false));
  }
  MagpieConstantsSpec constants;
  constants.dModel = kMagpieDModel;
  constants.speakerContextLength = kMagpieContext;
  constants.numCodebooks = 8;
  // These values repeat the file's kLayers, kHeads and kHeadDim.
  constants.constantsJson = R"({"d_model": 16, "num_decoder_layers": 2, "num_heads": 2, "head_dim": 4,
    "max_cache_length": 128, "speaker_context_length": 4, "num_codebooks": 8, "num_codes_per_codebook": 2024})";
  writeMagpieConstants(folder / "constants", constants);
  writeMagpieLocalTransformer(folder / "constants");
  if (!layout.tokenizerLanguages.empty()) {
    // All tokenizer files are generated into a scratch folder. Only those whose file name starts
    // with one of the listed language prefixes are copied into "tokenizer", and then the scratch
    // folder is removed. An empty list writes no tokenizer folder.
    const fs::path all = writeMagpieTokenizerFiles(folder / "tokenizer-all");
    fs::create_directories(folder / "tokenizer");
    for (const auto& entry : fs::directory_iterator(all)) {
      const std::string name = entry.path().filename().string();
      for (const std::string& prefix : layout.tokenizerLanguages) {
        if (name.starts_with(prefix)) fs::copy_file(entry.path(), folder / "tokenizer" / name);
      }
    }
    fs::remove_all(all);
  }
  return folder;
}

void addMagpieRepository(FakeModelHub& hub, const fs::path& scratch, const MagpieRepoSpec& layout) {
  // The repository is built at scratch/magpie-tts, and each of its files is added at the hub
  // repository's top level.
  addFolder(hub, writeMagpieRepo(scratch / "magpie-tts", layout), "");
}

}  // namespace voxl::testing
