#pragma once
// Every size the Nemotron streaming engine needs: the defaults of the 1120 ms models, or
// the values of a model folder's "metadata.json".
//
//   auto config = VoxLattice::NemotronStreamingConfig::from(folder / "metadata.json");
//   config.chunkSamples();   // chunkMelFrames x 160
//
// A downloaded file is untrusted: from() takes every usable value and then validates the
// whole configuration, so that the engine never builds shapes from nonsense.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace VoxLattice {

struct NemotronStreamingConfig {
  std::int64_t sampleRate = 16000;
  std::int64_t melFeatures = 128;
  std::int64_t chunkMelFrames = 112;
  std::int64_t chunkMs = 1120;
  std::int64_t preEncodeCache = 9;
  std::int64_t totalMelFrames = 121;
  std::int64_t vocabSize = 1024;
  std::int64_t blankIdx = 1024;
  std::int64_t encoderDim = 1024;
  std::int64_t decoderHidden = 640;
  std::int64_t decoderLayers = 2;
  std::vector<std::int64_t> cacheChannelShape = {1, 24, 70, 1024};
  std::vector<std::int64_t> cacheTimeShape = {1, 24, 1024, 8};

  // Samples per mel frame: fixed, whatever sampleRate says.
  static constexpr std::int64_t kSamplesPerMelFrame = 160;
  // The most elements any array built from the configuration may hold.
  static constexpr std::int64_t kMaxElements = std::int64_t{1} << 26;

  // chunkMelFrames x 160.
  std::int64_t chunkSamples() const { return chunkMelFrames * kSamplesPerMelFrame; }

  // Reads a "metadata.json": every key optional, a missing or unusable value (not an
  // integer, or a list with a non-integer) keeps the default. Throws the file's or the
  // parser's error, ASRError::processingFailed("Invalid metadata.json format") for a top
  // level that is not an object, and the error of validate().
  static NemotronStreamingConfig from(const std::filesystem::path& metadataFile);

  // Throws ASRError::processingFailed naming the key of the first value the engine cannot
  // work with: sizes not positive (the pre-encode cache may be 0), "total_mel_frames"
  // below "pre_encode_cache", "blank_idx" outside 0 ... 2^31 - 1, a cache shape with a
  // dimension below 1, or an array (chunk audio, mel window, caches, LSTM state) of more
  // than kMaxElements elements.
  void validate() const;

  bool operator==(const NemotronStreamingConfig&) const = default;
};

}  // namespace VoxLattice
