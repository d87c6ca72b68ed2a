#pragma once
// Fixed constants of the Cohere encoder-decoder recogniser: audio limits, model
// dimensions, the mel front end's settings, special token ids, and the 14 languages it
// can be told to transcribe with the decoder prompt of each.
//
//   auto language = CohereAsrConfig::languageFromRawValue("de");   // Language::german
//   auto prompt = CohereAsrConfig::promptSequence(*language);      // ten ids, 13764 first

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace VoxLattice {

namespace CohereAsrConfig {

inline constexpr std::int64_t sampleRate = 16000;
inline constexpr float maxAudioSeconds = 35.0f;
inline constexpr std::int64_t maxSamples = 560000;  // maxAudioSeconds at sampleRate
inline constexpr float chunkOverlapSeconds = 5.0f;
inline constexpr float chunkHopSeconds = 30.0f;  // maxAudioSeconds - chunkOverlapSeconds
inline constexpr std::int64_t vocabSize = 16384;
inline constexpr std::int64_t encoderHiddenSize = 1280;
inline constexpr std::int64_t decoderHiddenSize = 1024;
inline constexpr std::int64_t numEncoderLayers = 48;
inline constexpr std::int64_t numDecoderLayers = 8;
inline constexpr std::int64_t numDecoderHeads = 8;
inline constexpr std::int64_t headDim = 128;
inline constexpr std::int64_t maxSeqLen = 108;  // decoder positions: prompt and generated tokens
inline constexpr std::int64_t numMelBins = 128;

namespace MelSpec {
inline constexpr std::int64_t nFFT = 512;
inline constexpr std::int64_t hopLength = 160;  // 10 ms at 16 kHz
inline constexpr std::int64_t nMels = 128;
inline constexpr float fMin = 0.0f;
inline constexpr float fMax = 8000.0f;
inline constexpr float preemphasis = 0.97f;
}  // namespace MelSpec

namespace SpecialTokens {
inline constexpr std::int64_t unkToken = 0;
inline constexpr std::int64_t noSpeechToken = 1;
inline constexpr std::int64_t padToken = 2;
inline constexpr std::int64_t eosToken = 3;
inline constexpr std::int64_t startToken = 4;
inline constexpr std::int64_t pnc = 5;
inline constexpr std::int64_t startOfContext = 7;
inline constexpr std::int64_t noitn = 9;
inline constexpr std::int64_t notimestamp = 11;
inline constexpr std::int64_t nodiarize = 13;
inline constexpr std::int64_t emoUndefined = 16;
inline constexpr std::int64_t wordBoundary = 13764;
}  // namespace SpecialTokens

enum class Language {
  english,
  french,
  german,
  spanish,
  italian,
  portuguese,
  dutch,
  polish,
  greek,
  arabic,
  japanese,
  chinese,
  vietnamese,
  korean
};

// Every language, in declaration order.
inline constexpr std::array<Language, 14> allLanguages = {
    Language::english,    Language::french,  Language::german,     Language::spanish, Language::italian,
    Language::portuguese, Language::dutch,   Language::polish,     Language::greek,   Language::arabic,
    Language::japanese,   Language::chinese, Language::vietnamese, Language::korean};

// The two-letter code ("en", ...).
std::string_view rawValue(Language language);
// Exact, case-sensitive match of a code; none for anything else.
std::optional<Language> languageFromRawValue(std::string_view code);
// "English", ...
std::string_view englishName(Language language);
// The language's token id in the vocabulary.
std::int64_t tokenId(Language language);
// The decoder prompt: word boundary, start of context, start, undefined emotion, the
// language token twice, punctuation, no normalisation, no timestamps, no diarisation.
std::vector<std::int64_t> promptSequence(Language language);

}  // namespace CohereAsrConfig

}  // namespace VoxLattice
