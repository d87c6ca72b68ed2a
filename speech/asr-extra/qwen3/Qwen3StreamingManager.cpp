/*
 * Accumulates streamed audio under one mutex and re-transcribes the whole buffer through the
 * shared manager once enough new audio has arrived. addAudio appends samples and returns nothing
 * until the buffered total reaches minAudioSeconds and the audio since the last transcription
 * reaches chunkSeconds. It then drops the oldest samples past maxAudioSeconds and returns a
 * non-final result. finish transcribes any untranscribed tail when the buffer is long enough,
 * returns the final result and clears the state, as reset does without transcribing.
 */
#include "speech/asr-extra/qwen3/Qwen3StreamingManager.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "platform/log/SystemLog.h"
#include "speech/asr-extra/qwen3/Qwen3AsrError.h"
#include "speech/foundation/NumberText.h"

namespace VoxLattice {

using platform::log::LogType;

namespace {

constexpr double kRate = Qwen3AsrConfig::sampleRate;

const platform::log::SystemLog& log() {
  static const platform::log::SystemLog instance("VoxLattice", "Qwen3StreamingManager");
  return instance;
}

std::string oneDecimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// The first `count` characters (code points) of UTF-8 text.
std::string prefix(const std::string& text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    // Steps past one lead byte and then skips continuation bytes of the form 10xxxxxx; for
    // example, "héllo" with count 2 gives "hé", which is 3 bytes.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

}  // namespace

void Qwen3StreamingConfig::validate() const {
  const std::pair<const char*, double> durations[] = {
      {"minAudioSeconds", minAudioSeconds}, {"chunkSeconds", chunkSeconds}, {"maxAudioSeconds", maxAudioSeconds}};
  for (const auto& [name, value] : durations) {
    // Written as a negated range test so that NaN, which fails every comparison, is rejected too;
    // for example, a chunkSeconds of -1 throws invalidInput naming chunkSeconds.
    if (!(value >= 0.0 && value <= kMaxSeconds))
      throw Qwen3AsrError::invalidInput(std::string(name) + " must be between 0 and " +
                                        shortestNumberText(kMaxSeconds) + " seconds, got " + shortestNumberText(value));
  }
}

Qwen3StreamingManager::Qwen3StreamingManager(std::shared_ptr<Qwen3AsrManager> asrManager, Qwen3StreamingConfig config)
    : asrManager_(std::move(asrManager)), config_(std::move(config)) {
  config_.validate();
}

void Qwen3StreamingManager::configure(const Qwen3StreamingConfig& config) {
  // Validation runs before the lock is taken, so an invalid config throws and leaves the current
  // one in place.
  config.validate();
  const std::lock_guard lock(mutex_);
  config_ = config;
}

void Qwen3StreamingManager::reset() {
  const std::lock_guard lock(mutex_);
  audioBuffer_.clear();
  lastTranscript_.clear();
  lastTranscribeTime_ = 0.0;
  samplesSinceLastTranscribe_ = 0;
}

std::string Qwen3StreamingManager::transcribeBuffer() {
  std::optional<std::string> language;
  // The language enum is passed as its English name, a hint form that transcribe accepts; no
  // language means no hint at all.
  if (config_.language) language = std::string(Qwen3AsrConfig::englishName(*config_.language));
  // The whole cache length is passed as the token budget, which leaves the prompt length as the
  // only limit on output tokens.
  return asrManager_->transcribe(std::span<const float>(audioBuffer_), language, Qwen3AsrConfig::maxCacheSeqLen);
}

std::optional<Qwen3StreamingResult> Qwen3StreamingManager::addAudio(std::span<const float> samples) {
  const std::lock_guard lock(mutex_);
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
  samplesSinceLastTranscribe_ += static_cast<std::int64_t>(samples.size());
  const double buffered = static_cast<double>(audioBuffer_.size()) / kRate;
  // Both conditions must hold. For example, with minAudioSeconds 1 and chunkSeconds 0.5, 0.6 s of
  // audio returns nothing, 1.0 s runs a transcription, and the next one runs after another 0.5 s
  // arrives.
  if (!(config_.minAudioSeconds <= buffered &&
        config_.chunkSeconds <= static_cast<double>(samplesSinceLastTranscribe_) / kRate))
    return std::nullopt;

  // Trimming happens only when a transcription is due, so the buffer can exceed maxAudioSeconds
  // between transcriptions. Erasing from the front keeps the newest maxAudioSeconds × rate
  // samples.
  const auto maxSamples = static_cast<std::int64_t>(config_.maxAudioSeconds * kRate);
  if (static_cast<std::int64_t>(audioBuffer_.size()) > maxSamples) {
    const auto removed = static_cast<std::int64_t>(audioBuffer_.size()) - maxSamples;
    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + removed);
    if (log().isEnabled(LogType::debug))
      log().write(LogType::debug, "Trimmed " + std::to_string(removed) + " samples to stay under " +
                                      std::to_string(config_.maxAudioSeconds) + "s limit");
  }
  std::string text = transcribeBuffer();
  lastTranscript_ = text;
  lastTranscribeTime_ = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  samplesSinceLastTranscribe_ = 0;
  // The reported duration is that of the buffer after trimming.
  const double duration = static_cast<double>(audioBuffer_.size()) / kRate;
  if (log().isEnabled(LogType::debug))
    log().write(LogType::debug,
                "Streaming update: " + oneDecimal(duration) + "s audio -> \"" + prefix(text, 50) + "...\"");
  return Qwen3StreamingResult{std::move(text), duration, false};
}

Qwen3StreamingResult Qwen3StreamingManager::finish() {
  const std::lock_guard lock(mutex_);
  const std::size_t count = audioBuffer_.size();
  // A last pass runs only for audio not yet transcribed, and only if the buffer meets
  // minAudioSeconds. Otherwise the last transcript from addAudio is returned, which is empty if
  // none ran.
  if (samplesSinceLastTranscribe_ > 0 &&
      static_cast<std::int64_t>(count) >= static_cast<std::int64_t>(config_.minAudioSeconds * kRate))
    lastTranscript_ = transcribeBuffer();
  const double duration = static_cast<double>(count) / kRate;
  log().write(LogType::info, "Streaming finished: " + oneDecimal(duration) + "s audio");
  // The result is built before the clear, because it copies lastTranscript_ and carries the sample
  // count taken earlier.
  Qwen3StreamingResult result{lastTranscript_, duration, true};
  audioBuffer_.clear();
  lastTranscript_.clear();
  lastTranscribeTime_ = 0.0;
  samplesSinceLastTranscribe_ = 0;
  return result;
}

std::string Qwen3StreamingManager::currentTranscript() const {
  const std::lock_guard lock(mutex_);
  return lastTranscript_;
}

double Qwen3StreamingManager::currentAudioDuration() const {
  const std::lock_guard lock(mutex_);
  return static_cast<double>(audioBuffer_.size()) / kRate;
}

}  // namespace VoxLattice
