/*
 * Writes small ONNX models for a Parakeet EOU streaming folder, plus tone audio that drives them.
 * Token k's tone sits at the centre of mel band 60 + 4k. The encoder averages mel frames in groups
 * of eight, takes the loudest band and maps it through the bandTokens table to a code k, or to 0
 * when the group is quiet. The joint turns that code and the last token into k, the blank or the
 * end-of-utterance token, or reads a per-frame script instead. writeParakeetEouFolder combines the
 * encoder and joint with the shared decoder and vocabulary writers.
 */
#include "testing/ParakeetEouModelBuilder.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "testing/ModelFolderBuilder.h"
#include "testing/OnnxFailureProbe.h"

namespace voxl::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHeader = "<ir_version: 8, opset_import: [\"\" : 17]>\n";
constexpr int kMelBands = 128;
constexpr int kSamplesPerFrame = 1280;
// Mel band of token k's tone: widely spaced bands in the upper range, where a band is
// wider than an FFT bin, so that one tone dominates one band.
constexpr int kFirstToneBand = 60;
// With spacing 4, the bands of tokens 1 ... 16 are 64 ... 124, and each token's four-band reach (b
// − 2 ... b + 1) never overlaps a neighbour's.
constexpr int kToneBandSpacing = 4;
// Mean log-mel above which an encoder frame counts as sound (silence is ln 2^-24 = -16.6).
constexpr const char* kLoudnessThreshold = "-5";

std::string str(int v) { return std::to_string(v); }

bool omitted(const EouEncoderOptions& options, const std::string& name) {
  return std::find(options.omitOutputs.begin(), options.omitOutputs.end(), name) != options.omitOutputs.end();
}

int toneBand(int token) { return kFirstToneBand + kToneBandSpacing * token; }

// Slaney's mel scale: linear below 1 kHz, logarithmic above.
double hzToMel(double hz) {
  constexpr double kLinear = 200.0 / 3.0;
  const double logStep = std::log(6.4) / 27.0;
  // Below 1 kHz there are 3 mel per 200 Hz, so 1000 Hz is mel 15; above that, each factor of 6.4
  // in Hz adds 27 mel.
  return hz < 1000.0 ? hz / kLinear : 15.0 + std::log(hz / 1000.0) / logStep;
}
double melToHz(double mel) {
  constexpr double kLinear = 200.0 / 3.0;
  const double logStep = std::log(6.4) / 27.0;
  return mel < 15.0 ? mel * kLinear : 1000.0 * std::exp(logStep * (mel - 15.0));
}

}  // namespace

double eouToneFrequency(int token) {
  if (token < 1 || token > kEouToneTokens) throw std::invalid_argument("no tone for token " + str(token));
  // The centre of the band's triangle: edges are equally spaced in mel from 0 to 8 kHz.
  const double top = hzToMel(8000.0);
  // The mel points are top × i / 129 for i = 0 ... 129, and band b peaks at point b + 1. For token
  // 1 (band 64): 45.25 × 65 / 129 ≈ 22.80 mel ≈ 1.71 kHz.
  return melToHz(top * static_cast<double>(toneBand(token) + 1) / static_cast<double>(kMelBands + 1));
}

std::vector<float> eouToneBursts(const std::vector<ToneBurst>& bursts, int totalFrames) {
  std::vector<float> audio(static_cast<std::size_t>(totalFrames) * kSamplesPerFrame, 0.0f);
  for (const ToneBurst& burst : bursts) {
    const double step = 2.0 * M_PI * eouToneFrequency(burst.token) / 16000.0;
    for (int f = burst.frame; f < burst.frame + burst.frames && f < totalFrames; ++f)
      for (int i = 0; i < kSamplesPerFrame; ++i) {
        const std::size_t at = static_cast<std::size_t>(f) * kSamplesPerFrame + static_cast<std::size_t>(i);
        // The phase follows the absolute sample index, so a burst over consecutive frames is one
        // continuous sine; a later burst overwrites an earlier one in shared frames, and frames
        // past totalFrames are dropped.
        audio[at] = static_cast<float>(0.5 * std::sin(step * static_cast<double>(at)));
      }
  }
  return audio;
}

fs::path writeEouStreamingEncoder(const fs::path& parent, const std::string& name, const EouEncoderOptions& options) {
  std::vector<std::string> outputs;
  const std::string encodedType = options.encodedRank2 ? "float[" + str(options.hiddenSize) + ", T]"
                                                       : "float[1, " + str(options.hiddenSize) + ", T]";
  // The output list holds only the outputs that are not omitted, in a fixed order, joined with
  // commas.
  if (!omitted(options, "encoded_output")) outputs.push_back(encodedType + " encoded_output");
  if (!omitted(options, "new_pre_cache")) outputs.push_back("float[1, 128, P] new_pre_cache");
  if (!omitted(options, "new_cache_last_channel")) outputs.push_back("float[17, 1, 70, 512] new_cache_last_channel");
  if (!omitted(options, "new_cache_last_time")) outputs.push_back("float[17, 1, 512, 8] new_cache_last_time");
  if (!omitted(options, "new_cache_last_channel_len")) outputs.push_back("int32[1] new_cache_last_channel_len");
  std::string outputList;
  for (const auto& o : outputs) outputList += (outputList.empty() ? "" : ", ") + o;

  std::string text = std::string(kHeader) +
                     "streaming_encoder (float[1, 128, F] audio_signal, int32[1] audio_length, float[1, 128, P] "
                     "pre_cache, float[17, 1, 70, 512] cache_last_channel, float[17, 1, 512, 8] cache_last_time, "
                     "int32[1] cache_last_channel_len) => (" +
                     outputList + ") {\n";
  // Groups the mel frames on axis 2 in eights and drops up to 7 leftover frames: F = 20 gives 2
  // encoder frames from mel frames 0 ... 15. ArgMax picks each group's loudest band, and that
  // band's table entry becomes the code only when the peak average exceeds the threshold;
  // otherwise the code is 0.
  text += R"(  shape = Shape(audio_signal)
  axisTwo = Constant<value = int64[1] {2}>()
  frameCount = Gather<axis = 0>(shape, axisTwo)
  eight = Constant<value = int64[1] {8}>()
  steps = Div(frameCount, eight)
  used = Mul(steps, eight)
  zero = Constant<value = int64[1] {0}>()
  trimmed = Slice(audio_signal, zero, used, axisTwo)
  lead = Constant<value = int64[2] {1, 128}>()
  blockShape = Concat<axis = 0>(lead, steps, eight)
  blocks = Reshape(trimmed, blockShape)
  level = ReduceMean<axes = [3], keepdims = 0>(blocks)
  band = ArgMax<axis = 1, keepdims = 1>(level)
  peak = ReduceMax<axes = [1], keepdims = 1>(level)
  tokenOfBand = Gather<axis = 0>(bandTokens, band)
  threshold = Constant<value = float[1] {)" +
          std::string(kLoudnessThreshold) + R"(}>()
  loudB = Greater(peak, threshold)
  loud = Cast<to = 1>(loudB)
  code = Mul(tokenOfBand, loud)
)";
  if (!omitted(options, "encoded_output")) {
    // Multiplying by widen [1, D, 1] copies the code into all D rows; the rank-2 variant then
    // reshapes that to [D, T].
    if (options.encodedRank2) {
      text += "  wide = Mul(code, widen)\n  rank2 = Constant<value = int64[2] {" + str(options.hiddenSize) +
              ", -1}>()\n  encoded_output = Reshape(wide, rank2)\n";
    } else {
      text += "  encoded_output = Mul(code, widen)\n";
    }
  }
  // Reuses axisTwo and frameCount from above: keeps the last P mel frames of this call's input,
  // with P taken from pre_cache's shape.
  if (!omitted(options, "new_pre_cache"))
    text += R"(  cacheShape = Shape(pre_cache)
  cacheFrames = Gather<axis = 0>(cacheShape, axisTwo)
  cacheStart = Sub(frameCount, cacheFrames)
  new_pre_cache = Slice(audio_signal, cacheStart, frameCount, axisTwo)
)";
  text += "  oneF = Constant<value = float[1] {1}>()\n  oneI = Constant<value = int32[1] {1}>()\n";
  if (!omitted(options, "new_cache_last_channel")) text += "  new_cache_last_channel = Add(cache_last_channel, oneF)\n";
  if (!omitted(options, "new_cache_last_time")) text += "  new_cache_last_time = Add(cache_last_time, oneF)\n";
  if (!omitted(options, "new_cache_last_channel_len"))
    text += "  new_cache_last_channel_len = Add(cache_last_channel_len, oneI)\n";
  text += "}\n";

  std::vector<float> bandTokens(kMelBands, 0.0f);
  // Bands toneBand(k) − 2 ... toneBand(k) + 1 map to k (token 1: bands 62 ... 65); every other
  // band stays 0, so a loud frame peaking outside them still yields code 0.
  for (int k = 1; k <= kEouToneTokens; ++k)
    for (int b = toneBand(k) - 2; b <= toneBand(k) + 1; ++b)
      if (b >= 0 && b < kMelBands) bandTokens[static_cast<std::size_t>(b)] = static_cast<float>(k);
  SmallModel model;
  model.onnxText = text;
  model.initializers.push_back({"bandTokens", {kMelBands}, bandTokens, false});
  model.initializers.push_back({"widen",
                                {1, options.hiddenSize, 1},
                                std::vector<float>(static_cast<std::size_t>(options.hiddenSize), 1.0f),
                                false});
  return writeModelFolder(parent, name, model);
}

fs::path writeEouJoint(const fs::path& parent, const std::string& name, const EouJointOptions& options) {
  // Trace, with the decoder step holding the last emitted token: a token-5 burst over two frames
  // gives 5 (l = 1026), then the blank (c = l); the next silent frame gives 1024 (l = 5).
  std::string text = std::string(kHeader) + "joint_decision (float[1, " + str(options.hiddenSize) +
                     ", 1] encoder_step, float[1, 640, 1] decoder_step) => (int32[1, 1, " +
                     (options.emptyTokenId ? "N" : "1") + R"(] token_id) {
  start = Constant<value = int64[1] {0}>()
  end = Constant<value = int64[1] {1}>()
  axis = Constant<value = int64[1] {1}>()
  codeRaw = Slice(encoder_step, start, end, axis)
  code = Round(codeRaw)
  last = Slice(decoder_step, start, end, axis)
  zero = Constant<value = float[1] {0}>()
  one = Constant<value = float[1] {1}>()
  blank = Constant<value = float[1] {1026}>()
  eou = Constant<value = float[1] {1024}>()
  silentB = Equal(code, zero)
  sameB = Equal(code, last)
  startB = Equal(last, blank)
  silenceChoice = Where(startB, blank, eou)
  soundChoice = Where(sameB, blank, code)
  picked = Where(silentB, silenceChoice, soundChoice)
)";
  // The probe watches the code; none of the joint's node names clash with the names the probe
  // reserves.
  if (options.failOnCode > 0) {
    text += failureProbeNodes("code", options.failOnCode, "picked", "choice");
  } else {
    text += "  choice = Identity(picked)\n";
  }
  // Slicing an empty range leaves token_id with no elements.
  if (options.emptyTokenId) text += "  cut = Slice(choice, start, start, axis)\n  token_id = Cast<to = 6>(cut)\n";
  else text += "  token_id = Cast<to = 6>(choice)\n";
  text += "}\n";
  return writeModelFolder(parent, name, text);
}

fs::path writeEouScriptedJoint(const fs::path& parent, const std::string& name, int hiddenSize, int frames,
                               const std::vector<EouJointScriptEntry>& script) {
  if (frames < 1) throw std::invalid_argument("a scripted joint needs at least one frame");
  // One row per frame, with a slot for each last token 0 ... 1026; filling the table with the
  // blank makes unscripted pairs answer the blank.
  constexpr int kSlots = kEouBlankId + 1;
  std::vector<float> table(static_cast<std::size_t>(frames) * kSlots, static_cast<float>(kEouBlankId));
  for (const auto& entry : script) {
    // Out-of-range entries throw here; for a duplicate (frame, lastToken), the last entry's token
    // wins.
    if (entry.frame < 0 || entry.frame >= frames || entry.lastToken < 0 || entry.lastToken > kEouBlankId)
      throw std::invalid_argument("scripted joint entry out of range");
    table[static_cast<std::size_t>(entry.frame) * kSlots + static_cast<std::size_t>(entry.lastToken)] =
        static_cast<float>(entry.token);
  }
  SmallModel model;
  // Looks up frame × 1027 + last: frame 2 with last token 1026 reads entry 3080. The frame value
  // is rounded; the last token is used as given.
  model.onnxText = std::string(kHeader) + "joint_decision (float[1, " + str(hiddenSize) +
                   R"(, 1] encoder_step, float[1, 640, 1] decoder_step) => (int32[1, 1, 1] token_id) {
  start = Constant<value = int64[1] {0}>()
  end = Constant<value = int64[1] {1}>()
  axis = Constant<value = int64[1] {1}>()
  frameRaw = Slice(encoder_step, start, end, axis)
  frame = Round(frameRaw)
  last = Slice(decoder_step, start, end, axis)
  slots = Constant<value = float[1] {)" +
                   str(kSlots) + R"(}>()
  row = Mul(frame, slots)
  position = Add(row, last)
  flatShape = Constant<value = int64[1] {1}>()
  flat = Reshape(position, flatShape)
  index = Cast<to = 7>(flat)
  picked = Gather<axis = 0>(table, index)
  oneShape = Constant<value = int64[3] {1, 1, 1}>()
  choice = Reshape(picked, oneShape)
  token_id = Cast<to = 6>(choice)
}
)";
  model.initializers.push_back({"table", {static_cast<std::int64_t>(table.size())}, table, false});
  return writeModelFolder(parent, name, model);
}

// The joint takes the encoder's hidden size, so encoded_output's D matches encoder_step. The
// vocabulary covers ids 0 ... 1023 as a JSON object.
fs::path writeParakeetEouFolder(const fs::path& folder, const EouFolderOptions& options) {
  fs::create_directories(folder);
  writeEouStreamingEncoder(folder, "streaming_encoder", options.encoder);
  writeParakeetDecoder(folder, "decoder", 1);
  EouJointOptions joint = options.joint;
  joint.hiddenSize = options.encoder.hiddenSize;
  writeEouJoint(folder, "joint_decision", joint);
  if (options.writeVocabulary) writeParakeetVocabulary(folder / "vocab.json", kEouEndOfUtteranceId, true);
  return folder;
}

}  // namespace voxl::testing
