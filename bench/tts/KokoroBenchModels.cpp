/*
 * Builds ONNX text-format graphs for the Kokoro benchmarks: seven stage models whose bodies only
 * turn input shapes into output shapes, and one vocoder-shaped block with seeded random weights.
 * Each stage passes its output sizes to the next: T tokens become F frames, where F is the sum of
 * the integer durations, then G = 2F, then S = 60G, then A = 5S audio samples. That gives 600
 * samples per frame. Stage text goes through withConstants and is then written to disk by
 * writeModelFolder.
 */
#include "bench/tts/KokoroBenchModels.h"

#include <random>
#include <string>

namespace voxl::bench {
namespace {

// Every graph starts with this header, which sets IR version 8 and opset 17 for the default
// domain.
const char* kHeader = "<ir_version: 8, opset_import: [\"\" : 17]>\n";

// Each body just shapes its outputs: Expand of a value derived from an input.
const char* kAlbert = R"(
albert (int32[1, T] input_ids, int32[1, T] attention_mask) => (float[1, T, 768] bert_dur) {
  two = Constant <value = int64[1] {2}> ()
  ids = Cast <to = 1> (input_ids)
  col = Unsqueeze (ids, two)
  shp = Shape (input_ids)
  wide = Constant <value = int64[1] {768}> ()
  full = Concat <axis = 0> (shp, wide)
  bert_dur = Expand (col, full)
})";

// duration is ids × 0 + 4.4, so every token gets 4.4 whatever its id. t is sliced from axis 1 of
// the input shape. d and t_en broadcast the ids to [1, T, 640] and [1, 512, T].
const char* kPostAlbert = R"(
post_albert (float[1, T, 768] bert_dur, int32[1, T] input_ids, float[1, 128] style_s, float[1] speed,
             int32[1, T] attention_mask) => (float[1, T] duration, float[1, T, 640] d, float[1, 512, T] t_en) {
  four = Constant <value = float {4.4}> ()
  ids = Cast <to = 1> (input_ids)
  zero = Mul (ids, Constant_0)
  duration = Add (zero, four)
  shp = Shape (input_ids)
  one = Constant <value = int64[1] {1}> ()
  t = Slice (shp, one, Constant_2)
  dshape = Concat <axis = 0> (Constant_1, t, Constant_640)
  two = Constant <value = int64[1] {2}> ()
  col = Unsqueeze (ids, two)
  d = Expand (col, dshape)
  row = Unsqueeze (ids, one)
  tshape = Concat <axis = 0> (Constant_1, Constant_512, t)
  t_en = Expand (row, tshape)
})";

// pred_dur is cast to int64 (to = 7) and summed, so F is the total duration. For example, three
// tokens of 4 frames give F = 12. Both outputs are ones of that length.
const char* kAlignment = R"(
alignment (int32[1, L] pred_dur, float[1, T, 640] d, float[1, 512, T] t_en) => (float[1, 640, F] en, float[1, 512, F] asr) {
  dur = Cast <to = 7> (pred_dur)
  totals = ReduceSum <keepdims = 0> (dur)
  first = Constant <value = int64[1] {0}> ()
  total = Unsqueeze (totals, first)
  ones = Constant <value = float[1, 1, 1] {1}> ()
  enshape = Concat <axis = 0> (Constant_1, Constant_640, total)
  en = Expand (ones, enshape)
  asrshape = Concat <axis = 0> (Constant_1, Constant_512, total)
  asr = Expand (ones, asrshape)
})";

// G is read from axis 2 of en and doubled, so F = 12 gives G = 24. F0 and N are both a flat 200.
const char* kProsody = R"(
prosody (float[1, 640, F] en, float[1, 128] style_s) => (float[1, G] F0, float[1, G] N) {
  shp = Shape (en)
  two = Constant <value = int64[1] {2}> ()
  three = Constant <value = int64[1] {3}> ()
  f = Slice (shp, two, three)
  g = Mul (f, Constant_2)
  fshape = Concat <axis = 0> (Constant_1, g)
  tone = Constant <value = float[1, 1] {200}> ()
  F0 = Expand (tone, fshape)
  N = Expand (tone, fshape)
})";

// S = 60 × G, taken from axis 1 of F0_curve. Both sources are 0.5 everywhere.
const char* kNoise = R"(
noise (float[1, G] F0_curve, float[1, 128] style_timbre) => (float[1, 22, S] x_source_0, float[1, 22, S] x_source_1) {
  shp = Shape (F0_curve)
  one = Constant <value = int64[1] {1}> ()
  g = Slice (shp, one, Constant_2)
  s = Mul (g, Constant_60)
  sshape = Concat <axis = 0> (Constant_1, Constant_22, s)
  value = Constant <value = float[1, 1, 1] {0.5}> ()
  x_source_0 = Expand (value, sshape)
  x_source_1 = Expand (value, sshape)
})";

// The sum of the two 0.5 sources makes x_pre 1.0 everywhere, with shape [1, 22, S].
const char* kVocoder = R"(
vocoder (float[1, 512, F] asr, float[1, G] F0_curve, float[1, G] N_pred, float[1, 22, S] x_source_0,
         float[1, 22, S] x_source_1, float[1, 128] style_timbre) => (float[1, 22, S] x_pre) {
  x_pre = Add (x_source_0, x_source_1)
})";

// A = 5 × S, read from axis 2 of x_pre. Chained with the stages above, one alignment frame yields
// 2 × 60 × 5 = 600 samples.
const char* kTail = R"(
tail (float[1, 22, S] x_pre) => (float[1, A] audio) {
  shp = Shape (x_pre)
  two = Constant <value = int64[1] {2}> ()
  three = Constant <value = int64[1] {3}> ()
  s = Slice (shp, two, three)
  a = Mul (s, Constant_5)
  ashape = Concat <axis = 0> (Constant_1, a)
  quiet = Constant <value = float[1, 1] {0.1}> ()
  audio = Expand (quiet, ashape)
})";

// The integer constants the bodies name, defined in front of each body.
std::string withConstants(const char* graph) {
  std::string text(graph);
  const std::string constants = R"(
  Constant_0 = Constant <value = float {0}> ()
  Constant_1 = Constant <value = int64[1] {1}> ()
  Constant_2 = Constant <value = int64[1] {2}> ()
  Constant_5 = Constant <value = int64[1] {5}> ()
  Constant_22 = Constant <value = int64[1] {22}> ()
  Constant_60 = Constant <value = int64[1] {60}> ()
  Constant_512 = Constant <value = int64[1] {512}> ()
  Constant_640 = Constant <value = int64[1] {640}> ()
)";
  // The insertion happens before the header is prepended, so the first '{' is the one that opens
  // the graph body. None of the signatures contains a brace. The constants therefore become the
  // first nodes of each body.
  text.insert(text.find('{') + 1, constants);
  return kHeader + text;
}

}  // namespace

void writeKokoroBoundaryStages(const std::filesystem::path& folder) {
  const std::pair<const char*, const char*> stages[] = {
      {"KokoroAlbert", kAlbert},   {"KokoroPostAlbert", kPostAlbert}, {"KokoroAlignment", kAlignment},
      {"KokoroProsody", kProsody}, {"KokoroNoise", kNoise},           {"KokoroVocoder", kVocoder},
      {"KokoroTail", kTail}};
  // create_directories also makes any missing parent folders, and does nothing if the folder
  // already exists.
  std::filesystem::create_directories(folder);
  for (const auto& [name, graph] : stages) voxl::testing::writeModelFolder(folder, name, withConstants(graph));
}

// Output length of each ConvTranspose is (in − 1) × stride + kernel − pads. The first gives (F −
// 1) × 10 + 20 − 10 = 10F, and the second gives (10F − 1) × 6 + 12 − 6 = 60F. The kernel-3 and
// kernel-7 convolutions are padded to keep the length. F = 80 gives 800, then 4800.
voxl::testing::SmallModel kokoroVocoderBlock() {
  voxl::testing::SmallModel model;
  model.onnxText = std::string(kHeader) + R"(
vocoder_block (float[1, 512, F] x) => (float[1, 22, S] y) {
  slope = Constant <value = float {0.1}> ()
  x0s = Mul (x, slope)
  x0 = Max (x, x0s)
  u1 = ConvTranspose <strides = [10], pads = [5, 5]> (x0, up1, b1)
  a1s = Mul (u1, slope)
  a1 = Max (u1, a1s)
  c1 = Conv <pads = [1, 1]> (a1, r1a, r1ab)
  a2s = Mul (c1, slope)
  a2 = Max (c1, a2s)
  c2 = Conv <pads = [1, 1]> (a2, r1b, r1bb)
  h1 = Add (u1, c2)
  a3s = Mul (h1, slope)
  a3 = Max (h1, a3s)
  u2 = ConvTranspose <strides = [6], pads = [3, 3]> (a3, up2, b2)
  a4s = Mul (u2, slope)
  a4 = Max (u2, a4s)
  c3 = Conv <pads = [1, 1]> (a4, r2a, r2ab)
  a5s = Mul (c3, slope)
  a5 = Max (c3, a5s)
  c4 = Conv <pads = [1, 1]> (a5, r2b, r2bb)
  h2 = Add (u2, c4)
  a6s = Mul (h2, slope)
  a6 = Max (h2, a6s)
  y = Conv <pads = [3, 3]> (a6, post, postb)
})";
  // The fixed seed 7 and draw order mean the weights come out the same on every run. The values
  // are normal with standard deviation 0.02.
  std::mt19937 random(7);
  std::normal_distribution<float> normal(0.0f, 0.02f);
  // The element count is the product of the shape's dimensions. Values are drawn in the order the
  // weights are declared below.
  const auto weight = [&](const char* name, std::vector<std::int64_t> shape) {
    std::int64_t count = 1;
    for (const auto d : shape) count *= d;
    std::vector<float> values(static_cast<std::size_t>(count));
    for (float& v : values) v = normal(random);
    model.initializers.push_back({name, std::move(shape), std::move(values), false});
  };
  // ConvTranspose weights use the ONNX [in, out, kernel] layout (512 → 256 here). Conv weights use
  // [out, in, kernel].
  weight("up1", {512, 256, 20});
  weight("b1", {256});
  weight("r1a", {256, 256, 3});
  weight("r1ab", {256});
  weight("r1b", {256, 256, 3});
  weight("r1bb", {256});
  weight("up2", {256, 128, 12});
  weight("b2", {128});
  weight("r2a", {128, 128, 3});
  weight("r2ab", {128});
  weight("r2b", {128, 128, 3});
  weight("r2bb", {128});
  weight("post", {22, 128, 7});
  weight("postb", {22});
  return model;
}

}  // namespace voxl::bench
