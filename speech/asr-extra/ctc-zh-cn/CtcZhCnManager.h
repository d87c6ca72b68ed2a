#pragma once
// Mandarin speech to text with the Parakeet CTC models: one pass of at most 15 s of
// 16 kHz mono audio through the preprocessor, encoder and CTC decoder, then greedy CTC
// decoding. Longer audio is cut to its first 15 s (with a warning); there is no chunking.
//
//   auto manager = CtcZhCnManager::load();            // fetches into the default cache folder
//   std::string text = manager->transcribe(samples);
//   std::string fromFile = manager->transcribe(std::filesystem::path("clip.m4a"));
//
// Model contract (multi-arrays):
//   preprocessor "audio_signal" float32 [1, maxAudioSamples], "audio_length" int32 [1] -> "mel", "mel_length"
//   encoder      "audio_signal" (the mel), "length" (the mel length) -> "encoder_output"
//   decoder      "encoder_output" -> "ctc_logits" [1, T, V] (V includes the blank)
//
// Transcriptions on one manager run one at a time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/MLMultiArray.h"
#include "speech/asr-extra/ctc-zh-cn/ParakeetLanguageModels.h"

namespace VoxLattice {

class CtcZhCnManager {
 public:
  static constexpr std::int64_t kMaxAudioSamples = 240000;  // 15 s
  static constexpr std::int64_t kSampleRate = 16000;

  CtcZhCnManager(ParakeetLanguageModels models, std::int64_t maxAudioSamples = kMaxAudioSamples,
                 std::int64_t sampleRate = kSampleRate);

  // Downloads (when missing) into the default cache folder and loads the Mandarin models.
  static std::unique_ptr<CtcZhCnManager> load(
      bool useInt8Encoder = true, const std::optional<platform::ml::MLModelConfiguration>& configuration = {},
      const ParakeetLanguageModels::ProgressHandler& progressHandler = {});

  // 16 kHz mono samples; `audioLength` (default: the sample count) is what the
  // preprocessor is told, capped at maxAudioSamples. Throws ASRError::processingFailed
  // for missing model outputs and passes model errors on.
  std::string transcribe(std::span<const float> audio, std::optional<std::int64_t> audioLength = std::nullopt);
  // Any audio file, converted to 16 kHz mono first.
  std::string transcribe(const std::filesystem::path& audioURL);

  // The ids greedy CTC decoding emits for logits [1, T, V]: each frame's best id (the
  // lowest among equals), without blanks and without repeats of the previous frame's id.
  static std::vector<std::int64_t> greedyCtcIds(const platform::ml::MLMultiArray& logits, std::int64_t blankId);

  const ParakeetLanguageModels& models() const { return models_; }
  std::int64_t maxAudioSamples() const { return maxAudioSamples_; }
  std::int64_t sampleRate() const { return sampleRate_; }

 private:
  std::string transcribeLocked(std::span<const float> audio, std::int64_t length);

  std::mutex mutex_;  // one transcription at a time
  const ParakeetLanguageModels models_;
  const std::int64_t maxAudioSamples_;
  const std::int64_t sampleRate_;
};

}  // namespace VoxLattice
