#pragma once
// Live audio through the Qwen3 recogniser: samples are kept in one growing buffer (the
// last 30 s by default) and, once enough new audio has arrived, the whole buffer is
// transcribed again from scratch; each result replaces the previous transcript.
//
//   Qwen3StreamingManager stream(recogniser, Qwen3StreamingConfig{});
//   if (auto update = stream.addAudio(chunk)) show(update->transcript);
//   auto last = stream.finish();   // isFinal, and the stream is empty again
//
// Calls run one at a time. Logs go to the system log only.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "speech/asr-extra/qwen3/Qwen3AsrConfig.h"
#include "speech/asr-extra/qwen3/Qwen3AsrManager.h"

namespace VoxLattice {

struct Qwen3StreamingConfig {
  double minAudioSeconds = 1.0;                      // buffered audio needed before any transcription
  double chunkSeconds = 2.0;                         // new audio needed since the last transcription
  double maxAudioSeconds = 30.0;                     // the buffer keeps the newest this many seconds
  std::optional<Qwen3AsrConfig::Language> language;  // none: the model detects it

  // A day: the buffer's sample count stays far from any integer limit.
  static constexpr double kMaxSeconds = 86400.0;

  static Qwen3StreamingConfig defaults() { return {}; }
  // Each duration must be finite and within 0 ... kMaxSeconds: Qwen3AsrError::invalidInput
  // naming the first that is not, and its value.
  void validate() const;
  bool operator==(const Qwen3StreamingConfig&) const = default;
};

struct Qwen3StreamingResult {
  std::string transcript;
  double audioDuration = 0.0;  // seconds in the buffer
  bool isFinal = false;
  bool operator==(const Qwen3StreamingResult&) const = default;
};

class Qwen3StreamingManager {
 public:
  // Both validate the configuration (see Qwen3StreamingConfig::validate).
  Qwen3StreamingManager(std::shared_ptr<Qwen3AsrManager> asrManager, Qwen3StreamingConfig config = {});
  void configure(const Qwen3StreamingConfig& config);
  void reset();
  // Appends the samples; transcribes the buffer when both thresholds hold. A failed
  // transcription leaves the samples buffered (the next call tries again).
  std::optional<Qwen3StreamingResult> addAudio(std::span<const float> samples);
  // A last pass over pending audio (at least minAudioSeconds buffered), then the final
  // result; the stream is empty afterwards. On failure nothing is cleared.
  Qwen3StreamingResult finish();
  std::string currentTranscript() const;
  double currentAudioDuration() const;

 private:
  std::string transcribeBuffer();

  mutable std::mutex mutex_;  // guards everything below
  std::shared_ptr<Qwen3AsrManager> asrManager_;
  Qwen3StreamingConfig config_;
  std::vector<float> audioBuffer_;
  std::string lastTranscript_;
  double lastTranscribeTime_ = 0.0;
  std::int64_t samplesSinceLastTranscribe_ = 0;
};

}  // namespace VoxLattice
