#pragma once
// Window geometry and confirmation rules of the sliding-window recogniser.
//
//   auto config = SlidingWindowAsrConfig::streaming();   // 11-s centres, 2-s contexts
//   config.validate();                                   // throws SlidingWindowAsrError
//   AsrManager batch(config.asrConfig());
//
// Seconds become samples at 16 kHz, truncated toward zero.

#include <cstdint>
#include <optional>

#include "speech/asr/ASRConfig.h"
#include "speech/asr/TdtConfig.h"

namespace VoxLattice {

struct SlidingWindowAsrConfig {
  static constexpr int sampleRate = 16000;

  double chunkSeconds = 15.0;               // new audio per window, and the step between windows
  double hypothesisChunkSeconds = 2.0;      // carried by the presets; not read by the recogniser
  double leftContextSeconds = 10.0;         // earlier audio a window also contains
  double rightContextSeconds = 2.0;         // later audio that must have arrived, and is included
  double minContextForConfirmation = 10.0;  // seconds received below which nothing is confirmed
  double confirmationThreshold = 0.85;      // lowest window confidence that confirms
  std::optional<TdtConfig> tdtConfig;       // absent: TdtConfig::defaultConfig()

  // 15 s centre, 10 s left, 2 s right, confirmation from 10 s at 0.85 (built once).
  static const SlidingWindowAsrConfig& defaultConfig();
  // 11 s centre, 2 s left, 2 s right, confirmation from 10 s at 0.8: every window is one
  // 15-s pass of the batch models (built once).
  static const SlidingWindowAsrConfig& streaming();
  // `chunkDuration` centres with the default contexts; hypothesis chunk min(chunk / 2, 1).
  static SlidingWindowAsrConfig custom(double chunkDuration, double confirmationThreshold);

  // A copy with the given decoder settings.
  SlidingWindowAsrConfig applying(const TdtConfig& config) const;
  // The batch recogniser's configuration: 16 kHz, the decoder settings, hidden size 1024,
  // 4 workers, streaming enabled from 480000 samples.
  ASRConfig asrConfig() const;

  std::int64_t chunkSamples() const;
  std::int64_t leftContextSamples() const;
  std::int64_t rightContextSamples() const;
  // The longest window any pass can hold: left context, centre and right context.
  std::int64_t maxWindowSamples() const;

  // Throws SlidingWindowAsrError::invalidConfiguration for a non-finite setting, a negative
  // context, a centre of less than one sample, or a window too long to address.
  void validate() const;
};

}  // namespace VoxLattice
