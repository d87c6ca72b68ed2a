#pragma once
// Transcribes audio longer than one model window (240000 samples, 15 s) as overlapping
// chunks of 238080 samples (14.88 s) every 206080 samples (12.88 s), each chunk after the
// first with 1280 samples of left context. Up to n chunks (n = the recogniser's
// parallelChunkConcurrency) decode at the same time on n recognisers, the calling one and
// worker clones sharing its models, each from a fresh decoder state; the token lists are
// merged in chunk order (ChunkTokenMerger), whatever order the chunks finish in.
//
//   ArrayAudioSampleSource source(std::move(samples));
//   ChunkProcessor processor(source, source.sampleCount());
//   ASRResult result = processor.process(manager, std::chrono::steady_clock::now(),
//                                        [](double fraction) { show(fraction); }, std::nullopt);
//
// Tokens are stamped with the encoder frame (0.08 s) of the whole audio they were decided
// on. At most n chunks' samples are read out of the source at a time. A failed chunk, a
// failed read or a stop request cancels and awaits every chunk in flight before the
// error leaves process().

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

#include "speech/asr/ASRResult.h"
#include "speech/asr/ChunkToken.h"
#include "speech/asr/Language.h"
#include "speech/foundation/AppLogger.h"
#include "speech/foundation/AudioSampleSource.h"

namespace VoxLattice {

class AsrManager;

class ChunkProcessor {
 public:
  // Called with end / totalSamples (0...1) after each chunk but the last was handed to a
  // worker; the next chunk waits for it to return.
  using ProgressHandler = std::function<void(double)>;

  // What one chunk task returns.
  struct TaskResult {
    int index = 0;
    std::vector<ChunkToken> tokens;
    int workerIndex = 0;
  };

  // Sizes in samples that follow from the overlap and the left context.
  struct Geometry {
    std::int64_t chunkSamples = 0;    // 238080 with the defaults
    std::int64_t overlapSamples = 0;  // 32000
    std::int64_t alignedOverlap = 0;  // 32000
    std::int64_t stepSamples = 0;     // 206080
  };

  // `sampleSource` must outlive the processor. `overlapSeconds` * 16000 must be finite and
  // fit an integer (std::invalid_argument otherwise), as must melContextSamples be >= 0.
  ChunkProcessor(const AudioSampleSource& sampleSource, std::int64_t totalSamples, double overlapSeconds = 2.0,
                 int melContextSamples = 1280);

  // Transcribes the whole source with `manager` as worker 0. `startTime` is when the
  // transcription began (processing time counts from it).
  ASRResult process(AsrManager& manager, std::chrono::steady_clock::time_point startTime,
                    const ProgressHandler& progressHandler, std::optional<Language> language,
                    std::stop_token stopToken = {}) const;

  // The merge of everything merged so far with the next chunk's tokens.
  std::vector<ChunkToken> mergeChunks(const std::vector<ChunkToken>& left, const std::vector<ChunkToken>& right) const;

  const Geometry& geometry() const { return geometry_; }
  std::int64_t totalSamples() const { return totalSamples_; }

  // Test hook: called on a chunk's worker thread after it decoded, before its result is
  // handed back (lets a test hold chunks back to force an order of completion).
  std::function<void(int chunkIndex)> chunkDecodedHook;

 private:
  std::vector<float> readSamples(std::int64_t offset, std::int64_t count) const;

  const AudioSampleSource& sampleSource_;
  std::int64_t totalSamples_;
  AppLogger logger_;
  double overlapSeconds_;
  int melContextSamples_;
  Geometry geometry_;
};

}  // namespace VoxLattice
