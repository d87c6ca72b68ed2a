#pragma once
// The chunk sizes of the end-of-utterance streaming models and each one's fixed settings.
//
//   auto size = VoxLattice::StreamingChunkSize::ms320;
//   chunkSamples(size);   // 10080: a 630 ms chunk, advancing by shiftSamples(size) = 5120
//
// Samples are at 16 kHz. The short sizes overlap: ms160 chunks by half, ms320 by 4960
// samples; ms1280 chunks do not overlap.

#include <string_view>

#include "speech/foundation/Repo.h"

namespace VoxLattice {

enum class StreamingChunkSize { ms160, ms320, ms1280 };

// Samples handed to the encoder per chunk: 2560, 10080, 20480.
int chunkSamples(StreamingChunkSize size);
// Mel frames of one chunk (chunkSamples / 160 + 1): 17, 64, 129.
int melFrames(StreamingChunkSize size);
// The chunk's length in ms, shown in names and logs: 160, 630, 1280.
int durationMs(StreamingChunkSize size);
// Encoder frames decoded per chunk: 2, 4, 16.
int validOutputLen(StreamingChunkSize size);
// Samples the chunk window advances after each chunk: 1280, 5120, 20480.
int shiftSamples(StreamingChunkSize size);
// Mel frames of the encoder's pre-encode cache: 16, 9, 16.
int preCacheSize(StreamingChunkSize size);
// "160ms", "320ms", "1280ms".
std::string_view modelSubdirectory(StreamingChunkSize size);
// The model repository of the size: parakeetEou160, parakeetEou320, parakeetEou1280.
Repo modelRepo(StreamingChunkSize size);

}  // namespace VoxLattice
