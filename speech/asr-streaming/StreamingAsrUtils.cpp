/*
 * Holds the stream-independent steps the engines share, each acting only on the arguments it gets.
 * Audio is converted into a separate list before it is appended. The last partial chunk is
 * zero-padded, copied and handed to the processor. The list is emptied only after the processor
 * returns.
 */
#include "speech/asr-streaming/StreamingAsrUtils.h"

#include <stdexcept>

namespace VoxLattice::StreamingAsrUtils {

void appendAudio(const platform::media::PcmBuffer& buffer, const AudioConverter& converter,
                 std::vector<float>& audioBuffer) {
  // Converted into a temporary first, so a conversion error leaves audioBuffer untouched.
  const std::vector<float> samples = converter.resampleBuffer(buffer);
  audioBuffer.insert(audioBuffer.end(), samples.begin(), samples.end());
}

void resetSharedState(std::vector<float>& audioBuffer, std::vector<int>& accumulatedTokenIds, int& processedChunks) {
  audioBuffer.clear();
  accumulatedTokenIds.clear();
  processedChunks = 0;
}

bool processRemainingAudio(std::vector<float>& audioBuffer, int chunkSamples, const ChunkProcessor& processChunk) {
  if (chunkSamples <= 0) throw std::invalid_argument("chunkSamples must be positive");
  if (audioBuffer.empty()) return false;
  const auto n = static_cast<std::size_t>(chunkSamples);
  // For example, 100 pending samples with N = 2560 get 2460 zeros appended.
  if (audioBuffer.size() < n) audioBuffer.resize(n, 0.0f);
  // A copy: the processor may not see (or change) the list it is given.
  const std::vector<float> chunk(audioBuffer.begin(), audioBuffer.begin() + static_cast<std::ptrdiff_t>(n));
  processChunk(chunk);
  // Cleared only after the processor returns: when it throws, the padded list stays. With 3000
  // pending and N = 2560, the last 440 samples are dropped here.
  audioBuffer.clear();
  return true;
}

std::string decodeTokens(std::span<const int> ids, const Tokenizer& tokenizer) { return tokenizer.decode(ids); }

}  // namespace VoxLattice::StreamingAsrUtils
