#pragma once
// One PocketTTS voice: either a cloned voice (conditioning frames fed to the model as an
// audio prompt) or a shipped voice (a cache snapshot).
//
//   PocketTtsVoiceData cloned{.audioPrompt = frames, .promptLength = 13};

#include <optional>
#include <vector>

#include "speech/tts/pockettts/PocketTtsVoiceCacheSnapshot.h"

namespace VoxLattice {

struct PocketTtsVoiceData {
  std::vector<float> audioPrompt;  // promptLength frames of conditioning, frame by frame; empty for a snapshot voice
  int promptLength = 0;            // 0 for a snapshot voice
  std::optional<PocketTtsVoiceCacheSnapshot> cacheSnapshot;  // absent for a cloned voice

  bool operator==(const PocketTtsVoiceData&) const = default;
};

}  // namespace VoxLattice
