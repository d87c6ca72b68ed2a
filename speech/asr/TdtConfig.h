#pragma once
// Settings of the token-and-duration (TDT) decoder, carried inside ASRConfig.
//
//   TdtConfig config{.maxSymbolsPerStep = 5};
//   TdtConfig::defaultConfig().blankId;  // 8192

#include <vector>

namespace VoxLattice {

struct TdtConfig {
  // Carried with the settings; the decoder does not consult it.
  bool includeTokenDuration = true;
  // Tokens emitted at one encoder frame before the decoder is pushed forward; also the number
  // of steps of the last-chunk flush.
  int maxSymbolsPerStep = 10;
  // Maps the joint model's duration bin to a number of encoder frames.
  std::vector<int> durationBins = {0, 1, 2, 3, 4};
  int blankId = 8192;
  // Start positions in the newer window that the duplicate-token removal between
  // consecutive windows tries.
  int boundarySearchFrames = 20;
  // Most tokens the main loop of one decoding call may emit.
  int maxTokensPerChunk = 150;
  // Blanks in a row after which the last-chunk flush stops.
  int consecutiveBlankLimit = 5;

  bool operator==(const TdtConfig&) const = default;

  // The defaults above, built once.
  static const TdtConfig& defaultConfig();
};

}  // namespace VoxLattice
