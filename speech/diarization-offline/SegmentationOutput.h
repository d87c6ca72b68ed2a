#pragma once
// What segmentation hands on: the frames of every window (model log-probabilities and
// local speaker weights), one window at a time as a SegmentationChunk while it runs, and
// the whole recording as a SegmentationOutput at the end.
//
//   FrameMatrix weights = FrameMatrix::fromRows({{1, 0, 0}, {1, 1, 0}});
//   weights.frameCount();  // 2
//   weights.frame(1)[1];   // 1: local speaker 1 is active in frame 1
//
// A window's frames are stored in one contiguous array, so an hour of windows costs a
// few allocations per window rather than one per frame.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace VoxLattice {

// Frames of one window, frame f at values[f * width, (f + 1) * width).
struct FrameMatrix {
  std::int64_t width = 0;
  std::vector<float> values;

  FrameMatrix() = default;
  // values.size() must be a multiple of width.
  FrameMatrix(std::int64_t frameWidth, std::vector<float> frameValues)
      : width(frameWidth), values(std::move(frameValues)) {}
  // Rows of equal length; rows longer than the first are cut to its length, shorter ones
  // padded with zeros.
  static FrameMatrix fromRows(const std::vector<std::vector<float>>& rows) {
    FrameMatrix matrix;
    matrix.width = rows.empty() ? 0 : static_cast<std::int64_t>(rows.front().size());
    matrix.values.assign(rows.size() * static_cast<std::size_t>(matrix.width), 0.0f);
    for (std::size_t f = 0; f < rows.size(); ++f) {
      const std::size_t n = std::min(rows[f].size(), static_cast<std::size_t>(matrix.width));
      std::copy_n(rows[f].begin(), n,
                  matrix.values.begin() + static_cast<std::ptrdiff_t>(f * static_cast<std::size_t>(matrix.width)));
    }
    return matrix;
  }

  std::size_t frameCount() const { return width > 0 ? values.size() / static_cast<std::size_t>(width) : 0; }
  std::span<const float> frame(std::size_t f) const {
    return {values.data() + f * static_cast<std::size_t>(width), static_cast<std::size_t>(width)};
  }
  std::span<float> frame(std::size_t f) {
    return {values.data() + f * static_cast<std::size_t>(width), static_cast<std::size_t>(width)};
  }
  bool operator==(const FrameMatrix&) const = default;
};

// The segmentation of a whole recording.
struct SegmentationOutput {
  std::vector<FrameMatrix> logProbs;        // per window: frames x output classes
  std::vector<FrameMatrix> speakerWeights;  // per window: frames x local speaker slots
  std::int64_t numChunks = 0;               // windows
  std::int64_t numFrames = 0;               // frames per window
  std::int64_t numSpeakers = 0;             // local speaker slots per window
  std::vector<double> chunkOffsets;         // start of each window, seconds from the recording's start
  double frameDuration = 0.0;               // seconds per frame
};

// One window, as streamed from segmentation to embedding extraction.
struct SegmentationChunk {
  std::int64_t chunkIndex = 0;      // from 0
  double chunkOffsetSeconds = 0.0;  // the window's start
  double frameDuration = 0.0;       // seconds per frame
  FrameMatrix logProbs;             // frames x output classes
  FrameMatrix speakerWeights;       // frames x local speaker slots
};

}  // namespace VoxLattice
