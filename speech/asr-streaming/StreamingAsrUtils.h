#pragma once
// The steps every streaming engine takes the same way, whatever its models: converting and
// buffering input audio, clearing the per-stream state, flushing the last partial chunk
// with zero padding, and the transcript text of token ids.
//
//   std::vector<float> pending;
//   VoxLattice::StreamingAsrUtils::appendAudio(buffer, converter, pending);
//   bool flushed = VoxLattice::StreamingAsrUtils::processRemainingAudio(
//       pending, 2560, [&](std::span<const float> chunk) { engine.process(chunk); });
//
// No state and no lock: the operations act only on what they are given.

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/media/PcmBuffer.h"
#include "speech/asr-streaming/Tokenizer.h"
#include "speech/foundation/AudioConverter.h"

namespace VoxLattice::StreamingAsrUtils {

// Converts the buffer to the converter's target (16 kHz mono float for the engines) and
// appends the samples to `audioBuffer`. A conversion error is rethrown and the list is
// unchanged.
void appendAudio(const platform::media::PcmBuffer& buffer, const AudioConverter& converter,
                 std::vector<float>& audioBuffer);

// Empties both lists and sets the counter to 0.
void resetSharedState(std::vector<float>& audioBuffer, std::vector<int>& accumulatedTokenIds, int& processedChunks);

using ChunkProcessor = std::function<void(std::span<const float>)>;

// Flushes the last partial chunk of N = `chunkSamples` samples: nothing to do (false) when
// the list is empty; otherwise zeros are appended up to N, the processor gets the first N
// samples, and the whole list is emptied (samples beyond N are dropped) before true is
// returned. A processor error is rethrown and the padded list is kept.
bool processRemainingAudio(std::vector<float>& audioBuffer, int chunkSamples, const ChunkProcessor& processChunk);

// The same text as Tokenizer::decode.
std::string decodeTokens(std::span<const int> ids, const Tokenizer& tokenizer);

}  // namespace VoxLattice::StreamingAsrUtils
