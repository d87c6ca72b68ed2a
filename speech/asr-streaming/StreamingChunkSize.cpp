/*
 * Maps each chunk size to one fixed row of constants: samples per chunk, mel frames, shown
 * duration, decoded encoder frames, window shift, pre-cache frames, model subfolder and
 * repository. Each public accessor reads one field of the row. The rows are constexpr statics, so
 * the returned string views stay valid for the whole program.
 */
#include "speech/asr-streaming/StreamingChunkSize.h"

namespace VoxLattice {

namespace {

struct Settings {
  int chunkSamples;
  int melFrames;
  int durationMs;
  int validOutputLen;
  int shiftSamples;
  int preCacheSize;
  std::string_view modelSubdirectory;
  Repo repo;
};

const Settings& settings(StreamingChunkSize size) {
  // At 16 kHz, 2560 samples are 160 ms. The window shifts by 1280, so consecutive chunks share
  // half their samples; 2560 / 160 + 1 = 17 mel frames.
  static constexpr Settings k160{2560, 17, 160, 2, 1280, 16, "160ms", Repo::parakeetEou160};
  // The 320 ms model reads 630 ms of audio per chunk and advances by 320 ms.
  static constexpr Settings k320{10080, 64, 630, 4, 5120, 9, "320ms", Repo::parakeetEou320};
  // The shift equals the chunk size, so these chunks do not overlap; 20480 / 160 + 1 = 129 mel
  // frames.
  static constexpr Settings k1280{20480, 129, 1280, 16, 20480, 16, "1280ms", Repo::parakeetEou1280};
  switch (size) {
    case StreamingChunkSize::ms160: return k160;
    case StreamingChunkSize::ms320: return k320;
    // ms1280, and any value outside the enum, falls through to k1280 after the switch.
    case StreamingChunkSize::ms1280: break;
  }
  return k1280;
}

}  // namespace

int chunkSamples(StreamingChunkSize size) { return settings(size).chunkSamples; }
int melFrames(StreamingChunkSize size) { return settings(size).melFrames; }
int durationMs(StreamingChunkSize size) { return settings(size).durationMs; }
int validOutputLen(StreamingChunkSize size) { return settings(size).validOutputLen; }
int shiftSamples(StreamingChunkSize size) { return settings(size).shiftSamples; }
int preCacheSize(StreamingChunkSize size) { return settings(size).preCacheSize; }
std::string_view modelSubdirectory(StreamingChunkSize size) { return settings(size).modelSubdirectory; }
Repo modelRepo(StreamingChunkSize size) { return settings(size).repo; }

}  // namespace VoxLattice
