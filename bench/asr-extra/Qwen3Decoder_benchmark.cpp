// The Qwen3 recogniser's decoder at real width, extrapolated to the whole model:
// - two decoder layers (hidden 1024, 16 query and 8 key/value heads of 128, rotary
//   positions, MLP 3072 with a gated SiLU) over a 512-position key/value state, random
//   float16 weights cast to float once at load (the two layers share one set);
// - the 151,936 x 1024 output head;
// - a 413-token prefill (30 s of English) and a decoding step at position 413.
// Per token at 28 layers = 14 x (two-layer step) + head; a 30-s window = prefill
// (14 x two-layer prefill + head) + 98 further tokens. Goal: real-time factor below 1.0
// on 8 threads. The mel of 30 s: goal under 10 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <random>

#include "platform/ml/MLModel.h"
#include "speech/asr-extra/qwen3/Qwen3RoPE.h"
#include "speech/asr-extra/qwen3/WhisperMelSpectrogram.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/TempDir.h"

namespace {

namespace ml = platform::ml;

// kWidth, kQueryWidth and kMlp size the initializers and inputs, but the graph text writes its own
// literal sizes (1024, 2048, 3072, 512, 128), so a change must be made in both. kQueryWidth is 16
// heads × 128, and kWidth also equals 8 key/value heads × 128.
constexpr int kLayers = 2, kWidth = 1024, kQueryWidth = 2048, kMlp = 3072, kCache = 512, kVocabulary = 151936,
              kPrompt = 413;

std::string str(int v) { return std::to_string(v); }

// Like the other benchmark's helper, but with a fixed standard deviation of 0.02 and the half flag
// set.
voxl::testing::ModelInitializer randomHalf(const std::string& name, std::vector<std::int64_t> shape,
                                           std::mt19937& random) {
  std::int64_t n = 1;
  for (auto d : shape) n *= d;
  std::normal_distribution<float> normal(0.0f, 0.02f);
  std::vector<float> values(static_cast<std::size_t>(n));
  for (float& v : values) v = normal(random);
  return {name, std::move(shape), std::move(values), true};
}

// Rotary rotation of [L, heads, 128] by cos/sin [L, 1, 128].
std::string rotate(const std::string& out, const std::string& x) {
  // Splits the last axis into halves [0, 64) and [64, 128) and builds (-b, a). It then computes x
  // * cos + (-b, a) * sin; cos and sin are [L, 1, 128] and broadcast over the heads. For element 0
  // this is x0 * cos0 - x64 * sin0.
  return "  " + out + "_a = Slice(" + x + ", half0, half1, lastAxis)\n  " + out + "_b = Slice(" + x +
         ", half1, half2, lastAxis)\n  " + out + "_nb = Neg(" + out + "_b)\n  " + out + "_r = Concat<axis = 2>(" + out +
         "_nb, " + out + "_a)\n  " + out + "_c = Mul(" + x + ", cosRows)\n  " + out + "_s = Mul(" + out +
         "_r, sinRows)\n  " + out + " = Add(" + out + "_c, " + out + "_s)\n";
}

std::filesystem::path writeDecoder(const std::filesystem::path& parent) {
  std::mt19937 random(9);
  voxl::testing::SmallModel model;
  // L is the number of new rows (413 for the prefill, 1 for a step), and K is the mask width,
  // position + L. Each layer's key and value cache is a plain [512, 1024] input that the
  // description below declares as a state.
  std::string text =
      "<ir_version: 8, opset_import: [\"\" : 17]>\ndecoder (float[1, L, 1024] hidden_states, float[1, L, 128] "
      "position_cos, float[1, L, 128] position_sin, float[1, 1, L, K] attention_mask";
  for (int l = 0; l < kLayers; ++l) text += ", float[512, 1024] k" + str(l) + ", float[512, 1024] v" + str(l);
  text += ") => (float[1, 1024] last_hidden";
  for (int l = 0; l < kLayers; ++l)
    text += ", float[512, 1024] k" + str(l) + "_out, float[512, 1024] v" + str(l) + "_out";
  // positions = Range(K - L, K) are the cache rows to write: the step has K = 414 and L = 1, so it
  // writes row 413, and the prefill writes rows 0 to 412. The mask is padded at the end of its
  // last axis with -1e9 from K to 512, so unwritten cache rows get no weight. groups splits the 16
  // query heads into 8 pairs that share one key/value head. scale is 1 / sqrt(128).
  text += R"() {
  rows = Constant<value = int64[2] {-1, 1024}>()
  x0 = Reshape(hidden_states, rows)
  hiddenShape = Shape(hidden_states)
  maskShape = Shape(attention_mask)
  one = Constant<value = int64[1] {1}>()
  three = Constant<value = int64[1] {3}>()
  lengthI = Gather<axis = 0>(hiddenShape, one)
  widthI = Gather<axis = 0>(maskShape, three)
  startI = Sub(widthI, lengthI)
  zeroAxis = Constant<value = int64[1] {0}>()
  startS = Squeeze(startI, zeroAxis)
  widthS = Squeeze(widthI, zeroAxis)
  stepS = Constant<value = int64 {1}>()
  positions = Range(startS, widthS, stepS)
  positionsCol = Unsqueeze(positions, one)
  cacheSize = Constant<value = int64[1] {512}>()
  missing = Sub(cacheSize, widthI)
  zeroI = Constant<value = int64[1] {0}>()
  pads = Concat<axis = 0>(zeroI, zeroI, zeroI, zeroI, zeroI, zeroI, zeroI, missing)
  masked = Constant<value = float {-1000000000}>()
  maskFull = Pad(attention_mask, pads, masked)
  maskShape4 = Constant<value = int64[4] {1, -1, 1, 512}>()
  maskRows = Reshape(maskFull, maskShape4)
  trigShape = Constant<value = int64[3] {-1, 1, 128}>()
  cosRows = Reshape(position_cos, trigShape)
  sinRows = Reshape(position_sin, trigShape)
  half0 = Constant<value = int64[1] {0}>()
  half1 = Constant<value = int64[1] {64}>()
  half2 = Constant<value = int64[1] {128}>()
  lastAxis = Constant<value = int64[1] {2}>()
  qHeads = Constant<value = int64[3] {-1, 16, 128}>()
  kHeads = Constant<value = int64[3] {-1, 8, 128}>()
  cacheHeads = Constant<value = int64[3] {512, 8, 128}>()
  groups = Constant<value = int64[4] {-1, 8, 2, 128}>()
  byGroup = Constant<value = int64[3] {8, -1, 128}>()
  scoreGroups = Constant<value = int64[4] {8, -1, 2, 512}>()
  scoreRows = Constant<value = int64[3] {8, -1, 512}>()
  contextGroups = Constant<value = int64[4] {8, -1, 2, 128}>()
  contextRows = Constant<value = int64[2] {-1, 2048}>()
  scale = Constant<value = float[1] {0.08838835}>()
)";
  // Only the seven layer weights are cast; lnScale and lnBias are already float.
  for (const char* w : {"wq", "wk", "wv", "wo", "wg", "wu", "wd"})
    text += std::string("  ") + w + " = Cast<to = 1>(" + w + "16)\n";
  std::string x = "x0";
  for (int l = 0; l < kLayers; ++l) {
    const std::string p = std::string("l").append(str(l)).append("_");
    const std::string k = std::string("k").append(str(l)), v = std::string("v").append(str(l));
    text += "  " + p + "n = LayerNormalization<axis = -1>(" + x + ", lnScale, lnBias)\n";
    text += "  " + p + "q = MatMul(" + p + "n, wq)\n  " + p + "k = MatMul(" + p + "n, wk)\n  " + p + "v = MatMul(" + p +
            "n, wv)\n";
    // Queries become [L, 16, 128] and keys [L, 8, 128] for rotation; values stay [L, 1024] and are
    // not rotated.
    text += "  " + p + "qh = Reshape(" + p + "q, qHeads)\n  " + p + "kh = Reshape(" + p + "k, kHeads)\n";
    text += rotate(p + "qr", p + "qh") + rotate(p + "kr", p + "kh");
    // Rotated keys are flattened back to [L, 1024] to match the cache rows.
    text += "  " + p + "kflat = Reshape(" + p + "kr, rows)\n";
    // ScatterND writes the L new rows at the indices in positionsCol ([L, 1]) and keeps every
    // other row of the given cache. The _out tensors are the state passed to the next prediction.
    text += "  " + k + "_out = ScatterND(" + k + ", positionsCol, " + p + "kflat)\n";
    text += "  " + v + "_out = ScatterND(" + v + ", positionsCol, " + p + "v)\n";
    // Both caches become [512, 8, 128]. Keys are transposed to [8, 128, 512] and values to [8,
    // 512, 128], so each key/value head is its own batch.
    text += "  " + p + "kc = Reshape(" + k + "_out, cacheHeads)\n  " + p + "kt = Transpose<perm = [1, 2, 0]>(" + p +
            "kc)\n  " + p + "vc = Reshape(" + v + "_out, cacheHeads)\n  " + p + "vt = Transpose<perm = [1, 0, 2]>(" +
            p + "vc)\n";
    // Queries go [L, 16, 128] → [L, 8, 2, 128] → [8, L, 2, 128] → [8, 2L, 128]. Each key/value
    // head's batch then holds the rows of its two query heads, and one batched MatMul serves all
    // 16.
    text += "  " + p + "qg = Reshape(" + p + "qr, groups)\n  " + p + "qp = Transpose<perm = [1, 0, 2, 3]>(" + p +
            "qg)\n  " + p + "qb = Reshape(" + p + "qp, byGroup)\n";
    // Scores are [8, 2L, 512]. They are regrouped to [8, L, 2, 512] so that the mask, reshaped to
    // [1, L, 1, 512], broadcasts over heads; softmax then runs over the 512 cache positions.
    text += "  " + p + "sc = MatMul(" + p + "qb, " + p + "kt)\n  " + p + "ss = Mul(" + p + "sc, scale)\n  " + p +
            "sg = Reshape(" + p + "ss, scoreGroups)\n  " + p + "sm = Add(" + p + "sg, maskRows)\n  " + p +
            "pr = Softmax<axis = -1>(" + p + "sm)\n  " + p + "pb = Reshape(" + p + "pr, scoreRows)\n";
    // Context goes [8, 2L, 128] → [8, L, 2, 128] → [L, 8, 2, 128] → [L, 2048], which restores
    // query-head order: group g, member m is head 2g + m.
    text += "  " + p + "cx = MatMul(" + p + "pb, " + p + "vt)\n  " + p + "cg = Reshape(" + p +
            "cx, contextGroups)\n  " + p + "ct = Transpose<perm = [1, 0, 2, 3]>(" + p + "cg)\n  " + p +
            "cr = Reshape(" + p + "ct, contextRows)\n";
    text += "  " + p + "o = MatMul(" + p + "cr, wo)\n  " + p + "x1 = Add(" + x + ", " + p + "o)\n";
    // Gated MLP: d = (SiLU(g) * u) · wd with SiLU(g) = g * sigmoid(g), over widths 1024 → 3072 →
    // 1024.
    text += "  " + p + "n2 = LayerNormalization<axis = -1>(" + p + "x1, lnScale, lnBias)\n  " + p + "g = MatMul(" + p +
            "n2, wg)\n  " + p + "u = MatMul(" + p + "n2, wu)\n  " + p + "gs = Sigmoid(" + p + "g)\n  " + p +
            "ga = Mul(" + p + "g, " + p + "gs)\n  " + p + "a = Mul(" + p + "ga, " + p + "u)\n  " + p + "d = MatMul(" +
            p + "a, wd)\n  " + p + "x2 = Add(" + p + "x1, " + p + "d)\n";
    x = p + "x2";
  }
  // Slice from -1 to the end of axis 0 keeps only the last row, so last_hidden is [1, 1024], the
  // single row the head needs for the next token.
  text +=
      "  lastStart = Constant<value = int64[1] {-1}>()\n  lastEnd = Constant<value = int64[1] {2147483647}>()\n"
      "  last = Slice(" +
      x +
      ", lastStart, lastEnd, zeroAxis)\n"
      "  last_hidden = LayerNormalization<axis = -1>(last, lnScale, lnBias)\n}\n";
  model.onnxText = text;
  model.initializers.push_back(randomHalf("wq16", {kWidth, kQueryWidth}, random));
  model.initializers.push_back(randomHalf("wk16", {kWidth, kWidth}, random));
  model.initializers.push_back(randomHalf("wv16", {kWidth, kWidth}, random));
  model.initializers.push_back(randomHalf("wo16", {kQueryWidth, kWidth}, random));
  model.initializers.push_back(randomHalf("wg16", {kWidth, kMlp}, random));
  model.initializers.push_back(randomHalf("wu16", {kWidth, kMlp}, random));
  model.initializers.push_back(randomHalf("wd16", {kMlp, kWidth}, random));
  // A scale of 1 and a bias of 0, so the norms only normalise.
  model.initializers.push_back({"lnScale", {kWidth}, std::vector<float>(kWidth, 1.0f), false});
  model.initializers.push_back({"lnBias", {kWidth}, std::vector<float>(kWidth, 0.0f), false});
  // Pairs each cache input with its output, for example "k0": {"output": "k0_out"}, so the
  // runtime's state carries the caches from one prediction to the next.
  std::string states;
  for (int l = 0; l < kLayers; ++l)
    for (const char* kind : {"k", "v"})
      states += std::string(states.empty() ? "" : ", ") + "\"" + kind + str(l) + "\": {\"output\": \"" + kind + str(l) +
                "_out\"}";
  model.descriptionJson = "{\"states\": {" + states + "}}";
  return voxl::testing::writeModelFolder(parent, "decoder", model);
}

std::filesystem::path writeHead(const std::filesystem::path& parent) {
  // Sixteen column blocks of 9496: the runtime casts a weight to float once at load only
  // when the result stays under 64 MiB, and the whole head would be 622 MB.
  constexpr int kBlocks = 16, kBlock = kVocabulary / kBlocks;
  std::mt19937 random(10);
  voxl::testing::SmallModel model;
  std::string text =
      "<ir_version: 8, opset_import: [\"\" : 17]>\nhead (float[1, 1024] last_hidden) => (float[1, 151936] "
      "logits) {\n";
  std::string parts;
  for (int b = 0; b < kBlocks; ++b) {
    const std::string w = std::string("w").append(str(b));
    text += "  " + w + " = Cast<to = 1>(" + w + "_16)\n  p" + str(b) + " = MatMul(last_hidden, " + w + ")\n";
    // parts becomes "p0, p1, …, p15", so Concat puts the blocks back in column order as the
    // 151,936 logits.
    parts += (b ? ", p" : "p") + str(b);
    model.initializers.push_back(randomHalf(w + "_16", {kWidth, kBlock}, random));
  }
  model.onnxText = text + "  logits = Concat<axis = 1>(" + parts + ")\n}\n";
  return voxl::testing::writeModelFolder(parent, "head", model);
}

// Members initialise in declaration order, so dir exists before both writers put their folders
// into it.
struct Folders {
  voxl::testing::TempDir dir;
  std::filesystem::path decoder = writeDecoder(dir.path());
  std::filesystem::path head = writeHead(dir.path());
};

// Built once, on first call, and shared by both thread-count runs.
const Folders& folders() {
  static const Folders instance;
  return instance;
}

ml::MLMultiArray filled(std::vector<std::int64_t> shape, float value) {
  ml::MLMultiArray array(std::move(shape), ml::MLMultiArrayDataType::float32);
  array.fill(value);
  return array;
}

// Builds the inputs for `length` rows starting at `position`: rotary cos and sin rows from rope,
// constant hidden states of 0.01, and a causal mask of width position + length. Row i gets -1e9 on
// every column after position + i. For the step (1 row at 413) the width is 414 and the inner loop
// starts at 414, so no column gets -1e9; for the prefill, row 0 gets -1e9 on columns 1 to 412.
ml::MLDictionaryFeatureProvider decoderInputs(int length, int position, const VoxLattice::Qwen3RoPE& rope) {
  auto [cos, sin] = rope.computeRange(position, length);
  ml::MLMultiArray c({1, length, 128}, ml::MLMultiArrayDataType::float32),
      s({1, length, 128}, ml::MLMultiArrayDataType::float32);
  std::copy(cos.begin(), cos.end(), c.data<float>());
  std::copy(sin.begin(), sin.end(), s.data<float>());
  const int width = position + length;
  ml::MLMultiArray mask({1, 1, length, width}, ml::MLMultiArrayDataType::float32);
  for (int i = 0; i < length; ++i)
    for (int j = position + i + 1; j < width; ++j) mask.data<float>()[i * width + j] = -1e9f;
  return ml::MLDictionaryFeatureProvider(std::map<std::string, ml::MLFeatureValue>{
      {"hidden_states", ml::MLFeatureValue(filled({1, length, kWidth}, 0.01f))},
      {"position_cos", ml::MLFeatureValue(c)},
      {"position_sin", ml::MLFeatureValue(s)},
      {"attention_mask", ml::MLFeatureValue(mask)}});
}

// Wall-clock milliseconds of one call, on the monotonic steady_clock.
double millisecondsOf(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Per iteration: a 413-token prefill, the head, one step at position 413, the head.
void BM_Qwen3DecoderEstimate(benchmark::State& state) {
  ml::MLModelConfiguration configuration;
  configuration.computeUnits = ml::MLComputeUnits::cpuOnly;
  configuration.threadsPerPrediction = static_cast<std::int32_t>(state.range(0));
  // Both models are loaded with the same configuration, so the thread count applies to the head as
  // well.
  const auto decoder = ml::MLModel::load(folders().decoder, configuration);
  const auto head = ml::MLModel::load(folders().head, configuration);
  const VoxLattice::Qwen3RoPE rope;
  const auto prefillInputs = decoderInputs(kPrompt, 0, rope);
  const auto stepInputs = decoderInputs(1, kPrompt, rope);
  const ml::MLDictionaryFeatureProvider headInputs(
      std::map<std::string, ml::MLFeatureValue>{{"last_hidden", ml::MLFeatureValue(filled({1, kWidth}, 0.01f))}});
  // One state serves all iterations. Each prefill rewrites rows 0 to 412 and each step rewrites
  // row 413, so every iteration writes the same rows.
  ml::MLState kv = decoder->makeState();
  double prefill = 0, step = 0, headMs = 0;
  // The four calls are timed separately; the head runs twice per iteration, so its total is
  // divided by 2n below.
  for (auto _ : state) {
    prefill += millisecondsOf([&] { benchmark::DoNotOptimize(decoder->prediction(prefillInputs, kv)); });
    headMs += millisecondsOf([&] { benchmark::DoNotOptimize(head->prediction(headInputs)); });
    step += millisecondsOf([&] { benchmark::DoNotOptimize(decoder->prediction(stepInputs, kv)); });
    headMs += millisecondsOf([&] { benchmark::DoNotOptimize(head->prediction(headInputs)); });
  }
  const auto n = static_cast<double>(state.iterations());
  const double scaleTo28 = 28.0 / kLayers;
  const double head1 = headMs / (2 * n);
  // Each two-layer time is scaled by 28 / 2 = 14, and one head call is added. With a 40-ms
  // two-layer prefill and a 5-ms head, prefill28 = 40 × 14 + 5 = 565 ms.
  const double prefill28 = prefill / n * scaleTo28 + head1;
  const double token28 = step / n * scaleTo28 + head1;
  state.counters["prefill2_ms"] = prefill / n;
  state.counters["step2_ms"] = step / n;
  state.counters["head_ms"] = head1;
  state.counters["token28_ms"] = token28;
  state.counters["prefill28_ms"] = prefill28;
  // 30 s of English: the prefill yields the first token, 98 steps the rest.
  state.counters["rtf_30s"] = (prefill28 + 98 * token28) / 30000.0;
}
// Arguments are threads per prediction; real time is used for the multi-threaded run, with at
// least 2 s per argument.
BENCHMARK(BM_Qwen3DecoderEstimate)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_WhisperMel30s(benchmark::State& state) {
  VoxLattice::WhisperMelSpectrogram mel;
  std::mt19937 random(4);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  // 480000 samples is 30 s at 16,000 samples per second.
  std::vector<float> audio(480000);
  for (float& v : audio) v = noise(random);
  for (auto _ : state) {
    auto out = mel.compute(audio);
    benchmark::DoNotOptimize(out.data());
  }
  // Reports seconds of audio per second of compute: 30 per iteration, divided by elapsed time.
  state.counters["rtf_inverse"] = benchmark::Counter(30.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_WhisperMel30s)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
