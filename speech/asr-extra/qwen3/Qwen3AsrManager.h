#pragma once
// Speech to text with the Qwen3 audio language model: Whisper-style mel features go
// through the audio encoder one second at a time, the encoder frames take the place of
// the prompt's audio placeholders, the stateful decoder reads the whole prompt at once
// and then yields one token per call (greedy) until a stop id or the token budget, and
// the tokens become text through the byte-level vocabulary.
//
//   Qwen3AsrManager manager;
//   manager.loadModels(folder, platform::ml::MLComputeUnits::cpuOnly);
//   std::string text = manager.transcribe(samples, std::string("English"), 512);
//
// Model contract (float32 unless said):
//   encoder "mel_input" [1, 128, 100] -> "audio_features" (13 frames of 1024, frame-major)
//   decoder "hidden_states" [1, L, 1024], "position_cos"/"position_sin" [1, L, 128],
//           "attention_mask" [1, 1, L, L] (prefill) or [1, 1, 1, P + 1] (step at position P)
//           -> "logits" (151,936 values of any numeric type); its state is the key/value
//           cache of 512 positions, fresh for every transcription.
//
// Transcriptions run one at a time; loading a new bundle may happen meanwhile (a running
// transcription keeps the bundle it started with). Logs go to the system log only.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "speech/asr-extra/qwen3/Qwen3AsrConfig.h"
#include "speech/asr-extra/qwen3/Qwen3AsrModels.h"
#include "speech/asr-extra/qwen3/Qwen3RoPE.h"
#include "speech/asr-extra/qwen3/WhisperMelSpectrogram.h"

namespace VoxLattice {

class Qwen3AsrManager {
 public:
  using MelSpectrogram = std::vector<std::vector<float>>;  // 128 rows (bands) of one value per frame

  Qwen3AsrManager();

  // Loads the bundle from a folder (Qwen3AsrModels::load) and keeps it, replacing any
  // earlier one; on failure the earlier bundle stays.
  void loadModels(const std::filesystem::path& folder, platform::ml::MLComputeUnits computeUnits);
  // `language`: a code or an English name ("en", "English"); none or an unknown one
  // lets the model detect the language. Throws Qwen3AsrError: generationFailed ("Models
  // not loaded", "Audio too short to extract mel spectrogram", "Empty prompt", the cache
  // capacity), encoderFailed, decoderFailed; model errors pass unchanged.
  std::string transcribe(std::span<const float> audioSamples, const std::optional<std::string>& language,
                         int maxNewTokens);
  std::string transcribe(std::span<const float> audioSamples, Qwen3AsrConfig::Language language, int maxNewTokens);
  std::string transcribe(const MelSpectrogram& melSpectrogram, const std::optional<std::string>& language,
                         int maxNewTokens);

  // Encoder frames for T mel frames: 13 per full window of 100, ceil(n / 8) for a last
  // window of n.
  static int encoderFrameCount(int melFrames);
  // The transcript of generated ids: what follows the first 151704 (or all of them),
  // mapped through the vocabulary and the byte-level table, decoded as UTF-8 (invalid
  // bytes: the ASCII characters of the token texts instead), trimmed.
  static std::string decodeTokens(const std::vector<std::int32_t>& tokens,
                                  const std::map<std::int64_t, std::string>& vocabulary);

 private:
  void setModels(Qwen3AsrModels models);
  std::vector<float> encodeAudio(const MelSpectrogram& mel, const Qwen3AsrModels& models, int& frames) const;
  std::vector<std::int32_t> generate(const std::vector<float>& embeddings, int promptLength, int maxNewTokens,
                                     const Qwen3AsrModels& models) const;
  std::shared_ptr<const Qwen3AsrModels> currentModels() const;

  mutable std::mutex modelsMutex_;  // guards models_ (a transcription takes its own reference)
  std::shared_ptr<const Qwen3AsrModels> models_;
  std::mutex transcriptionMutex_;  // one transcription at a time; guards melExtractor_'s scratch
  const Qwen3RoPE rope_;
  WhisperMelSpectrogram melExtractor_;
};

}  // namespace VoxLattice
