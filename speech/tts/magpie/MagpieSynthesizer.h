#pragma once
// Turns text or ready-made token ids into 22 050 Hz samples with the loaded Magpie models:
// chunks, tokens, the frames of each chunk, the codec, pauses between chunks and peak
// normalisation. In a text of several chunks each chunk's codec decode runs on its own
// thread while the next chunk is generated (two at most), joined in chunk order.
//
//   MagpieSynthesizer synthesizer(store, tokenizer);
//   synthesizer.warmup();
//   auto result = synthesizer.synthesize("Hello.", MagpieSpeaker::john, MagpieLanguage::english,
//                                        MagpieSynthesisOptions::defaults());
//
// Keeps nothing between calls; calls from several threads share only the models.

#include <memory>
#include <string_view>

#include "speech/foundation/AppLogger.h"
#include "speech/tts/magpie/MagpieLanguage.h"
#include "speech/tts/magpie/MagpieModelStore.h"
#include "speech/tts/magpie/MagpiePhonemeTokens.h"
#include "speech/tts/magpie/MagpieSpeaker.h"
#include "speech/tts/magpie/MagpieSynthesisOptions.h"
#include "speech/tts/magpie/MagpieSynthesisResult.h"
#include "speech/tts/magpie/MagpieTokenizedText.h"
#include "speech/tts/magpie/MagpieTokenizer.h"

namespace VoxLattice {

class MagpieSynthesizer {
 public:
  MagpieSynthesizer(std::shared_ptr<MagpieModelStore> store, std::shared_ptr<MagpieTokenizer> tokenizer);

  // One 16-frame synthesis of "." through every model; the samples are dropped.
  void warmup() const;

  // Throws the store's notInitialized, the tokenizer's, frame generation's and the
  // codec's errors; no partial audio. A pending codec task is joined before an error
  // leaves.
  MagpieSynthesisResult synthesize(std::string_view text, MagpieSpeaker speaker, MagpieLanguage language,
                                   const MagpieSynthesisOptions& options) const;
  // The ids with the end-of-text id and padding, as one chunk.
  MagpieSynthesisResult synthesize(const MagpiePhonemeTokens& phonemes, MagpieSpeaker speaker,
                                   const MagpieSynthesisOptions& options) const;

  // Scales the samples so that the largest magnitude is 0.9 (nothing when all are 0).
  static void peakNormalize(std::vector<float>& samples);

 private:
  MagpieSynthesisResult synthesizeTokenized(const MagpieTokenizedText& tokenized, MagpieSpeaker speaker,
                                            const MagpieSynthesisOptions& options) const;

  const AppLogger logger_{"MagpieSynthesizer"};
  std::shared_ptr<MagpieModelStore> store_;
  std::shared_ptr<MagpieTokenizer> tokenizer_;
};

}  // namespace VoxLattice
