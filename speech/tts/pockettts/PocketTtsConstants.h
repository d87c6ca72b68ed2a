#pragma once
// The fixed numbers of the PocketTTS voice.
//
//   std::size_t samples = frames * PocketTtsConstants::samplesPerFrame;  // 80 ms a frame

#include <string_view>

namespace VoxLattice::PocketTtsConstants {

inline constexpr int audioSampleRate = 24000;  // Hz of every output sample
inline constexpr int samplesPerFrame = 1920;   // audio samples per latent frame (80 ms)
inline constexpr int latentDim = 32;           // width of one latent frame
inline constexpr int transformerDim = 1024;    // width of the transformer state
inline constexpr int vocabSize = 4001;         // rows of a pack's text embedding table
inline constexpr int embeddingDim = 1024;      // width of a text embedding and a conditioning token
inline constexpr int numLsdSteps = 8;          // Euler steps of the flow decoder per frame
inline constexpr float temperature = 0.7f;     // default; the noise is scaled by its square root
inline constexpr float eosThreshold = -4.0f;   // a logit strictly above it ends the speech
inline constexpr int shortTextPadFrames = 3;   // frames after the end of a short chunk
inline constexpr int longTextExtraFrames = 1;  // frames after the end of any other chunk
inline constexpr int extraFramesAfterDetection = 2;
inline constexpr int shortTextWordThreshold = 5;  // fewer words than this: a short chunk
inline constexpr int maxTokensPerChunk = 50;
inline constexpr int kvCacheMaxLen = 512;  // positions of each layer's key-value cache
inline constexpr std::string_view defaultVoice = "alba";
inline constexpr int voicePromptLength = 125;  // most voice-prompt frames (1024 floats each)
inline constexpr std::string_view defaultModelsSubdirectory = "Models";

}  // namespace VoxLattice::PocketTtsConstants
