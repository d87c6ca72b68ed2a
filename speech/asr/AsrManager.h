#pragma once
// The batch recogniser: one installed Parakeet TDT model set turning an audio file, a PCM
// buffer or an array of 16 kHz mono samples into an ASRResult with token timings.
//
//   AsrManager manager(ASRConfig::defaultConfig());
//   manager.loadModels(AsrModels::load(folder, std::nullopt, AsrModelVersion::v3));
//   TdtDecoderState state(manager.decoderLayerCount());
//   ASRResult result = manager.transcribe(std::filesystem::path("talk.wav"), state, Language::english);
//
// Routes: a file whose estimated length at the recogniser's rate exceeds
// config().streamingThreshold is streamed into a memory-mapped temporary file (removed when
// the call ends, whatever its outcome) and always chunked; other files are converted in
// memory. Up to 240000 samples (15 s) run as one padded model pass that continues from the
// caller's decoder state and leaves it updated; longer audio runs as overlapping chunks on
// parallelChunkConcurrency() recognisers (this one and worker clones sharing its models),
// each chunk from a fresh decoder state. Transcriptions of more than 240000 samples report
// progress through transcriptionProgressStream().
//
// Threads: every operation may be called from any thread. The model fields sit behind one
// mutex that is never held across a model call, so passes on one recogniser may overlap;
// callers wanting strictly serial transcriptions wait for each call. Cancellation: the
// `stopToken` of each transcription; a stopped call throws CancellationError.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/media/PcmBuffer.h"
#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLPredictionOptions.h"
#include "speech/asr/ASRConfig.h"
#include "speech/asr/ASRResult.h"
#include "speech/asr/AsrModels.h"
#include "speech/asr/Language.h"
#include "speech/asr/ProgressEmitter.h"
#include "speech/asr/ProgressStream.h"
#include "speech/asr/TdtDecoderState.h"
#include "speech/asr/TdtHypothesis.h"
#include "speech/asr/TokenTiming.h"
#include "speech/foundation/AppLogger.h"
#include "speech/foundation/AudioConverter.h"

namespace VoxLattice {

class AsrManager {
 public:
  using ModelPtr = AsrModels::ModelPtr;
  using Vocabulary = AsrModels::Vocabulary;

  // The result of one inference pass: the decoder's hypothesis and the number of valid
  // encoder frames the encoder reported.
  struct InferenceResult {
    TdtHypothesis hypothesis;
    int encoderSequenceLength = 0;
  };
  // Samples padded up to a whole number of encoder frames, and that length.
  struct FrameAlignedAudio {
    std::vector<float> samples;
    int frameAlignedLength = 0;
  };

  // Installs `models` when given (as loadModels does, without its log lines). Warms the
  // process-wide array pool with the window shapes and opens a progress session in the
  // background; neither is waited for.
  explicit AsrManager(ASRConfig config = ASRConfig::defaultConfig(), std::optional<AsrModels> models = std::nullopt);
  // Waits for the background tasks this recogniser started.
  ~AsrManager();
  AsrManager(const AsrManager&) = delete;
  AsrManager& operator=(const AsrManager&) = delete;

  const ASRConfig& config() const { return config_; }
  ModelPtr preprocessorModel() const;
  ModelPtr encoderModel() const;  // null for sets whose encoder is fused into the preprocessor
  ModelPtr decoderModel() const;
  ModelPtr jointModel() const;
  std::optional<AsrModels> asrModels() const;
  // The installed set's token texts (empty without a set).
  std::shared_ptr<const Vocabulary> vocabulary() const;
  // Options of every model prediction: no output backings.
  const platform::ml::MLPredictionOptions& predictionOptions() const { return predictionOptions_; }

  // Preprocessor, decoder and joint present, and the encoder too for a split front end.
  bool isAvailable() const;
  // The installed set's decoder layers (1 for tdtCtc110m), 2 without a set.
  int decoderLayerCount() const;
  int parallelChunkConcurrency() const { return config_.parallelChunkConcurrency; }
  // The progress emitter's open session, opening one when none is open.
  ProgressStream transcriptionProgressStream();

  // Installs the set (replacing any earlier one). Checks nothing; never fails.
  void loadModels(AsrModels models);
  // A new recogniser with this one's configuration and model set (models shared, not
  // copied), or null when no set is installed.
  std::unique_ptr<AsrManager> makeWorkerClone() const;
  // Empties the process-wide array pool in the background; models stay.
  void reset();
  // Removes the model set (isAvailable() turns false) and empties the array pool in the
  // background; vocabulary, configuration and progress emitter stay.
  void cleanup();

  // Transcriptions. `decoderState` belongs to the caller: the single pass continues from it
  // and leaves it updated; the chunked and disk-backed routes neither read nor change it.
  // Errors: ASRError::notInitialized without models, ASRError::invalidAudioData below 0.3 s,
  // the converter's and the sample source factory's errors, model errors unchanged,
  // CancellationError when `stopToken` is signalled.
  ASRResult transcribe(const std::filesystem::path& file, TdtDecoderState& decoderState,
                       std::optional<Language> language = std::nullopt, std::stop_token stopToken = {});
  ASRResult transcribe(const platform::media::PcmBuffer& buffer, TdtDecoderState& decoderState,
                       std::optional<Language> language = std::nullopt, std::stop_token stopToken = {});
  // 16 kHz mono samples.
  ASRResult transcribe(std::vector<float> samples, TdtDecoderState& decoderState,
                       std::optional<Language> language = std::nullopt, std::stop_token stopToken = {});
  // The file through a memory-mapped temporary file and the chunk processor, whatever its
  // length. The decoder state is not used.
  ASRResult transcribeDiskBacked(const std::filesystem::path& file, TdtDecoderState& decoderState,
                                 std::optional<Language> language = std::nullopt, std::stop_token stopToken = {});

  // One model pass over a window of 16 kHz samples (already padded as the caller wants):
  // preprocessor ("audio_signal" Float32 [1, N] from the array pool, "audio_length" Int32 [1]
  // = originalLength or N), the encoder when the set has one, then the version's TDT decoder
  // over min(encoder length, actualAudioFrames or ceil(originalLength / 1280)) window frames.
  // Token timestamps are window frames plus globalFrameOffset.
  InferenceResult executeMLInferenceWithTimings(std::span<const float> samples, std::optional<int> originalLength,
                                                std::optional<int> actualAudioFrames, TdtDecoderState& decoderState,
                                                int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset,
                                                std::optional<Language> language, std::stop_token stopToken = {});

  // The preprocessor's inputs: "audio_signal" (a pooled array filled with the samples) and
  // "audio_length" (actualLength, else the sample count).
  platform::ml::MLDictionaryFeatureProvider preparePreprocessorInput(std::span<const float> samples,
                                                                     std::optional<int> actualLength) const;

  // Token ids to text: unknown ids skipped, texts joined, "▁" as a space, horizontal white
  // space trimmed at both ends (line breaks kept).
  std::string convertTokensToText(std::span<const int> tokenIds) const;

  // With alignment, zeros up to the next multiple of 1280 samples unless that passes
  // 240000; otherwise the samples unchanged.
  static FrameAlignedAudio frameAlignedAudio(std::vector<float> samples, bool allowAlignment);
  // 0.1 for an empty text; 0.5 (and a warning) when the confidences do not match the
  // tokens; otherwise their mean, capped at 1 and raised to at least 0.1.
  float calculateConfidence(std::size_t tokenCount, bool isEmpty, std::span<const float> tokenConfidences) const;
  // Timings sorted by frame: start = frame * 0.08 s; end from the duration, else up to the
  // next token's start (at least 0.08 s, always more than 1 ms). Empty when the lists
  // disagree in length.
  std::vector<TokenTiming> createTokenTimings(std::span<const int> tokenIds, std::span<const int> timestamps,
                                              std::span<const float> confidences,
                                              std::span<const int> tokenDurations) const;
  // `current` without the run it repeats from the end of `previous` (punctuation at the
  // seam, then an exact suffix-prefix overlap, then a bounded search); and how many tokens
  // were dropped.
  std::pair<std::vector<int>, int> removeDuplicateTokenSequence(std::span<const int> previous,
                                                                std::span<const int> current, int maxOverlap) const;

 private:
  struct Models {
    ModelPtr preprocessor, encoder, decoder, joint;
    std::optional<AsrModelVersion> version;
    std::shared_ptr<const Vocabulary> vocabulary;
  };
  Models snapshot() const;
  void install(AsrModels models);
  void startBackground(std::function<void()> task);

  ASRResult transcribeWithState(std::vector<float> samples, TdtDecoderState& decoderState,
                                std::optional<Language> language, const std::stop_token& stopToken);

  AppLogger logger_;
  const ASRConfig config_;
  const AudioConverter audioConverter_;
  const platform::ml::MLPredictionOptions predictionOptions_;
  ProgressEmitter progressEmitter_;

  mutable std::mutex mutex_;  // guards the fields below
  ModelPtr preprocessorModel_;
  ModelPtr encoderModel_;
  ModelPtr decoderModel_;
  ModelPtr jointModel_;
  std::optional<AsrModels> asrModels_;
  std::shared_ptr<const Vocabulary> vocabulary_;
  std::vector<std::future<void>> backgroundTasks_;
};

}  // namespace VoxLattice
