#pragma once
// One pass of the seven-stage Kokoro chain: phoneme ids and a voice's two style vectors
// in, 24 kHz mono samples out, with each stage's prediction time.
//
//   auto result = ZododiVavSynthesizer::synthesize(ids, style.styleS, style.styleTimbre, 1.0f, store);
//   result.samples;  // the tail model's "audio", unchanged
//
// Stages and features (T ids, L durations, float16 between stages):
//   albert      input_ids, attention_mask int32 [1, T]           -> bert_dur
//   postAlbert  bert_dur, input_ids, style_s [1, 128], speed [1],
//               attention_mask                                   -> duration, d, t_en
//   alignment   pred_dur int32 [1, L], d, t_en                    -> en, asr
//   prosody     en, style_s                                       -> F0, N
//   noise       F0_curve float32, style_timbre float32 [1, 128]   -> x_source_0, x_source_1
//   vocoder     asr, F0_curve, N_pred, x_source_0, x_source_1,
//               style_timbre                                      -> x_pre (to float32)
//   tail        x_pre                                             -> audio
// Durations are rounded (halves away from zero), at least 1 frame each; an utterance
// of more than 2000 frames is refused ("Chunk the input."), and a non-finite duration
// is refused as an unexpected postAlbert output.

#include <cstdint>
#include <span>
#include <vector>

#include "speech/tts/voices/kokoro/ZododiVavModelStore.h"

namespace VoxLattice {

// Milliseconds of each stage's prediction call.
struct ZododiVavStageTimings {
  double albert = 0;
  double postAlbert = 0;
  double alignment = 0;
  double prosody = 0;
  double noise = 0;
  double vocoder = 0;
  double tail = 0;

  double totalMs() const { return albert + postAlbert + alignment + prosody + noise + vocoder + tail; }
  bool operator==(const ZododiVavStageTimings&) const = default;
};

struct ZododiVavSynthesisResult {
  std::vector<float> samples;
  int sampleRate = 24000;
  // Input ids, the two wrapping ones included.
  std::int64_t encoderTokens = 0;
  // Total predicted duration in frames.
  std::int64_t acousticFrames = 0;
  ZododiVavStageTimings timings;

  double durationSeconds() const { return static_cast<double>(samples.size()) / sampleRate; }
};

class ZododiVavSynthesizer {
 public:
  ZododiVavSynthesizer() = delete;

  // `styleS` and `styleTimbre` hold 128 values each (a voice-pack slice). Each stage's
  // model is taken from `store` just before it runs. Throws ZododiVavError
  // (modelNotLoaded with the bundle name, predictionFailed, unexpectedOutputShape,
  // acousticFramesExceedCap).
  static ZododiVavSynthesisResult synthesize(std::span<const std::int32_t> inputIds, std::span<const float> styleS,
                                             std::span<const float> styleTimbre, float speed,
                                             const ZododiVavModelStore& store);
};

}  // namespace VoxLattice
