/*
 * Turns second-based window settings into sample counts at 16 kHz, provides preset configurations
 * and derives the batch recogniser's configuration. validate checks finiteness, context signs,
 * window length against the 32-bit limit and the chunk's sample count. The sample accessors
 * truncate, so an 11.0 s chunk gives 176000 samples and 0.00005 s gives 0.
 */
#include "speech/asr-streaming/SlidingWindowAsrConfig.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "speech/asr-streaming/SlidingWindowAsrError.h"
#include "speech/foundation/NumberText.h"

namespace VoxLattice {

namespace {

// Seconds to samples, truncated toward zero; only called on validated, bounded values.
std::int64_t samplesOf(double seconds) {
  const double samples = seconds * SlidingWindowAsrConfig::sampleRate;
  // Non-finite or beyond-int64 products map to 0 instead of an undefined conversion; 9.0e18 stays
  // below the int64 maximum of about 9.22e18.
  if (!std::isfinite(samples) || std::fabs(samples) >= 9.0e18) return 0;
  return static_cast<std::int64_t>(samples);
}

}  // namespace

const SlidingWindowAsrConfig& SlidingWindowAsrConfig::defaultConfig() {
  // A function-local static, built on first use and shared by every caller; its widest window is
  // (10 + 15 + 2) * 16000 = 432000 samples.
  static const SlidingWindowAsrConfig config{15.0, 2.0, 10.0, 2.0, 10.0, 0.85, std::nullopt};
  return config;
}

const SlidingWindowAsrConfig& SlidingWindowAsrConfig::streaming() {
  // The widest window is (2 + 11 + 2) * 16000 = 240000 samples.
  static const SlidingWindowAsrConfig config{11.0, 1.0, 2.0, 2.0, 10.0, 0.8, std::nullopt};
  return config;
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::custom(double chunkDuration, double confirmationThreshold) {
  // The hypothesis chunk is half the chunk, capped at 1 s: 1.5 s gives 0.75, and 4 s gives 1.
  return {chunkDuration, std::min(chunkDuration * 0.5, 1.0), 10.0, 2.0, 10.0, confirmationThreshold, std::nullopt};
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(const TdtConfig& config) const {
  // Copies the whole configuration, so presets returned by reference stay unchanged.
  SlidingWindowAsrConfig copy = *this;
  copy.tdtConfig = config;
  return copy;
}

ASRConfig SlidingWindowAsrConfig::asrConfig() const {
  // An absent tdtConfig falls back to TdtConfig::defaultConfig() on each call.
  return ASRConfig(sampleRate, tdtConfig.value_or(TdtConfig::defaultConfig()), 1024, 4, true, 480000);
}

std::int64_t SlidingWindowAsrConfig::chunkSamples() const { return samplesOf(chunkSeconds); }
std::int64_t SlidingWindowAsrConfig::leftContextSamples() const { return samplesOf(leftContextSeconds); }
std::int64_t SlidingWindowAsrConfig::rightContextSamples() const { return samplesOf(rightContextSeconds); }

std::int64_t SlidingWindowAsrConfig::maxWindowSamples() const {
  return leftContextSamples() + chunkSamples() + rightContextSamples();
}

void SlidingWindowAsrConfig::validate() const {
  const struct {
    const char* name;
    double value;
  } settings[] = {{"chunkSeconds", chunkSeconds},
                  {"leftContextSeconds", leftContextSeconds},
                  {"rightContextSeconds", rightContextSeconds},
                  {"minContextForConfirmation", minContextForConfirmation},
                  {"confirmationThreshold", confirmationThreshold}};
  // Runs first, so the comparisons below never see NaN or infinity; minContextForConfirmation and
  // confirmationThreshold are checked only here.
  for (const auto& setting : settings)
    if (!std::isfinite(setting.value))
      throw SlidingWindowAsrError::invalidConfiguration(std::string(setting.name) + " is " +
                                                        shortestNumberText(setting.value));
  if (leftContextSeconds < 0 || rightContextSeconds < 0)
    throw SlidingWindowAsrError::invalidConfiguration("context seconds must not be negative");
  // Every window goes to the batch models as one array of 32-bit length.
  constexpr double limit = std::numeric_limits<std::int32_t>::max();
  // Computed in double from the seconds, so the sum cannot wrap; the limit is about 134217.7 s of
  // audio in total.
  const double window = (leftContextSeconds + chunkSeconds + rightContextSeconds) * sampleRate;
  if (window >= limit || chunkSeconds * sampleRate >= limit)
    throw SlidingWindowAsrError::invalidConfiguration("a window of " + shortestNumberText(window / sampleRate) +
                                                      " s is too long");
  // A positive chunk shorter than one sample, such as 0.00005 s (0.8 samples), truncates to 0 and
  // fails here, as does any zero or negative chunk.
  if (chunkSamples() < 1)
    throw SlidingWindowAsrError::invalidConfiguration("chunkSeconds " + shortestNumberText(chunkSeconds) +
                                                      " gives no sample per window");
}

}  // namespace VoxLattice
