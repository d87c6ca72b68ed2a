#pragma once
// A small model with the Sortformer diarizer's contract, whose predictions a test can
// foresee. Per model frame (subsamplingFactor mel frames) it averages the log-mel frames
// and takes the loudest band below `lowBandEnd` and the loudest band from there on; those
// two values, zero-padded to preEncoderDims, are the frame's pre-encoder embedding. The
// speaker head maps any embedding row e to
//   p0 = sigmoid(gain * (e[0] - threshold)), p1 = sigmoid(gain * (e[1] - threshold)),
//   p2 = p3 = sigmoid(-12),
// so a tone below about 1 kHz (with the defaults) is speaker 0, a higher one speaker 1,
// silence nobody. Predictions are the head over the valid cache rows, the valid FIFO rows
// and every chunk row, in that order; the valid chunk rows are ceil(chunk_lengths / 8).
//
//   voxl::testing::TempDir dir;
//   auto folder = voxl::testing::writeSortformerModel(dir.path(), "Sortformer_v2.1", {});
//   auto models = SortformerModels::load(SortformerConfig::defaultConfig(), folder);

#include <filesystem>
#include <string>

namespace voxl::testing {

struct SortformerModelSpec {
  // Input geometry; the defaults are the default configuration's.
  int chunkMelFrames = 112;
  int melFeatures = 128;
  int subsamplingFactor = 8;
  int fifoLen = 40;
  int spkcacheLen = 188;
  int preEncoderDims = 512;
  // The speaker head.
  int lowBandEnd = 48;      // speaker 0: bands [0, lowBandEnd); speaker 1: the rest
  float threshold = -4.0f;  // log-mel level of probability 0.5
  float gain = 1.0f;
  // Output names with the "_out" suffix, or without.
  bool outSuffix = true;
  // "chunk_pre_encoder_embs_out" as float16 (only with outSuffix).
  bool float16Embeddings = false;
  // Leave out the output of this base name ("speaker_preds", "chunk_pre_encoder_lengths"
  // or "chunk_pre_encoder_embs"), for error tests.
  std::string omitOutput;
};

// Writes `<parent>/<name>.mlmodelc` and returns its path.
std::filesystem::path writeSortformerModel(const std::filesystem::path& parent, const std::string& name,
                                           const SortformerModelSpec& spec);

}  // namespace voxl::testing
