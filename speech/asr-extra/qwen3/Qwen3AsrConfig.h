#pragma once
// The numbers the Qwen3 recogniser and its model bundle agree on: front-end and model
// sizes, the chat prompt's special ids, the stop ids, the 512-position cache, and the
// 30 languages with the ids of their transcription instruction.
//
//   auto language = Qwen3AsrConfig::languageFromText("English");          // english
//   auto prompt = Qwen3AsrConfig::buildPromptTokens(13, language);       // 36 ids

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace VoxLattice::Qwen3AsrConfig {

inline constexpr int sampleRate = 16000;
inline constexpr int numMelBins = 128;
inline constexpr int melWindowSize = 100;         // mel frames per encoder call (1 s)
inline constexpr int convDownsampleFactor = 8;    // mel frames per encoder frame in a partial window
inline constexpr int outputFramesPerWindow = 13;  // encoder frames of a full window
inline constexpr int encoderDModel = 896;
inline constexpr int encoderOutputDim = 1024;
inline constexpr int encoderNumLayers = 18;
inline constexpr int encoderNumHeads = 14;
inline constexpr int hiddenSize = 1024;
inline constexpr int intermediateSize = 3072;
inline constexpr int numDecoderLayers = 28;
inline constexpr int numAttentionHeads = 16;
inline constexpr int numKVHeads = 8;
inline constexpr int headDim = 128;
inline constexpr int vocabSize = 151936;
inline constexpr double ropeTheta = 1000000.0;
inline constexpr std::array<int, 3> mropeSection = {24, 20, 20};
inline constexpr std::int32_t audioStartTokenId = 151669;
inline constexpr std::int32_t audioEndTokenId = 151670;
inline constexpr std::int32_t audioTokenId = 151676;
inline constexpr std::int32_t asrTextTokenId = 151704;
inline constexpr std::int32_t imStartTokenId = 151644;
inline constexpr std::int32_t imEndTokenId = 151645;
inline constexpr std::int32_t systemTokenId = 8948;
inline constexpr std::int32_t userTokenId = 872;
inline constexpr std::int32_t assistantTokenId = 77091;
inline constexpr std::int32_t newlineTokenId = 198;
inline constexpr int maxSequenceLength = 4096;
inline constexpr double maxAudioSeconds = 30.0;
inline constexpr int maxCacheSeqLen = 512;  // prompt plus generated tokens never exceed it

// Generation stops at either id.
const std::set<std::int32_t>& eosTokenIds();

enum class Language {
  chinese,
  english,
  cantonese,
  arabic,
  german,
  french,
  spanish,
  portuguese,
  indonesian,
  italian,
  korean,
  russian,
  thai,
  vietnamese,
  japanese,
  turkish,
  hindi,
  malay,
  dutch,
  swedish,
  danish,
  finnish,
  polish,
  czech,
  filipino,
  persian,
  greek,
  hungarian,
  macedonian,
  romanian,
};
inline constexpr int kLanguageCount = 30;

// Every language, in table order.
const std::array<Language, kLanguageCount>& allLanguages();
// "zh", "en", "yue", ...
std::string_view rawValue(Language language);
// Exact, case-sensitive code; none otherwise.
std::optional<Language> languageFromRawValue(std::string_view code);
// "Chinese", "English", ...
std::string_view englishName(Language language);
// Lower-cased text equal to a code, else to a lower-cased English name (first in table
// order); none otherwise. No trimming, no prefixes.
std::optional<Language> languageFromText(std::string_view text);
// The instruction of the system turn: 3246, 56541, 279, 7461, 311, the language's ids, 1467, 13.
const std::vector<std::int32_t>& taskTokens(Language language);

// The chat prompt around `numAudioFrames` audio placeholders, with the language's
// instruction in the system turn when one is given: 15 + N ids, 23 + N or 24 + N.
std::vector<std::int32_t> buildPromptTokens(int numAudioFrames, std::optional<Language> language);

}  // namespace VoxLattice::Qwen3AsrConfig
