/*
 * Computes a recording's centre-padded log-mel features once, then hands them out one chunk at a
 * time. Each chunk has a core, with left context from earlier frames and a full right context
 * after it. next() advances startFeat_ by one core per call and stops at the first core that would
 * lack its right context.
 */
#include "speech/diarization-streaming/SortformerFeatureLoader.h"

#include <algorithm>

#include "speech/diarization-streaming/internal/SortformerFrontEnd.h"
#include "speech/foundation/AudioMelSpectrogram.h"

namespace VoxLattice {

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio) {
  config.validate();
  // Context and core lengths are given in model frames, so they are multiplied by the subsampling
  // factor to get mel frames.
  lc_ = static_cast<std::int64_t>(config.chunkLeftContext) * config.subsamplingFactor;
  rc_ = static_cast<std::int64_t>(config.chunkRightContext) * config.subsamplingFactor;
  chunkLen_ = static_cast<std::int64_t>(config.chunkLen) * config.subsamplingFactor;
  melFeatures_ = config.melFeatures;
  auto melSpectrogram = internal::makeSortformerMelSpectrogram();
  auto result =
      melSpectrogram->computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center, std::nullopt);
  featSeq_ = std::move(result.mel);
  featLength_ = result.melLength;
  featSeqLength_ = result.numFrames;
  // For example, 801 frames, 56 right-context frames and 48-frame cores give (801 - 56) / 48 = 15
  // chunks.
  numChunks_ = std::max<std::int64_t>(0, (featLength_ - rc_) / chunkLen_);
}

std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::next() {
  const std::int64_t end = std::min(startFeat_ + chunkLen_, featLength_);
  endFeat_ = end;
  if (startFeat_ >= end) return std::nullopt;
  if (featLength_ < end + rc_) return std::nullopt;  // the right context is not complete
  // The first chunk gets no left context. Later chunks get at most lc_ frames.
  const std::int64_t leftOffset = std::min(lc_, startFeat_);
  const std::int64_t first = startFeat_ - leftOffset;
  Chunk chunk;
  chunk.chunkFeatures.assign(featSeq_.begin() + first * melFeatures_, featSeq_.begin() + (end + rc_) * melFeatures_);
  // The length is clipped to the frames that really exist in featSeq_, and never goes below zero.
  chunk.chunkLength = std::max<std::int64_t>(0, std::min(end + rc_ - first, featSeqLength_ - first));
  chunk.leftOffset = leftOffset;
  chunk.rightOffset = rc_;
  startFeat_ = end;
  return chunk;
}

}  // namespace VoxLattice
