#pragma once
// One decoded window of the sliding-window recogniser, as published on its update stream.
//
//   while (auto update = updates->next())
//     show(update->text, update->isConfirmed);

#include <chrono>
#include <string>
#include <vector>

#include "speech/asr/TokenTiming.h"

namespace VoxLattice {

struct SlidingWindowTranscriptionUpdate {
  std::string text;  // the window's text (after vocabulary rescoring, where that replaced it)
  bool isConfirmed = false;
  float confidence = 0.1f;                          // 0.1 ... 1.0
  std::chrono::system_clock::time_point timestamp;  // when the update was built
  std::vector<int> tokenIds;                        // after duplicate removal
  std::vector<TokenTiming> tokenTimings;            // one per token id, in stream time

  // The token texts of tokenTimings, in order.
  std::vector<std::string> tokens() const {
    std::vector<std::string> texts;
    texts.reserve(tokenTimings.size());
    for (const TokenTiming& timing : tokenTimings) texts.push_back(timing.token);
    return texts;
  }
};

}  // namespace VoxLattice
