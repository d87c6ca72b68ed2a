#pragma once
// The batch recogniser's configuration.
//
//   AsrManager manager(ASRConfig::defaultConfig());
//   ASRConfig twoWorkers(16000, TdtConfig::defaultConfig(), 1024, /*parallelChunkConcurrency=*/2);

#include "speech/asr/TdtConfig.h"

namespace VoxLattice {

struct ASRConfig {
  // Every argument defaults to the value of defaultConfig(). A parallelChunkConcurrency below
  // 1 is stored as 1: chunked transcription needs at least one worker.
  explicit ASRConfig(int sampleRate = 16000, TdtConfig tdtConfig = TdtConfig::defaultConfig(),
                     int encoderHiddenSize = 1024, int parallelChunkConcurrency = 4, bool streamingEnabled = true,
                     int streamingThreshold = 480000);

  int sampleRate;                // Hz the recogniser expects and converts to
  TdtConfig tdtConfig;           // decoder settings
  int encoderHiddenSize;         // width of one encoder output frame
  int parallelChunkConcurrency;  // worker recognisers of chunked transcription, at least 1
  bool streamingEnabled;         // whether long files may take the disk-backed route
  int streamingThreshold;        // estimated samples (30 s) above which a file takes that route

  bool operator==(const ASRConfig&) const = default;

  // The configuration with all defaults, built once.
  static const ASRConfig& defaultConfig();
};

}  // namespace VoxLattice
