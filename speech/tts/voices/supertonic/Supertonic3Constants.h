#pragma once
// The fixed numbers and language codes of the Supertonic-3 voice.
//
//   Supertonic3Constants::isAvailableLanguage("ko");  // true
//   Supertonic3Constants::maxChunkLength("ja");       // 90

#include <array>
#include <string_view>

namespace VoxLattice::Supertonic3Constants {

inline constexpr int sampleRate = 44100;       // Hz; the default of the configuration's ae.sample_rate
inline constexpr int baseChunkSize = 512;      // audio samples per latent step
inline constexpr int chunkCompressFactor = 6;  // latent steps folded into one latent frame
inline constexpr int latentDim = 24;           // latent channels per folded step
inline constexpr int ttlStyleTokens = 50;      // text-to-latent style tensor: [1, 50, 256]
inline constexpr int ttlStyleDim = 256;
inline constexpr int dpStyleTokens = 8;  // duration style tensor: [1, 8, 16]
inline constexpr int dpStyleDim = 16;
inline constexpr int textEmbDim = 256;                 // width of the text encoder's embedding
inline constexpr int textTFixed = 128;                 // length of the id sequence given to the models
inline constexpr int defaultTotalSteps = 8;            // denoising steps
inline constexpr float defaultSpeed = 1.05f;           // speaking-rate factor; larger is faster
inline constexpr float defaultSilenceDuration = 0.3f;  // seconds between chunks
inline constexpr int maxChunkLengthLatin = 110;        // characters
inline constexpr int maxChunkLengthCJK = 90;           // characters, for cjkLanguages

// The accepted codes, in the order the unsupported-language message lists them.
inline constexpr std::array<std::string_view, 32> availableLanguages = {
    "en", "ko", "ja", "ar", "bg", "cs", "da", "de", "el", "es", "et", "fi", "fr", "hi", "hr", "hu",
    "id", "it", "lt", "lv", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi", "na",
};
inline constexpr std::array<std::string_view, 2> cjkLanguages = {"ko", "ja"};

// Exact, case-sensitive.
bool isAvailableLanguage(std::string_view code);
bool isCjkLanguage(std::string_view code);
// maxChunkLengthCJK for the cjkLanguages, else maxChunkLengthLatin.
int maxChunkLength(std::string_view code);

}  // namespace VoxLattice::Supertonic3Constants
