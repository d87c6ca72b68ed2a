#pragma once
// Turns a short recording into a PocketTTS voice: mono 24 kHz samples, padded or cut to
// exactly 10 s, run through the Mimi encoder; the conditioning frames that cover real
// audio become the voice's prompt. Also saves and reads such a voice as a headerless
// file of little-endian 32-bit floats, 1024 per frame, at most 125 frames.
//
//   auto voice = PocketTtsVoiceCloner::cloneVoice("me.wav", *encoder);
//   PocketTtsVoiceCloner::saveVoice(voice, "me.voice");
//
// The encoder takes "audio" [1, 1, 240000] float32 and gives "conditioning"
// [1, frames, 1024] float16 or float32. Stateless: any thread may call any member.

#include <filesystem>
#include <span>
#include <vector>

#include "platform/ml/MLModel.h"
#include "speech/foundation/AppLogger.h"
#include "speech/tts/pockettts/PocketTtsVoiceData.h"

namespace VoxLattice {

class PocketTtsVoiceCloner {
 public:
  PocketTtsVoiceCloner() = delete;

  static constexpr int sampleRate = 24000;
  static constexpr int frameSize = 1920;
  static constexpr int encoderInputSamples = 240000;
  static constexpr int maxVoiceFrames = 125;
  static constexpr double minDurationSeconds = 1.0;
  static constexpr double maxDurationSeconds = 10.0;

  // Decodes only the first 10 s of the file (plus the resampler's margin); the
  // duration logged is the whole file's. Throws PocketTTSError::processingFailed for a
  // file that cannot be read or holds no samples, and as the samples form does.
  static PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile, const platform::ml::MLModel& encoder);
  // Mono samples at 24 kHz. Throws PocketTTSError::processingFailed for less than 1 s of
  // audio, an encoder without a float "conditioning" output [1, frames, 1024], and
  // passes the runtime's MLError on.
  static PocketTtsVoiceData cloneVoice(std::span<const float> samples, const platform::ml::MLModel& encoder);

  // Writes the prompt's values, nothing else (an empty prompt gives an empty file).
  // Throws std::filesystem::filesystem_error.
  static void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
  // Throws std::filesystem::filesystem_error, or PocketTTSError::processingFailed for a
  // size that is no whole number of 1024-value frames, or more than 125 frames.
  static PocketTtsVoiceData loadVoice(const std::filesystem::path& file);

  static const AppLogger& logger();
};

}  // namespace VoxLattice
