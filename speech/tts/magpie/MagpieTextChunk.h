#pragma once
// One chunk of Magpie input text with its audio-code estimate and the pause after it.
//
//   for (const MagpieTextChunk& chunk : MagpieChunker::chunk(text, language)) use(chunk.text);

#include <string>

namespace VoxLattice {

struct MagpieTextChunk {
  std::string text;  // trimmed, never empty
  int estimatedCodes = 0;
  int pauseAfterMs = 0;

  bool operator==(const MagpieTextChunk&) const = default;
};

}  // namespace VoxLattice
