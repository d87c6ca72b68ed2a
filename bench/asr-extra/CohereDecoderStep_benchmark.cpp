// The Cohere recogniser's per-window costs at real width:
// - one decoder step of a graph shaped like the real cache-external decoder: 8 layers of
//   width 1024 (8 heads of 128), key/value caches of 108 positions (float16, as the
//   real decoder declares them), cross-attention over 438 encoder frames of width 1280
//   whose keys and values are projected anew at every step, an MLP of 4096 and 16,384
//   logits. Weights are random float16 numbers, cast to float once at load; the layers
//   share one set of weights (same arithmetic, an eighth of the memory).
// - the mel front end over 35 s of audio.
// A window runs 108 decoder steps (10 prompt ids, then up to 98 more); its goal is under
// a third of its 35 s, so under 108 ms per step.
#include <benchmark/benchmark.h>

#include <random>

#include "platform/ml/MLModel.h"
#include "speech/asr-extra/cohere/CohereAsrConfig.h"
#include "speech/asr-extra/cohere/CohereMelSpectrogram.h"
#include "speech/asr-extra/cohere/CoherePipeline.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/TempDir.h"

namespace {

namespace ml = platform::ml;
using VoxLattice::CoherePipeline;

// The generated graph text writes its sizes as literals (1024, 8, 128, 108, 438, 1280, 16384).
// These constants size only the initializers and the benchmark's inputs, so a change must be made
// in both places.
constexpr int kLayers = 8, kWidth = 1024, kHeads = 8, kHeadDim = 128, kPositions = 108, kFrames = 438,
              kEncoderWidth = 1280, kHidden = 4096, kVocabulary = 16384;

std::string str(int v) { return std::to_string(v); }

// Fills a tensor of the shape's element count with normal samples of standard deviation `scale`,
// drawing in order from the shared generator. The fixed seed and push order make the weights the
// same on every run. The final flag is true here and false in constant; these are the tensors the
// graph casts to float by their "16" names.
voxl::testing::ModelInitializer randomHalf(const std::string& name, std::vector<std::int64_t> shape,
                                           std::mt19937& random, float scale) {
  std::int64_t n = 1;
  for (auto d : shape) n *= d;
  std::normal_distribution<float> normal(0.0f, scale);
  std::vector<float> values(static_cast<std::size_t>(n));
  for (float& v : values) v = normal(random);
  return {name, std::move(shape), std::move(values), true};
}

// Every element equals `value`; used for layer norm's scale of 1 and bias of 0, so the norms only
// normalise.
voxl::testing::ModelInitializer constant(const std::string& name, std::vector<std::int64_t> shape, float value) {
  std::int64_t n = 1;
  for (auto d : shape) n *= d;
  return {name, std::move(shape), std::vector<float>(static_cast<std::size_t>(n), value), false};
}

// Heads: [1, L, 1024] -> [1, 8, L, 128] (or [1, 8, 128, L] with `keyTransposed`).
std::string splitHeads(const std::string& out, const std::string& in, bool keyTransposed) {
  // headShape {1, -1, 8, 128} gives [1, L, 8, 128], and the permutation then yields [1, 8, L,
  // 128]. With keyTransposed it yields [1, 8, 128, L], ready to be the right-hand side of the
  // score MatMul.
  return "  " + out + "_r = Reshape(" + in + ", headShape)\n  " + out + " = Transpose<perm = [0, 2, " +
         (keyTransposed ? "3, 1" : "1, 3") + "]>(" + out + "_r)\n";
}

std::string attention(const std::string& p, const std::string& q, const std::string& kT, const std::string& v,
                      const std::string& mask) {
  // Scores are q times kT, scaled, plus the additive mask, softmaxed over the last axis and
  // multiplied by v. The result is then brought back to one row, [1, 1, 1024]. rowShape fixes a
  // single row, so this only suits one query position: a query of [1, 8, 1, 128] against keys of
  // [1, 8, 128, 108] gives scores of [1, 8, 1, 108].
  return "  " + p + "_s = MatMul(" + q + ", " + kT + ")\n  " + p + "_ss = Mul(" + p + "_s, attnScale)\n  " + p +
         "_m = Add(" + p + "_ss, " + mask + ")\n  " + p + "_p = Softmax<axis = -1>(" + p + "_m)\n  " + p +
         "_c = MatMul(" + p + "_p, " + v + ")\n  " + p + "_t = Transpose<perm = [0, 2, 1, 3]>(" + p + "_c)\n  " + p +
         "_o = Reshape(" + p + "_t, rowShape)\n";
}

std::filesystem::path writeRealWidthDecoder(const std::filesystem::path& parent) {
  std::mt19937 random(7);
  voxl::testing::SmallModel model;
  // The graph is written in ONNX text syntax at opset 17. Its inputs are one token id, its
  // position, the encoder states, both masks and a key and value cache per layer; its outputs are
  // the logits and each cache again under an "_out" name.
  std::string text =
      "<ir_version: 8, opset_import: [\"\" : 17]>\ndecoder (int32[1, 1] input_id, int32[1, 1] position_id, "
      "float[1, 438, 1280] encoder_hidden_states, float[1, 1, 1, 438] cross_attention_mask, "
      "float[1, 1, 1, 108] attention_mask";
  // The 16 cache inputs, k_cache_0 to v_cache_7, each [1, 8, 108, 128].
  for (int i = 0; i < kLayers; ++i)
    text += ", float[1, 8, 108, 128] k_cache_" + str(i) + ", float[1, 8, 108, 128] v_cache_" + str(i);
  text += ") => (float[1, 1, 16384] logits";
  for (int i = 0; i < kLayers; ++i)
    text += ", float[1, 8, 108, 128] k_cache_" + str(i) + "_out, float[1, 8, 108, 128] v_cache_" + str(i) + "_out";
  // The ids are cast to int64 (to = 7) for Gather, and the position also to float (to = 1) for
  // comparison with positionIds. hot is a [1, 1, 108, 1] column that is 1 only at the current
  // position, and keep = 1 - hot. attnScale is 1 / sqrt(128) ≈ 0.0884, for heads of 128.
  text += R"() {
  headShape = Constant<value = int64[4] {1, -1, 8, 128}>()
  rowShape = Constant<value = int64[3] {1, 1, 1024}>()
  one = Constant<value = float[1] {1}>()
  attnScale = Constant<value = float[1] {0.08838835}>()
  flat = Constant<value = int64[1] {1}>()
  idFlat = Reshape(input_id, flat)
  id = Cast<to = 7>(idFlat)
  posFlat = Reshape(position_id, flat)
  pos = Cast<to = 7>(posFlat)
  posF = Cast<to = 1>(posFlat)
  tokenRow = Gather<axis = 0>(embedding, id)
  positionRow = Gather<axis = 0>(positions, pos)
  summed = Add(tokenRow, positionRow)
  x0 = Reshape(summed, rowShape)
  hotB = Equal(positionIds, posF)
  hotFlat = Cast<to = 1>(hotB)
  hotShape = Constant<value = int64[4] {1, 1, 108, 1}>()
  hot = Reshape(hotFlat, hotShape)
  keep = Sub(one, hot)
)";
  // Weights cast to float once (constant nodes are computed at load).
  for (const char* w : {"embedding", "positions", "wq", "wk", "wv", "wo", "cq", "ck", "cv", "co", "w1", "w2", "wout"})
    text += std::string("  ") + w + " = Cast<to = 1>(" + w + "16)\n";
  // x names the residual stream. Each layer reads it and leaves it pointing at that layer's
  // l<i>_x3, so the layers chain in order.
  std::string x = "x0";
  for (int i = 0; i < kLayers; ++i) {
    // Built with append: GCC 12 warns falsely about "literal" + std::string here.
    const std::string l = std::string("l").append(str(i)).append("_");
    const std::string k = std::string("k_cache_").append(str(i)), v = std::string("v_cache_").append(str(i));
    // Pre-norm: each sublayer normalises its input and adds its result back onto the stream.
    text += "  " + l + "n1 = LayerNormalization<axis = -1>(" + x + ", lnScale, lnBias)\n";
    text += "  " + l + "q = MatMul(" + l + "n1, wq)\n  " + l + "kn = MatMul(" + l + "n1, wk)\n  " + l + "vn = MatMul(" +
            l + "n1, wv)\n";
    text += splitHeads(l + "qh", l + "q", false) + splitHeads(l + "kh", l + "kn", false) +
            splitHeads(l + "vh", l + "vn", false);
    // Updates a cache without a scatter: out = cache * keep + hot * fresh. The fresh [1, 8, 1,
    // 128] head vector broadcasts over all 108 rows but survives only where hot is 1. At position
    // 50, row 50 becomes the new key or value and rows 0–49 and 51–107 are kept.
    for (const auto& [cache, fresh] : {std::pair{k, l + "kh"}, std::pair{v, l + "vh"}}) {
      text += "  " + cache + "_kept = Mul(" + cache + ", keep)\n  " + cache + "_new = Mul(hot, " + fresh + ")\n  " +
              cache + "_out = Add(" + cache + "_kept, " + cache + "_new)\n";
    }
    // Self-attention reads the updated caches, so the current token attends to itself too; the
    // keys become [1, 8, 128, 108].
    text += "  " + l + "kT = Transpose<perm = [0, 1, 3, 2]>(" + k + "_out)\n";
    text += attention(l + "sa", l + "qh", l + "kT", v + "_out", "attention_mask");
    text += "  " + l + "sp = MatMul(" + l + "sa_o, wo)\n  " + l + "x1 = Add(" + x + ", " + l + "sp)\n";
    text += "  " + l + "n2 = LayerNormalization<axis = -1>(" + l + "x1, lnScale, lnBias)\n  " + l + "cqv = MatMul(" +
            l + "n2, cq)\n";
    // These are two products of [438, 1280] by [1280, 1024] in every layer.
    text += "  " + l + "ckv = MatMul(encoder_hidden_states, ck)\n  " + l + "cvv = MatMul(encoder_hidden_states, cv)\n";
    // Cross-attention keys are split transposed to [1, 8, 128, 438], giving scores of [1, 8, 1,
    // 438] that cross_attention_mask then masks.
    text += splitHeads(l + "cqh", l + "cqv", false) + splitHeads(l + "ckh", l + "ckv", true) +
            splitHeads(l + "cvh", l + "cvv", false);
    text += attention(l + "ca", l + "cqh", l + "ckh", l + "cvh", "cross_attention_mask");
    text += "  " + l + "cp = MatMul(" + l + "ca_o, co)\n  " + l + "x2 = Add(" + l + "x1, " + l + "cp)\n";
    // An MLP of 1024 → 4096 → 1024 with ReLU, whose result is added onto the stream.
    text += "  " + l + "n3 = LayerNormalization<axis = -1>(" + l + "x2, lnScale, lnBias)\n  " + l + "h = MatMul(" + l +
            "n3, w1)\n  " + l + "r = Relu(" + l + "h)\n  " + l + "f = MatMul(" + l + "r, w2)\n  " + l + "x3 = Add(" +
            l + "x2, " + l + "f)\n";
    x = l + "x3";
  }
  // A final norm and a 1024 × 16384 projection give logits of [1, 1, 16384].
  text += "  final = LayerNormalization<axis = -1>(" + x + ", lnScale, lnBias)\n  logits = MatMul(final, wout)\n}\n";
  model.onnxText = text;
  const float s = 0.03f;
  // Names end in "16" to match the Cast nodes above. The order of these pushes fixes which random
  // draws each weight gets, so reordering them changes the weights.
  model.initializers.push_back(randomHalf("embedding16", {kVocabulary, kWidth}, random, s));
  model.initializers.push_back(randomHalf("positions16", {kPositions, kWidth}, random, s));
  for (const char* w : {"wq", "wk", "wv", "wo", "cq", "co"})
    model.initializers.push_back(randomHalf(std::string(w) + "16", {kWidth, kWidth}, random, s));
  // Only ck and cv read the encoder states, so they map width 1280 to 1024.
  for (const char* w : {"ck", "cv"})
    model.initializers.push_back(randomHalf(std::string(w) + "16", {kEncoderWidth, kWidth}, random, s));
  model.initializers.push_back(randomHalf("w116", {kWidth, kHidden}, random, s));
  model.initializers.push_back(randomHalf("w216", {kHidden, kWidth}, random, s));
  model.initializers.push_back(randomHalf("wout16", {kWidth, kVocabulary}, random, s));
  model.initializers.push_back(constant("lnScale", {kWidth}, 1.0f));
  model.initializers.push_back(constant("lnBias", {kWidth}, 0.0f));
  // positionIds holds 0 to 107 as floats; the graph compares it with the position to build hot.
  std::vector<float> ids(kPositions);
  for (int i = 0; i < kPositions; ++i) ids[static_cast<std::size_t>(i)] = static_cast<float>(i);
  model.initializers.push_back({"positionIds", {kPositions}, ids, false});
  // Caches and masks are float16 for callers, as the real decoder declares them.
  std::string inputs = R"("cross_attention_mask": {"dataType": "float16"}, "attention_mask": {"dataType": "float16"})";
  // Declares float16 for the 2 masks and the 16 cache inputs, and for the 16 cache outputs; the
  // separator is added only after the first output entry.
  std::string outputs;
  for (int i = 0; i < kLayers; ++i)
    for (const char* kind : {"k", "v"}) {
      const std::string name = std::string(kind) + "_cache_" + str(i);
      inputs += ", \"" + name + "\": {\"dataType\": \"float16\"}";
      outputs += std::string(outputs.empty() ? "" : ", ") + "\"" + name + "_out\": {\"dataType\": \"float16\"}";
    }
  model.descriptionJson = "{\"inputs\": {" + inputs + "}, \"outputs\": {" + outputs + "}}";
  (void)kHeads;
  (void)kHeadDim;
  (void)kFrames;
  // Writes the folder under `parent` with this name and returns its path.
  return voxl::testing::writeModelFolder(parent, "cohere_decoder_cache_external_v2", model);
}

// The function-local statics build the temporary directory and the model once, on first call, and
// share them across both thread counts. dir is declared first, so it exists before the model is
// written into it and is destroyed after the path.
const std::filesystem::path& decoderFolder() {
  static voxl::testing::TempDir dir;
  static const std::filesystem::path folder = writeRealWidthDecoder(dir.path());
  return folder;
}

// One step at position 50 (threads per prediction from the argument).
void BM_CohereDecoderStep(benchmark::State& state) {
  // CPU only, with the thread count taken from the benchmark argument (1 or 8 below).
  ml::MLModelConfiguration configuration;
  configuration.computeUnits = ml::MLComputeUnits::cpuOnly;
  configuration.threadsPerPrediction = static_cast<std::int32_t>(state.range(0));
  const auto decoder = ml::MLModel::load(decoderFolder(), configuration);

  std::mt19937 random(3);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  // Random encoder states; their values do not change how much work a step does.
  ml::MLMultiArray hidden({1, kFrames, kEncoderWidth}, ml::MLMultiArrayDataType::float32);
  for (std::int64_t i = 0; i < hidden.count(); ++i) hidden.data<float>()[i] = normal(random);
  const auto half = ml::MLMultiArrayDataType::float16;
  std::map<std::string, ml::MLFeatureValue> inputs;
  ml::MLMultiArray id({1, 1}, ml::MLMultiArrayDataType::int32), position({1, 1}, ml::MLMultiArrayDataType::int32);
  id.data<std::int32_t>()[0] = 62;
  position.data<std::int32_t>()[0] = 50;
  inputs.emplace("input_id", ml::MLFeatureValue(id));
  inputs.emplace("position_id", ml::MLFeatureValue(position));
  inputs.emplace("encoder_hidden_states", ml::MLFeatureValue(hidden));
  // The pipeline's own builders make both masks, in float16 as the model description declares.
  inputs.emplace("cross_attention_mask",
                 ml::MLFeatureValue(CoherePipeline::buildCrossAttentionMask(kFrames, 400, half)));
  inputs.emplace("attention_mask", ml::MLFeatureValue(CoherePipeline::buildSelfAttentionMask(50, true, half)));
  for (int i = 0; i < kLayers; ++i) {
    // The caches are built once and the _out caches are never fed back, so every iteration runs
    // the same step at position 50.
    inputs.emplace("k_cache_" + str(i), ml::MLFeatureValue(ml::MLMultiArray({1, 8, 108, 128}, half)));
    inputs.emplace("v_cache_" + str(i), ml::MLFeatureValue(ml::MLMultiArray({1, 8, 108, 128}, half)));
  }
  // Built outside the loop, so only prediction is timed.
  const ml::MLDictionaryFeatureProvider provider(inputs);
  for (auto _ : state) {
    auto out = decoder->prediction(provider);
    benchmark::DoNotOptimize(out);
  }
  // Seconds of audio decoded per second of work, counting 108 steps per 35-s window
  // (the goal of under a third of real time is a value above 3).
  state.counters["rtf_inverse"] = benchmark::Counter(35.0 / 108.0, benchmark::Counter::kIsIterationInvariantRate);
}
// The counter multiplies 35 / 108 by the iterations and divides by the elapsed time: at 100 ms per
// step it reads 0.324 / 0.1 = 3.24, above the goal of 3. Real time is used because of the
// multi-threaded run, with at least 3 s per argument.
BENCHMARK(BM_CohereDecoderStep)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_CohereMel35s(benchmark::State& state) {
  const VoxLattice::CohereMelSpectrogram mel(VoxLattice::CohereMelSpectrogram::Config::cohere());
  std::mt19937 random(5);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  // 560000 samples is 35 s at 16,000 samples per second.
  std::vector<float> audio(560000);
  for (float& v : audio) v = noise(random);
  for (auto _ : state) {
    auto out = mel.compute(audio);
    benchmark::DoNotOptimize(out.mel.data());
  }
  // Reports seconds of audio per second of compute: 35 per iteration, divided by elapsed time.
  state.counters["rtf_inverse"] = benchmark::Counter(35.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CohereMel35s)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
