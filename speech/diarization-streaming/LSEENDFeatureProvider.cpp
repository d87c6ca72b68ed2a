/*
 * A two-stage streaming front end. Audio samples gather in one chunk queue. Each run of whole
 * audio windows becomes log-mel frames, normalised by a running per-band mean and appended to a
 * second queue whose windows, paired with a slice of the decoder mask, load the single
 * LSEENDInput. Every method that touches the queues, the mean or the input takes lock_;
 * runMelStage and appendAndFrame expect it held. A snapshot copies all of that mutable state so a
 * caller can roll back, and reset restarts the stream.
 */
#include "speech/diarization-streaming/LSEENDFeatureProvider.h"

#include <algorithm>

#include "speech/diarization-streaming/LSEENDError.h"

namespace VoxLattice {

// ---- StreamingChunkQueue ----

StreamingChunkQueue::StreamingChunkQueue(std::int64_t chunkLength, std::int64_t leftContextLength,
                                         std::int64_t rightContextLength, std::int64_t strideValue)
    : stride(strideValue),
      contextFloats((leftContextLength + rightContextLength) * strideValue),
      chunkFloats(chunkLength * strideValue),
      paddedChunkFloats(chunkFloats + contextFloats),
      leftContextFloats(leftContextLength * strideValue) {
  // Room for two padded windows, so append rarely needs to compact. The stream then starts with
  // the left context as zeros.
  buffer.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, 2 * paddedChunkFloats)));
  buffer.assign(static_cast<std::size_t>(std::max<std::int64_t>(0, leftContextFloats)), 0.0f);
}

std::int64_t StreamingChunkQueue::readyChunks() const {
  if (chunkFloats <= 0) return 0;
  // Example: chunk 10, context 4, unread 27 gives (27-4)/10 = 2 windows. When unread is below the
  // context, the max keeps the result at 0; the guard above avoids dividing by zero.
  return std::max<std::int64_t>(0, (unread() - contextFloats) / chunkFloats);
}

void StreamingChunkQueue::append(std::span<const float> values) {
  // Consumed floats before head are dropped only when the insert would otherwise grow the buffer.
  // Spans handed out by the pops point into buffer, so they must be used before the next append.
  if (buffer.capacity() < buffer.size() + values.size() && head > 0) {
    buffer.erase(buffer.begin(), buffer.begin() + head);
    head = 0;
  }
  buffer.insert(buffer.end(), values.begin(), values.end());
}

std::optional<std::span<const float>> StreamingChunkQueue::popNextChunk() {
  if (unread() < paddedChunkFloats || paddedChunkFloats <= 0) return std::nullopt;
  std::span<const float> window(buffer.data() + head, static_cast<std::size_t>(paddedChunkFloats));
  // Only one chunk is consumed, so the next window re-reads this window's context floats.
  head += chunkFloats;
  return window;
}

std::optional<std::span<const float>> StreamingChunkQueue::popAllChunks() {
  if (unread() < paddedChunkFloats || paddedChunkFloats <= 0) return std::nullopt;
  // Example: chunk 10, context 4, unread 27 gives n = 2, a 24-float run, and head advances 20,
  // leaving 7 floats for the next run's overlap.
  const std::int64_t n = (unread() - contextFloats) / chunkFloats;
  std::span<const float> run(buffer.data() + head, static_cast<std::size_t>(n * chunkFloats + contextFloats));
  head += n * chunkFloats;
  return run;
}

void StreamingChunkQueue::reset() {
  head = 0;
  buffer.clear();
  buffer.assign(static_cast<std::size_t>(std::max<std::int64_t>(0, leftContextFloats)), 0.0f);
}

// ---- LSEENDFeatureProvider ----

namespace {

StreamingChunkQueue makeAudioQueue(const LSEENDMetadata& m) {
  const std::int64_t half = m.nFFT() / 2;
  // The audio windows carry half an FFT on the left and half an FFT minus a hop on the right, so
  // each run is already padded for the mel transform. With nFFT() 256 and hop 80 the context is
  // 128 + 48; the 128 seeded zeros mean the first window needs 8048 real samples.
  return StreamingChunkQueue(m.samplesPerChunk(), half, half - m.hopLength, 1);
}

StreamingChunkQueue makeMelQueue(const LSEENDMetadata& m) {
  // Stride nMels makes every length count mel frames: subsampling·chunkSize frames per chunk, with
  // contextSize frames on the left.
  return StreamingChunkQueue(m.subsampling * m.chunkSize, m.contextSize, m.contextSize + 1 - m.subsampling, m.nMels);
}

std::vector<float> makeDecoderMask(const LSEENDMetadata& m) {
  // Here convDelay zeros come first, followed by chunkSize ones; emitNextChunk slides a
  // chunkSize-wide view along this template.
  std::vector<float> mask(static_cast<std::size_t>(m.convDelay + m.chunkSize), 1.0f);
  std::fill_n(mask.begin(), m.convDelay, 0.0f);
  return mask;
}

}  // namespace

LSEENDFeatureProvider::LSEENDFeatureProvider(const LSEENDMetadata& m, std::optional<Snapshot> snapshot)
    : nMels_(m.nMels),
      hopLength_(m.hopLength),
      chunkFrames_(m.chunkSize),
      // Covers the mel context, the model's delay (in mel frames) and half an FFT.
      flushSampleCount_(m.hopLength * (m.contextSize + m.convDelay * m.subsampling) + m.nFFT() / 2),
      decoderMaskTemplate_(makeDecoderMask(m)),
      melSpectrogram_(std::make_unique<AudioMelSpectrogram>(static_cast<int>(m.sampleRate), static_cast<int>(m.nMels),
                                                            static_cast<int>(m.nFFT()), static_cast<int>(m.hopLength),
                                                            static_cast<int>(m.winLength), 0.0f, 1, 1e-10f,
                                                            AudioMelSpectrogram::LogFloorMode::clamped, true)),
      converter_(static_cast<double>(m.sampleRate)),
      input_(m, snapshot ? std::optional<LSEENDState>(std::move(snapshot->state)) : std::nullopt) {
  // The model state was already moved into input_ above; the queues, the mean and the mask
  // position come from the same snapshot.
  if (snapshot) {
    melQueue_ = std::move(snapshot->melQueue);
    audioQueue_ = std::move(snapshot->audioQueue);
    cmnMean_ = std::move(snapshot->cmnMean);
    cmnCount_ = snapshot->cmnCount;
    decoderMaskEnd_ = snapshot->decoderMaskEnd;
  } else {
    melQueue_ = makeMelQueue(m);
    audioQueue_ = makeAudioQueue(m);
    cmnMean_.assign(static_cast<std::size_t>(m.nMels), 0.0f);
  }
}

LSEENDFeatureProvider::~LSEENDFeatureProvider() = default;

std::int64_t LSEENDFeatureProvider::readyChunks() const {
  std::lock_guard guard(lock_);
  return melQueue_.readyChunks();
}

std::int64_t LSEENDFeatureProvider::enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate,
                                                 bool eagerPreprocessing) {
  std::lock_guard guard(lock_);
  std::vector<float> converted;
  // The resampled copy lives in `converted`, which must outlive every later use of `samples`.
  if (sampleRate && !samples.empty() && converter_.targetFormat().sampleRate != *sampleRate) {
    converted = converter_.resampleWithAVAudio(samples, *sampleRate, converter_.targetFormat().sampleRate);
    samples = converted;
  }
  if (eagerPreprocessing) {
    appendAndFrame(samples);
  } else {
    audioQueue_.append(samples);
  }
  return static_cast<std::int64_t>(samples.size());
}

void LSEENDFeatureProvider::appendAndFrame(std::span<const float> samples) {
  // Long audio is framed a minute at a time: the frames are the same as in one run
  // (they sit at fixed hops from the stream's start), but the audio queue never holds
  // a second copy of a whole recording. The mel queue is sized for all of it at once.
  const std::size_t slice = static_cast<std::size_t>(std::max<std::int64_t>(1, audioQueue_.chunkFloats * 60));
  const std::size_t frames = samples.size() / static_cast<std::size_t>(hopLength_) + 1;
  melQueue_.buffer.reserve(melQueue_.buffer.size() + frames * static_cast<std::size_t>(nMels_));
  for (std::size_t at = 0; at < samples.size(); at += slice) {
    audioQueue_.append(samples.subspan(at, std::min(slice, samples.size() - at)));
    runMelStage();
  }
  // This runs even for empty input, framing any whole windows left by non-eager enqueues.
  runMelStage();
}

std::int64_t LSEENDFeatureProvider::enqueueAudioFile(const std::filesystem::path& path) {
  // Decoding and resampling happen outside the lock; only the append is locked.
  std::vector<float> samples = converter_.resampleAudioFile(path);
  enqueueConvertedAudio(samples);
  return static_cast<std::int64_t>(samples.size());
}

void LSEENDFeatureProvider::enqueueConvertedAudio(std::span<const float> samples) {
  std::lock_guard guard(lock_);
  appendAndFrame(samples);
}

void LSEENDFeatureProvider::runMelStage() {
  auto run = audioQueue_.popAllChunks();
  if (!run) return;
  auto result =
      melSpectrogram_->computeFlatTransposed(*run, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded, std::nullopt);
  const std::size_t bands = static_cast<std::size_t>(nMels_);
  const std::size_t frames = static_cast<std::size_t>(result.melLength);
  std::vector<float>& mel = result.mel;
  mel.resize(frames * bands);
  float* mean = cmnMean_.data();
  for (std::size_t f = 0; f < frames; ++f) {
    float* frame = mel.data() + f * bands;
    ++cmnCount_;
    // A step of 1/count keeps an exact cumulative mean that includes the current frame. Example:
    // band values 2 then 4 leave means 2 then 3 and give outputs 0 then 1.
    const float alpha = 1.0f / static_cast<float>(cmnCount_);
    for (std::size_t b = 0; b < bands; ++b) {
      // 0.43429446 is 1/ln 10, which turns natural-log mels into base-10.
      const float value = frame[b] * log10Scale_;
      mean[b] += alpha * (value - mean[b]);
      frame[b] = value - mean[b];
    }
  }
  melQueue_.append(mel);
}

LSEENDInput* LSEENDFeatureProvider::emitNextChunk() {
  std::lock_guard guard(lock_);
  runMelStage();
  auto window = melQueue_.popNextChunk();
  if (!window) return nullptr;
  const std::int64_t maskLength = static_cast<std::int64_t>(decoderMaskTemplate_.size());
  decoderMaskEnd_ = std::min(maskLength, decoderMaskEnd_ + chunkFrames_);
  // Example: convDelay 12, chunkSize 10 (mask of 22). Chunk 1 takes slice [0,10), all zeros, with
  // warm-up 10. Chunk 2 takes [10,20), two zeros, warm-up 2. Chunk 3 has its end capped at 22,
  // takes [12,22), warm-up 0.
  std::span<const float> mask(decoderMaskTemplate_.data() + (decoderMaskEnd_ - chunkFrames_),
                              static_cast<std::size_t>(chunkFrames_));
  const std::int64_t warmup = std::min(chunkFrames_, maskLength - decoderMaskEnd_);
  input_.loadInputs(*window, mask, warmup);
  return &input_;
}

void LSEENDFeatureProvider::drainRightContextWithSilence(bool flush) {
  std::lock_guard guard(lock_);
  audioQueue_.append(std::vector<float>(static_cast<std::size_t>(flushSampleCount_), 0.0f));
  const std::int64_t chunk = audioQueue_.chunkFloats;
  const std::int64_t r = std::max<std::int64_t>(0, audioQueue_.unread() - audioQueue_.contextFloats) % chunk;
  // The padding makes unread minus context a whole number of chunks. Example: chunk 8000, context
  // 176, 5176 unread gives r = 5000 and pad 3000, leaving exactly one window.
  const std::int64_t pad = (chunk - r) % chunk;
  if (pad > 0) audioQueue_.append(std::vector<float>(static_cast<std::size_t>(pad), 0.0f));
  if (flush) runMelStage();
}

LSEENDFeatureProvider::Snapshot LSEENDFeatureProvider::takeSnapshot() {
  std::lock_guard guard(lock_);
  // The model state is duplicated through copy(); the queues and mean are held by value.
  return Snapshot{input_.state().copy(), melQueue_, audioQueue_, cmnMean_, cmnCount_, decoderMaskEnd_};
}

void LSEENDFeatureProvider::rollback(Snapshot snapshot, bool keepingState) {
  std::lock_guard guard(lock_);
  // With keepingState, the model state reached since the snapshot stays in input_.
  if (!keepingState) input_.setState(std::move(snapshot.state));
  melQueue_ = std::move(snapshot.melQueue);
  audioQueue_ = std::move(snapshot.audioQueue);
  cmnMean_ = std::move(snapshot.cmnMean);
  cmnCount_ = snapshot.cmnCount;
  decoderMaskEnd_ = snapshot.decoderMaskEnd;
}

void LSEENDFeatureProvider::reset() {
  std::lock_guard guard(lock_);
  // The mean is zeroed in place, so it keeps one slot per band.
  std::fill(cmnMean_.begin(), cmnMean_.end(), 0.0f);
  cmnCount_ = 0;
  decoderMaskEnd_ = 0;
  melQueue_.reset();
  audioQueue_.reset();
  input_.resetState();
}

}  // namespace VoxLattice
