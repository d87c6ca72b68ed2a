#pragma once
// One text chunk and a voice style to audio with the four Supertonic-3 models: text ids,
// predicted duration, text embedding, a random latent refined over the denoising steps,
// then the vocoder, cut to the predicted duration.
//
//   Supertonic3Synthesizer synthesizer(store, Supertonic3UnicodeProcessor(indexer));
//   auto out = synthesizer.infer("Hello.", "en", style, 8, 1.05f);
//   out.samples;   // at store->config().ae.sampleRate
//   out.duration;  // samples / sample rate, seconds
//
// Model boundaries (T = 128 text positions, B durations, C = latent_dim x
// chunk_compress_factor channels, L latent frames):
//   duration_predictor  text_ids Int32 [1, T], text_mask Float32 [1, 1, T], style_dp [1, 8, 16]
//                       -> duration (one per text, seconds)
//   text_encoder        text_ids, text_mask, style_ttl [1, 50, 256] -> text_emb (passed on)
//   vector_estimator    noisy_latent [B, C, L], text_emb, style_ttl, latent_mask [B, 1, L],
//                       text_mask, current_step [1], total_step [1] -> denoised_latent [B, C, L]
//   vocoder             latent [B, C, L] -> wav (samples)

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "speech/tts/voices/supertonic/Supertonic3LatentSampler.h"
#include "speech/tts/voices/supertonic/Supertonic3ModelStore.h"
#include "speech/tts/voices/supertonic/Supertonic3UnicodeProcessor.h"
#include "speech/tts/voices/supertonic/Supertonic3VoiceStyle.h"

namespace VoxLattice {

class Supertonic3Synthesizer {
 public:
  struct Result {
    std::vector<float> samples;
    float duration = 0.0f;  // seconds: samples / sample rate
  };

  Supertonic3Synthesizer(std::shared_ptr<const Supertonic3ModelStore> store, Supertonic3UnicodeProcessor processor);

  // speed: larger is faster (at most 1/0.05 slower than predicted). Refuses a negative
  // step count, and a predicted duration that is not finite or too long for a 32-bit
  // sample count, with Supertonic3Error::inferenceFailed naming the value. Without a
  // random source the latent comes from the system's generator.
  Result infer(const std::string& text, const std::string& language, const Supertonic3VoiceStyle& style, int totalSteps,
               float speed, const Supertonic3LatentSampler::RandomSource& rng = {}) const;

  // Runs the model; any failure is Supertonic3Error::inferenceFailed with the stage.
  static platform::ml::MLDictionaryFeatureProvider predict(
      const std::string& stage, const platform::ml::MLModel& model,
      const std::map<std::string, platform::ml::MLMultiArray>& inputs);

  // The denoised latent as a Float32 array of `shape`: itself when it already is one,
  // else a converted copy. A different element count is invalidTensorShape of stage
  // "vector_estimator".
  static platform::ml::MLMultiArray reshape(const platform::ml::MLMultiArray& array,
                                            const std::vector<std::int64_t>& shape);

 private:
  const AppLogger logger_{"Supertonic3Synthesizer"};
  std::shared_ptr<const Supertonic3ModelStore> store_;
  Supertonic3UnicodeProcessor processor_;
};

}  // namespace VoxLattice
