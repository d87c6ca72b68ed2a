#pragma once
// The streaming front end of one LS-EEND session: audio of any length and rate in,
// one model input per chunk out. Audio is resampled to the model's rate, framed into
// log-mel features (base-10), normalised by the running mean of every frame of the
// session, and cut into overlapping mel windows with the decoder mask that marks the
// model's warm-up frames.
//
//   LSEENDFeatureProvider features(metadata);
//   features.enqueueAudio(samples, 44100.0, true);
//   while (LSEENDInput* input = features.emitNextChunk()) rows = model.predict(*input);
//   features.drainRightContextWithSilence(true);   // end of stream: the tail reaches the model
//
// All operations take the provider's lock. The input handed out is the provider's one
// shared object: predict it before asking for the next chunk.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "speech/diarization-streaming/LSEENDInput.h"
#include "speech/diarization-streaming/LSEENDMetadata.h"
#include "speech/foundation/AudioConverter.h"
#include "speech/foundation/AudioMelSpectrogram.h"

namespace VoxLattice {

// Overlapping windows over a float stream. Each window holds one chunk plus left and
// right context; consecutive windows advance by one chunk. The stream starts with the
// left context as zeros. Lengths are in time steps of `stride` floats.
struct StreamingChunkQueue {
  std::int64_t stride = 1;
  std::int64_t contextFloats = 0;
  std::int64_t chunkFloats = 0;
  std::int64_t paddedChunkFloats = 0;
  std::int64_t leftContextFloats = 0;
  std::int64_t head = 0;
  std::vector<float> buffer;

  StreamingChunkQueue() = default;
  StreamingChunkQueue(std::int64_t chunkLength, std::int64_t leftContextLength, std::int64_t rightContextLength,
                      std::int64_t stride);

  std::int64_t unread() const { return static_cast<std::int64_t>(buffer.size()) - head; }
  bool isEmpty() const { return buffer.empty(); }
  bool hasChunk() const { return unread() >= paddedChunkFloats; }
  std::int64_t readyChunks() const;

  void append(std::span<const float> values);
  // The next window; advances by one chunk. Empty when no whole window is buffered.
  std::optional<std::span<const float>> popNextChunk();
  // Every whole window at once, as one run; advances by their chunks.
  std::optional<std::span<const float>> popAllChunks();
  void reset();
};

class LSEENDFeatureProvider {
 public:
  struct Snapshot {
    LSEENDState state;
    StreamingChunkQueue melQueue;
    StreamingChunkQueue audioQueue;
    std::vector<float> cmnMean;
    std::int64_t cmnCount = 0;
    std::int64_t decoderMaskEnd = 0;
  };

  // The metadata must be valid (LSEENDMetadata::validate). Throws when the input or
  // the converter cannot be built.
  explicit LSEENDFeatureProvider(const LSEENDMetadata& metadata, std::optional<Snapshot> restoringFrom = std::nullopt);
  ~LSEENDFeatureProvider();

  const AudioConverter& converter() const { return converter_; }
  // Complete model inputs already buffered as mel frames.
  std::int64_t readyChunks() const;
  // Silence appended at the end of a stream (samples at the model rate).
  std::int64_t flushSampleCount() const { return flushSampleCount_; }

  // Mono samples at `sampleRate` (the model's rate when absent). With eager
  // preprocessing the new audio is turned into mel frames at once. Returns the samples
  // appended (at the model's rate). Throws the converter's error; nothing is appended then.
  std::int64_t enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate, bool eagerPreprocessing);
  // The whole file at the model's rate, framed at once; returns the samples appended.
  std::int64_t enqueueAudioFile(const std::filesystem::path& path);
  // Samples already at the model's rate (such as a decoded file), framed at once.
  void enqueueConvertedAudio(std::span<const float> samples);
  // Appends the end-of-stream silence and pads to whole chunks; with `flush` frames it.
  void drainRightContextWithSilence(bool flush);
  // The next chunk's input, or null when no whole window is buffered. Throws
  // LSEENDError::invalidInputSize when the window does not fit the input.
  LSEENDInput* emitNextChunk();

  Snapshot takeSnapshot();
  // Back to the snapshot; with `keepingState` the model state reached since stays.
  void rollback(Snapshot snapshot, bool keepingState);
  // A new stream: zero state, empty queues, no running mean.
  void reset();

 private:
  void runMelStage();                                   // with lock_ held
  void appendAndFrame(std::span<const float> samples);  // with lock_ held

  const std::int64_t nMels_;
  const std::int64_t hopLength_;
  const std::int64_t chunkFrames_;
  const std::int64_t flushSampleCount_;
  const float log10Scale_ = 0.43429446f;
  std::vector<float> decoderMaskTemplate_;  // convDelay zeros, then chunkSize ones

  mutable std::mutex lock_;  // guards everything below
  std::unique_ptr<AudioMelSpectrogram> melSpectrogram_;
  AudioConverter converter_;
  LSEENDInput input_;
  StreamingChunkQueue melQueue_;
  StreamingChunkQueue audioQueue_;
  std::vector<float> cmnMean_;
  std::int64_t cmnCount_ = 0;
  std::int64_t decoderMaskEnd_ = 0;
};

}  // namespace VoxLattice
