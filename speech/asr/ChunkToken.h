#pragma once
// One decoded token of a chunked transcription, stamped on the whole audio's timeline.
//
//   ChunkToken token{.token = 412, .timestamp = 100, .confidence = 0.9f, .duration = 2};
//   // starts at 100 * 0.08 s = 8.0 s

namespace VoxLattice {

struct ChunkToken {
  int token = 0;      // vocabulary id
  int timestamp = 0;  // encoder frame (0.08 s) on the whole audio's timeline
  float confidence = 0.0f;
  int duration = 0;  // in encoder frames; 0 when unknown

  bool operator==(const ChunkToken&) const = default;
};

}  // namespace VoxLattice
