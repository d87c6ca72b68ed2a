#pragma once
// The Cohere recogniser: 16 kHz mono samples -> transcript, through the mel front end,
// the encoder model and a decoder model that keeps no state of its own (every layer's
// key and value cache goes in and comes back out at each step).
//
//   auto models = CoherePipeline::loadModels(dir, dir, dir, CoherePipeline::DecoderVariant::v2,
//                                            platform::ml::MLComputeUnits::cpuOnly);
//   CoherePipeline pipeline(CohereMelSpectrogram(CohereMelSpectrogram::Config::cohere()));
//   auto result = pipeline.transcribeLong(samples, models, CohereAsrConfig::Language::english,
//                                         96, 1.1f, 3);
//   result.text;  // the transcript; result.tokenIds the generated ids
//
// `transcribe` takes one window of at most 35 s (560,000 samples; the rest is dropped
// with a warning); `transcribeLong` covers any length with 35-s windows every 30 s and
// joins neighbouring windows' tokens where they overlap.
//
// Model contract (all multi-arrays):
//   encoder  "input_features" float32 [1, 128, 3500], "feature_length" int32 [1]
//            -> "hidden_states" [1, E, width] (E encoder frames; 438 for 3500 mel frames)
//   decoder  "input_id", "position_id" int32 [1, 1]; "encoder_hidden_states" (the encoder's
//            output); "cross_attention_mask" [1, 1, 1, E]; "attention_mask" [1, 1, 1, 108]
//            (v2) or [1, 1, 1, step + 1] (v1); "k_cache_<i>", "v_cache_<i>" [1, 8, 108, 128]
//            for i = 0 ... 7 -> "logits" (the vocabulary's scores) and "k_cache_<i>_out",
//            "v_cache_<i>_out". Caches and masks have the element type that "k_cache_0"
//            declares (float16 when it declares none).
//
// Calls on one pipeline run one at a time; the models may be shared by many pipelines.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/asr-extra/cohere/CohereAsrConfig.h"
#include "speech/asr-extra/cohere/CohereMelSpectrogram.h"

namespace VoxLattice {

class CoherePipeline {
 public:
  enum class DecoderVariant { v2, v1 };

  // "cohere_decoder_cache_external_v2.mlmodelc" / "cohere_decoder_cache_external.mlmodelc".
  static std::string_view compiledFileName(DecoderVariant variant);
  // v2 takes one fixed-length self-attention mask, v1 a growing one.
  static bool usesStaticSelfMask(DecoderVariant variant);
  // "v2", "v1".
  static std::string_view caseName(DecoderVariant variant);

  using ModelPtr = std::shared_ptr<const platform::ml::MLModel>;
  using Vocabulary = std::map<std::int64_t, std::string>;

  struct LoadedModels {
    ModelPtr encoder;
    ModelPtr decoder;
    Vocabulary vocabulary;
    DecoderVariant decoderVariant = DecoderVariant::v2;
  };

  struct TranscriptionResult {
    std::string text;
    std::vector<std::int64_t> tokenIds;  // generated ids, merged across windows
    double encoderSeconds = 0.0;         // summed over windows
    double decoderSeconds = 0.0;         // decoding loops, text conversion excluded
    double totalSeconds = 0.0;
  };

  // Fixed numbers of one window.
  static constexpr std::int64_t kMelFrames = 3500;
  static constexpr std::int64_t kEncoderFrames = 438;
  static constexpr std::int64_t kWindowSamples = 560000;
  static constexpr std::int64_t kHopSamples = 480000;
  static constexpr std::int64_t kMergeWindowTokens = 32;
  static constexpr std::int64_t kMinMergeMatch = 4;

  // Loads "cohere_encoder.mlmodelc" from `encoderDir`, the variant's decoder from
  // `decoderDir` and "vocab.json" from `vocabDir`. The decoder's presence is checked
  // first (CohereAsrError::modelNotFound), then both models load, then the decoder must
  // take "k_cache_0" (decodingFailed). Model and file errors propagate unchanged.
  static LoadedModels loadModels(const std::filesystem::path& encoderDir, const std::filesystem::path& decoderDir,
                                 const std::filesystem::path& vocabDir, DecoderVariant decoderVariant,
                                 platform::ml::MLComputeUnits computeUnits);

  // The extractor must give 128 mel bins (CohereAsrError::invalidInput otherwise).
  explicit CoherePipeline(CohereMelSpectrogram mel);

  // One window: the first 35 s of `audio`. Throws CohereAsrError (invalidInput for fewer
  // than 160 samples or a negative maxNewTokens, encodingFailed, decodingFailed) and
  // model errors.
  TranscriptionResult transcribe(std::span<const float> audio, const LoadedModels& models,
                                 CohereAsrConfig::Language language, std::int64_t maxNewTokens, float repetitionPenalty,
                                 std::int64_t noRepeatNgram);
  // Any length: 35-s windows starting every 30 s, token streams merged on the overlap.
  TranscriptionResult transcribeLong(std::span<const float> audio, const LoadedModels& models,
                                     CohereAsrConfig::Language language, std::int64_t maxNewTokens,
                                     float repetitionPenalty, std::int64_t noRepeatNgram);

  // The window starts of transcribeLong for `samples` samples (one window up to 35 s).
  static std::vector<std::int64_t> windowStarts(std::int64_t samples);

  // ceil(featureLength * encoderFrames / melFrames), at most encoderSeqLen, at least 1.
  static std::int64_t encoderValidFrames(std::int64_t featureLength, std::int64_t encoderSeqLen, std::int64_t melFrames,
                                         std::int64_t encoderFrames);

  // prefix + suffix without the suffix's part that repeats the longest common run (of at
  // least minMatch ids) between the prefix's last and the suffix's first windowTokens ids.
  static std::vector<std::int64_t> mergeTokenStreams(const std::vector<std::int64_t>& prefix,
                                                     const std::vector<std::int64_t>& suffix, std::int64_t windowTokens,
                                                     std::int64_t minMatch);

  // --- The decoding loop and its pieces.

  // Greedy decoding of one window: the language's ten-id prompt fed one id per step,
  // then one generated id per step until the end token (3), maxNewTokens + 1 ids or
  // position 107. Returns the generated ids without the end token. A negative
  // maxNewTokens is CohereAsrError::invalidInput.
  static std::vector<std::int64_t> decodeCacheExternal(const platform::ml::MLMultiArray& encoderHidden,
                                                       std::int64_t encoderValidFrames,
                                                       CohereAsrConfig::Language language, std::int64_t maxNewTokens,
                                                       float repetitionPenalty, std::int64_t noRepeatNgram,
                                                       const platform::ml::MLModel& decoder, bool useStaticSelfMask);

  // [1, 1, 1, E]: 0 below min(E, valid), -10000 after.
  static platform::ml::MLMultiArray buildCrossAttentionMask(std::int64_t encoderSeqLen, std::int64_t encoderValid,
                                                            platform::ml::MLMultiArrayDataType dataType);
  // Static: [1, 1, 1, 108], 0 up to `step`, -10000 after; otherwise [1, 1, 1, step + 1] of 0.
  static platform::ml::MLMultiArray buildSelfAttentionMask(std::int64_t step, bool useStatic,
                                                           platform::ml::MLMultiArrayDataType dataType);
  static void zeroFill(const platform::ml::MLMultiArray& array);
  // Every element as float, in row-major order.
  static std::vector<float> copyLogitsFloat32(const platform::ml::MLMultiArray& logits);
  // Each distinct id of `history` inside the logits: a score >= 0 divided by `penalty`,
  // a negative one multiplied; nothing for a penalty of exactly 1.
  static void applyRepetitionPenalty(std::vector<float>& logits, const std::vector<std::int64_t>& history,
                                     float penalty);
  // Bans (-1e9) every id that would repeat an n-gram of `history`.
  static void applyNoRepeatNgram(std::vector<float>& logits, const std::vector<std::int64_t>& history, std::int64_t n);
  // "<0xAB>" -> 0xAB; none for anything else.
  static std::optional<std::uint8_t> parseByteFallback(std::string_view piece);
  // Pieces joined (byte pieces decoded as UTF-8, control and special ids skipped), U+2581
  // as a space, spaces and tabs trimmed.
  static std::string convertTokensToText(const std::vector<std::int64_t>& tokens, const Vocabulary& vocabulary);

 private:
  struct WindowResult {
    std::vector<std::int64_t> tokens;
    double encoderSeconds = 0.0;
    double decoderSeconds = 0.0;
  };
  WindowResult runWindow(std::span<const float> audio, const LoadedModels& models, CohereAsrConfig::Language language,
                         std::int64_t maxNewTokens, float repetitionPenalty, std::int64_t noRepeatNgram) const;

  std::mutex mutex_;  // one call at a time, as the pipeline's callers expect
  const CohereMelSpectrogram melExtractor_;
};

}  // namespace VoxLattice
