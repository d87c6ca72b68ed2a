/*
 * Turns a queue of PCM buffers into a running transcript on one recognition thread: each buffer is
 * resampled and appended to a sample buffer, and windows of left context, centre and right context
 * are cut from it as soon as their right edge has arrived. Each window is zero-padded to one batch
 * pass and decoded from a private copy of the shared decoder state; tokens repeated from earlier
 * windows are removed and the texts are updated. Every window is then sent to the current update
 * channel. All state sits behind mutex_, except the update channel, which has its own mutex inside
 * a shared sink. The generation counter lets reset() run at any time: a window cut before a reset
 * compares its generation at each locked step and drops its result. After streaming, finish() ends
 * the input, waits on the thread's future and builds the final text.
 */
#include "speech/asr-streaming/SlidingWindowAsrManager.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "speech/asr-streaming/SlidingWindowAsrError.h"
#include "speech/asr/ASRConstants.h"
#include "speech/asr/ASRError.h"
#include "speech/asr/CancellationError.h"
#include "speech/foundation/NumberText.h"
#include "speech/vocabulary/UnicodeText.h"

namespace VoxLattice {

namespace {

// One decoder frame spans 1280 samples; dividing an absolute sample index by it gives a stream
// frame, e.g. sample 32000 is frame 25.
constexpr std::int64_t kSamplesPerFrame = 1280;
// Every window shorter than this is zero-padded up to it before inference, and startStreaming
// checks that the preprocessor accepts this length.
constexpr std::int64_t kPassSamples = 240000;  // one batch pass (15 s)
// Passed as the limit to removeDuplicateTokenSequence when a new window's tokens are matched
// against the accumulated ones.
constexpr int kMaxOverlapTokens = 12;

// Allocates a new array of the same shape and type and copies the elements into it, so writes
// through the copy never reach the original.
platform::ml::MLMultiArray deepCopy(const platform::ml::MLMultiArray& array) {
  platform::ml::MLMultiArray copy(array.shape(), array.dataType());
  copy.copyElements(array);
  return copy;
}

// A state of its own for one window pass: copies of a state share their arrays.
TdtDecoderState deepCopy(const TdtDecoderState& state) {
  // The plain fields are copied first; the two recurrent arrays are then replaced with independent
  // copies, and the predictor output too when one is present.
  TdtDecoderState copy = state;
  copy.hiddenState = deepCopy(state.hiddenState);
  copy.cellState = deepCopy(state.cellState);
  if (state.predictorOutput) copy.predictorOutput = deepCopy(*state.predictorOutput);
  return copy;
}

// Empty sides are skipped so no stray spaces appear: ("", "hi") gives "hi", ("a", "b") gives "a
// b".
std::string joinedNonEmpty(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + " " + b;
}

// Also true for an empty string, since find_first_not_of then returns npos.
bool isBlankText(const std::string& text) { return text.find_first_not_of(" \t\n\r\v\f") == std::string::npos; }

}  // namespace

// The three sample counts are read from the member config_, not from the moved-from parameter;
// this works because config_ is declared, and so initialised, before them.
SlidingWindowAsrManager::SlidingWindowAsrManager(SlidingWindowAsrConfig config)
    : config_(std::move(config)),
      chunkSamples_(config_.chunkSamples()),
      leftSamples_(config_.leftContextSamples()),
      rightSamples_(config_.rightContextSamples()) {
  logger_.info("Initialized SlidingWindowAsrManager with config: chunk=" + shortestNumberText(config_.chunkSeconds) +
               "s left=" + shortestNumberText(config_.leftContextSeconds) +
               "s right=" + shortestNumberText(config_.rightContextSeconds) + "s");
}

// The input ends first so input_.next() in the recognition loop stops waiting, and the stop
// request makes a running pass return; only then can join finish.
SlidingWindowAsrManager::~SlidingWindowAsrManager() {
  input_.finish();
  std::shared_ptr<UpdateChannel> sink;
  {
    std::lock_guard lock(mutex_);
    taskStop_.request_stop();
  }
  if (task_.joinable()) task_.join();
  {
    // The channel is taken out under the sink's lock but finished after it is released, because
    // the channel's termination handler locks the same mutex.
    std::lock_guard lock(sink_->mutex);
    sink = std::move(sink_->channel);
  }
  if (sink) sink->finish();
}

// This getter and the three after it return copies taken under mutex_, so they never race with the
// recognition thread writing these fields.
std::string SlidingWindowAsrManager::volatileTranscript() const {
  std::lock_guard lock(mutex_);
  return volatileTranscript_;
}

std::string SlidingWindowAsrManager::confirmedTranscript() const {
  std::lock_guard lock(mutex_);
  return confirmedTranscript_;
}

AudioSource SlidingWindowAsrManager::source() const {
  std::lock_guard lock(mutex_);
  return audioSource_;
}

int SlidingWindowAsrManager::processedChunks() const {
  std::lock_guard lock(mutex_);
  return processedChunks_;
}

void SlidingWindowAsrManager::loadModels(const std::optional<std::filesystem::path>& directory,
                                         const AsrModels::ProgressHandler& progressHandler) {
  logger_.info("Loading ASR models...");
  // The folder that download returns is the one load reads, and both calls name the same version
  // and precision so the files match.
  const std::filesystem::path folder =
      AsrModels::download(directory, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, progressHandler);
  loadModels(
      AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, progressHandler));
}

void SlidingWindowAsrManager::loadModels(AsrModels models) {
  logger_.info("Loading SlidingWindowAsrManager with provided models");
  // The new recogniser is installed before its models load; startStreaming refuses it until
  // isAvailable() is true.
  auto manager = std::make_shared<AsrManager>(config_.asrConfig());
  {
    std::lock_guard lock(mutex_);
    asrManager_ = manager;
  }
  // The load runs outside mutex_ so getters and other calls are not blocked while the models load.
  manager->loadModels(std::move(models));
  logger_.info("SlidingWindowAsrManager loaded successfully");
}

void SlidingWindowAsrManager::startStreaming(AudioSource source) {
  std::shared_ptr<AsrManager> manager;
  {
    std::lock_guard lock(mutex_);
    manager = asrManager_;
  }
  // All checks run before mutex_ is taken, so a rejected call changes no state.
  if (!manager || !manager->isAvailable()) throw ASRError::notInitialized();
  config_.validate();
  // Windows shorter than a pass are padded to it; longer ones go to the models as they are.
  const std::int64_t largest = std::max(kPassSamples, config_.maxWindowSamples());
  if (const auto preprocessor = manager->preprocessorModel()) {
    const auto& inputs = preprocessor->modelDescription().inputDescriptionsByName();
    const auto signal = inputs.find("audio_signal");
    if (signal != inputs.end() && signal->second.multiArrayConstraint) {
      const auto& constraint = *signal->second.multiArrayConstraint;
      for (const std::int64_t length : {kPassSamples, largest})
        if (!constraint.allows({1, length}))
          throw SlidingWindowAsrError::invalidConfiguration(
              "windows of up to " + std::to_string(largest) + " samples (" +
              shortestNumberText(static_cast<double>(largest) / SlidingWindowAsrConfig::sampleRate) +
              " s) do not fit the preprocessor's audio_signal input");
    }
  }

  std::lock_guard lock(mutex_);
  // started_ is never cleared, not even by reset(), so a manager streams at most once.
  if (started_) throw SlidingWindowAsrError::invalidConfiguration("streaming has already been started");
  logger_.info("Starting sliding-window ASR engine for source: " + std::string(caseName(source)) + "...");
  audioSource_ = source;
  decoderState_ = TdtDecoderState::make(manager->decoderLayerCount());
  accumulatedTokens_.clear();
  started_ = true;
  std::promise<void> done;
  taskDone_ = done.get_future().share();
  // The thread owns the promise, so finish() receives either completion or the thread's exception
  // through taskDone_; the stop token is the one that cancel() and the destructor trigger.
  task_ = std::thread([this, done = std::move(done), stop = taskStop_.get_token()]() mutable {
    try {
      runRecognition(stop);
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  logger_.info("Sliding-window ASR engine started successfully");
}

// No conversion happens here; resampling runs on the recognition thread.
void SlidingWindowAsrManager::streamAudio(const platform::media::PcmBuffer& buffer) { input_.push(buffer); }

std::shared_ptr<SlidingWindowAsrManager::UpdateChannel> SlidingWindowAsrManager::transcriptionUpdates() {
  auto channel = std::make_shared<UpdateChannel>();
  // A stream detaches only itself when it ends, whichever stream is current then.
  channel->onTermination([weakSink = std::weak_ptr<UpdateSink>(sink_), self = channel.get()] {
    if (const auto sink = weakSink.lock()) {
      std::shared_ptr<UpdateChannel> detached;
      std::lock_guard lock(sink->mutex);
      if (sink->channel.get() == self) detached = std::move(sink->channel);
      // `detached` may hold the last reference to the ending channel; it is released after
      // the lock, and the channel touches nothing of itself after this callback.
    }
  });
  std::shared_ptr<UpdateChannel> replaced;
  {
    std::lock_guard lock(sink_->mutex);
    replaced = std::exchange(sink_->channel, channel);
  }
  if (replaced) replaced->finish();  // its reader sees the end instead of waiting forever
  return channel;
}

// The channel pointer is copied under the sink lock and pushed to outside it, so a slow push never
// holds the lock and a channel replaced meanwhile stays alive for this push.
void SlidingWindowAsrManager::publish(SlidingWindowTranscriptionUpdate update) {
  std::shared_ptr<UpdateChannel> channel;
  {
    std::lock_guard lock(sink_->mutex);
    channel = sink_->channel;
  }
  if (channel) channel->push(std::move(update));
}

std::string SlidingWindowAsrManager::finish() {
  logger_.info("Finishing sliding-window ASR...");
  // Ending the input lets runRecognition leave its loop and decode the remaining audio in
  // flushRemaining before the future becomes ready.
  input_.finish();
  std::shared_future<void> done;
  {
    std::lock_guard lock(mutex_);
    done = taskDone_;
  }
  // The future is valid only after startStreaming; without it the text is built straight from
  // whatever state exists.
  if (done.valid()) {
    try {
      done.get();
    } catch (const std::exception& error) {
      logger_.error(std::string("Recognition task failed: ") + error.what());
      throw;
    }
  }

  std::string result;
  std::exception_ptr failure;
  std::shared_ptr<AsrManager> manager;
  std::vector<int> tokens;
  {
    std::lock_guard lock(mutex_);
    // Throws only when no window succeeded and at least one failed; a mix of failures and
    // successes returns text.
    if (processedChunks_ == 0 && failedWindows_ > 0) failure = lastWindowError_;
    // With a rescorer, the joined per-window texts are used because only they carry rescored
    // words; otherwise all tokens are decoded at once, and the transcripts serve when no tokens
    // exist.
    if (boosting_ && boosting_->rescorer) {
      for (const std::string& text : windowTexts_) result = joinedNonEmpty(result, text);
    } else if (!accumulatedTokens_.empty() && asrManager_) {
      manager = asrManager_;
      tokens = accumulatedTokens_;
    } else {
      result = joinedNonEmpty(confirmedTranscript_, volatileTranscript_);
    }
  }
  if (failure) std::rethrow_exception(failure);
  // Token conversion runs after mutex_ is released, on the copies taken under it.
  if (manager) result = manager->convertTokensToText(tokens);
  // Counts grapheme clusters, not bytes, so multi-byte text is logged by visible length.
  logger_.info("Final transcription: " + std::to_string(unicode::graphemes(result).size()) + " characters");
  return result;
}

void SlidingWindowAsrManager::reset() {
  std::lock_guard lock(mutex_);
  // Bumping the generation makes every window cut before this call discard its result at its next
  // locked check.
  ++generation_;
  volatileTranscript_.clear();
  confirmedTranscript_.clear();
  processedChunks_ = 0;
  bufferStartIndex_ = 0;
  nextWindowCenterStart_ = 0;
  sampleBuffer_.clear();
  windowTexts_.clear();
  failedWindows_ = 0;
  lastWindowError_ = nullptr;
  if (asrManager_) decoderState_ = TdtDecoderState::make(asrManager_->decoderLayerCount());
  accumulatedTokens_.clear();
  logger_.info("SlidingWindowAsrManager reset for source: " + std::string(caseName(audioSource_)));
}

void SlidingWindowAsrManager::cancel() {
  input_.finish();
  {
    std::lock_guard lock(mutex_);
    // The stop is only requested, not awaited; a running pass sees it through its token and the
    // loop ends because the input has ended.
    taskStop_.request_stop();
  }
  std::shared_ptr<UpdateChannel> sink;
  {
    std::lock_guard lock(sink_->mutex);
    sink = sink_->channel;
  }
  if (sink) sink->finish();  // its termination handler detaches it
  logger_.info("SlidingWindowAsrManager cancelled");
}

void SlidingWindowAsrManager::cleanup() {
  cancel();
  std::shared_ptr<AsrManager> manager;
  {
    std::lock_guard lock(mutex_);
    // Moving the recogniser out makes later windows return at their missing-recogniser check.
    manager = std::move(asrManager_);
  }
  if (manager) manager->cleanup();
  logger_.info("SlidingWindowAsrManager resources cleaned up");
}

std::vector<int> SlidingWindowAsrManager::applyGlobalFrameOffset(std::vector<int> frames,
                                                                 std::int64_t windowStartSample) {
  // The offset is truncated: a window starting at sample 48000 shifts frames by 37, since 48000 /
  // 1280 is 37.5.
  const auto offset = static_cast<int>(windowStartSample / kSamplesPerFrame);
  if (frames.empty() || offset == 0) return frames;
  for (int& frame : frames) frame += offset;
  return frames;
}

void SlidingWindowAsrManager::runRecognition(std::stop_token stop) {
  logger_.info("Recognition task started, waiting for audio...");
  // next() returns nothing once the input has ended and drained, which is what ends the loop.
  while (auto buffer = input_.next()) {
    std::vector<float> samples;
    try {
      samples = audioConverter_.resampleBuffer(*buffer);
    } catch (const CancellationError&) {
      // A cancelled conversion ends the task without error; any other failure skips just this
      // buffer, unless a stop was requested.
      return;
    } catch (const std::exception& error) {
      if (stop.stop_requested()) return;
      const auto wrapped = SlidingWindowAsrError::audioBufferProcessingFailed(error.what());
      logger_.error(std::string("Audio buffer processing error: ") + wrapped.what());
      attemptErrorRecovery(wrapped);
      continue;
    }
    appendSamplesAndProcess(samples, stop);
  }
  // Runs even after cancel(); each window it cuts then returns early on the stop request.
  flushRemaining(stop);
  logger_.info("Recognition task completed");
}

// Counts every sample received since creation or reset, including trimmed ones, because
// bufferStartIndex_ keeps the dropped count: e.g. 200000 dropped plus 40000 held gives 240000
// samples, 15 s.
double SlidingWindowAsrManager::receivedSecondsLocked() const {
  return static_cast<double>(bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size())) /
         SlidingWindowAsrConfig::sampleRate;
}

void SlidingWindowAsrManager::trimLocked() {
  // Only the next window's left context and later audio is kept: e.g. next centre 96000 with left
  // 32000 keeps from sample 64000, so with bufferStartIndex_ 0 the first 64000 samples go.
  const std::int64_t keep = std::max<std::int64_t>(0, nextWindowCenterStart_ - leftSamples_);
  const std::int64_t drop = keep - bufferStartIndex_;
  if (drop >= 1 && static_cast<std::int64_t>(sampleBuffer_.size()) >= drop) {
    sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + drop);
    bufferStartIndex_ += drop;
  }
}

void SlidingWindowAsrManager::appendSamplesAndProcess(std::span<const float> samples, const std::stop_token& stop) {
  {
    std::lock_guard lock(mutex_);
    sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
  }
  // Cuts as many windows as the received audio allows, then returns when the next one's right
  // context is incomplete.
  while (true) {
    Window window;
    {
      std::lock_guard lock(mutex_);
      const std::int64_t c = nextWindowCenterStart_;
      const std::int64_t b = bufferStartIndex_;
      const auto n = static_cast<std::int64_t>(sampleBuffer_.size());
      // E.g. chunk 32000, left 32000, right 16000: the first window (centre 0) needs samples 0 to
      // 48000 and starts at 0 with no left context; the next (centre 32000) spans 0 to 80000.
      const std::int64_t end = c + chunkSamples_ + rightSamples_;
      if (b + n < end) return;  // the right context has not fully arrived
      const std::int64_t start = std::max<std::int64_t>(0, c - leftSamples_);
      const std::int64_t from = std::max<std::int64_t>(0, start - b);
      const std::int64_t to = end - b;
      if (to > n || to <= from) return;
      window.samples.reserve(static_cast<std::size_t>(std::max(to - from, kPassSamples)));  // room for the padding
      window.samples.assign(sampleBuffer_.begin() + from, sampleBuffer_.begin() + to);
      window.startSample = start;
      window.centreStart = c;
      window.generation = generation_;
    }
    // Generation and centre are saved because the window is moved into processWindow.
    const std::uint64_t generation = window.generation;
    const std::int64_t centreStart = window.centreStart;
    processWindow(std::move(window), stop);
    std::lock_guard lock(mutex_);
    if (generation != generation_) continue;  // reset meanwhile: its state stands
    // The centre advances by exactly one chunk whether the window decoded, failed or was skipped,
    // so a failed window's audio is not retried.
    nextWindowCenterStart_ = centreStart + chunkSamples_;
    trimLocked();
  }
}

void SlidingWindowAsrManager::flushRemaining(const std::stop_token& stop) {
  // Cuts the audio left after the input ended: the centre is at most one chunk and there is no
  // right context.
  while (true) {
    Window window;
    {
      std::lock_guard lock(mutex_);
      const std::int64_t c = nextWindowCenterStart_;
      const std::int64_t b = bufferStartIndex_;
      const std::int64_t end = b + static_cast<std::int64_t>(sampleBuffer_.size());
      // Nothing remains once the next centre reaches the end of received audio.
      if (c >= end) return;
      // E.g. received end 100000, centre 96000, chunk 32000: take is 4000, the window ends at
      // 100000 and is marked last.
      const std::int64_t take = std::min(end - c, chunkSamples_);
      const std::int64_t start = std::max<std::int64_t>(0, c - leftSamples_);
      const std::int64_t windowEnd = c + take;
      const std::int64_t from = std::max<std::int64_t>(0, start - b);
      const std::int64_t to = windowEnd - b;
      if (to <= from || to > end - b) return;
      window.samples.reserve(static_cast<std::size_t>(std::max(to - from, kPassSamples)));  // room for the padding
      window.samples.assign(sampleBuffer_.begin() + from, sampleBuffer_.begin() + to);
      window.startSample = start;
      window.centreStart = c;
      window.isLastChunk = windowEnd >= end;
      window.generation = generation_;
    }
    // The centre's length is the window's end minus its centre start, i.e. take; it advances the
    // next centre so the loop ends.
    const std::int64_t centreLength =
        window.startSample + static_cast<std::int64_t>(window.samples.size()) - window.centreStart;
    const std::uint64_t generation = window.generation;
    const std::int64_t centreStart = window.centreStart;
    processWindow(std::move(window), stop);
    std::lock_guard lock(mutex_);
    if (generation != generation_) continue;
    nextWindowCenterStart_ = centreStart + centreLength;
    trimLocked();
  }
}

int SlidingWindowAsrManager::contextFrameAdjustment(const Window& window) const {
  // A decoder that carries on from the previous window starts at its standard overlap
  // (2 s into the window) when given no adjustment: the centre of a window with a 2-s left
  // context. Longer left contexts were decoded by the previous window already, so decoding
  // starts at their centre instead, as the batch recogniser's own chunking does.
  const auto leftFrames = static_cast<int>((window.centreStart - window.startSample) / kSamplesPerFrame);
  return leftFrames > ASRConstants::standardOverlapFrames ? leftFrames : 0;
}

void SlidingWindowAsrManager::processWindow(Window window, const std::stop_token& stop) {
  const auto started = std::chrono::steady_clock::now();
  std::shared_ptr<AsrManager> manager;
  std::optional<TdtDecoderState> state;
  bool allowAlignment = false;
  {
    std::lock_guard lock(mutex_);
    // A window cut before a reset is dropped before any work.
    if (window.generation != generation_) return;
    if (!decoderState_) {
      logger_.error("Decoder state not initialized");
      return;
    }
    if (!asrManager_) return;
    manager = asrManager_;
    // The pass mutates a private copy; the shared state is replaced only after success, so a
    // failed or stale pass leaves the previous window's state in place.
    state = deepCopy(*decoderState_);
    // Frame alignment is allowed only for the first window, when no tokens have been kept yet.
    allowAlignment = accumulatedTokens_.empty();
  }
  if (stop.stop_requested()) return;  // the pass would stop at once

  // The window's samples stay the front of the (aligned, padded) model input.
  const std::size_t windowLength = window.samples.size();
  AsrManager::FrameAlignedAudio aligned = AsrManager::frameAlignedAudio(std::move(window.samples), allowAlignment);
  // Padding follows alignment; frameAlignedLength still tells the pass how much of the input is
  // real audio.
  if (static_cast<std::int64_t>(aligned.samples.size()) < kPassSamples) aligned.samples.resize(kPassSamples, 0.0f);

  AsrManager::InferenceResult result;
  try {
    result = manager->executeMLInferenceWithTimings(aligned.samples, aligned.frameAlignedLength, std::nullopt, *state,
                                                    contextFrameAdjustment(window), window.isLastChunk, 0, std::nullopt,
                                                    stop);
  } catch (const CancellationError&) {
    // A cancelled pass returns silently without counting a failure.
    return;
  } catch (const std::exception& error) {
    if (stop.stop_requested()) return;
    const auto wrapped = SlidingWindowAsrError::modelProcessingFailed(error.what());
    logger_.error(std::string("Model processing error: ") + wrapped.what());
    {
      std::lock_guard lock(mutex_);
      // Failures of windows from before a reset are not counted against the new stream.
      if (window.generation != generation_) return;
      ++failedWindows_;
      lastWindowError_ = std::make_exception_ptr(wrapped);
    }
    attemptErrorRecovery(wrapped);
    return;
  }

  const TdtHypothesis& hypothesis = result.hypothesis;
  std::vector<int> tokens = hypothesis.ySequence;
  std::vector<int> frames = hypothesis.timestamps;
  std::vector<float> confidences = hypothesis.tokenConfidences;
  std::string text;
  std::vector<TokenTiming> timings;
  float confidence = 0;
  bool confirmed = false;
  std::shared_ptr<const Boosting> boosting;
  int chunkNumber = 0;
  {
    std::lock_guard lock(mutex_);
    if (window.generation != generation_) return;  // reset while decoding: pre-reset state
    // Repeats are checked only when both sides hold tokens; the first window keeps all of its
    // tokens.
    if (!accumulatedTokens_.empty() && !tokens.empty()) {
      auto [kept, removed] = manager->removeDuplicateTokenSequence(accumulatedTokens_, tokens, kMaxOverlapTokens);
      tokens = std::move(kept);
      // The same number of leading frames and confidences is dropped so the three lists stay
      // index-aligned; min keeps the erase within shorter lists.
      if (removed >= 1) {
        const auto drop = [removed](auto& list) {
          list.erase(list.begin(), list.begin() + std::min<std::ptrdiff_t>(removed, std::ssize(list)));
        };
        drop(frames);
        drop(confidences);
      }
    }
    decoderState_ = std::move(state);
    // Published timings use stream frames so they stay monotonic across windows; the unshifted
    // frames are kept for rescoring the window's own samples.
    const std::vector<int> streamFrames = applyGlobalFrameOffset(frames, window.startSample);
    text = manager->convertTokensToText(tokens);
    timings = manager->createTokenTimings(tokens, streamFrames, confidences, {});
    confidence = manager->calculateConfidence(tokens.size(), isBlankText(text), confidences);
    accumulatedTokens_.insert(accumulatedTokens_.end(), tokens.begin(), tokens.end());
    chunkNumber = ++processedChunks_;
    // Both conditions must hold: a confident window is still left volatile while fewer seconds
    // than minContextForConfirmation have arrived.
    confirmed = static_cast<double>(confidence) >= config_.confirmationThreshold &&
                receivedSecondsLocked() >= config_.minContextForConfirmation;
    // A snapshot of the settings, so configureVocabularyBoosting can replace them while this
    // window is rescored.
    boosting = boosting_;
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  logger_.debug("Chunk " + std::to_string(chunkNumber) + ": '" + text + "', time: " + fixedNumberText(elapsed, 3) +
                "s)");

  if (confirmed && boosting && boosting->rescorer && boosting->spotter) {
    // Rescoring runs outside the lock on window-relative timings and only the window's real
    // samples, without the padding.
    const std::vector<TokenTiming> localTimings = manager->createTokenTimings(tokens, frames, confidences, {});
    if (auto output =
            applyVocabularyRescoring(*boosting, text, localTimings, std::span(aligned.samples).first(windowLength)))
      text = output->text;
  }

  {
    std::lock_guard lock(mutex_);
    if (window.generation != generation_) return;
    updateTranscriptionStateLocked(text, confidence, confirmed);
    // windowTexts_ keeps the possibly rescored text, which finish() joins when boosting is on.
    windowTexts_.push_back(text);
  }
  // Published outside mutex_, after the state is updated, so readers of the getters never lag
  // behind an update.
  publish({.text = text,
           .isConfirmed = confirmed,
           .confidence = confidence,
           .timestamp = std::chrono::system_clock::now(),
           .tokenIds = std::move(tokens),
           .tokenTimings = std::move(timings)});
}

void SlidingWindowAsrManager::updateTranscriptionStateLocked(const std::string& text, float confidence,
                                                             bool shouldConfirm) {
  // On confirmation the previous volatile text joins the confirmed text and the new text becomes
  // volatile: confirmed "a", volatile "b", new "c" gives confirmed "a b", volatile "c".
  const double context = receivedSecondsLocked();
  if (shouldConfirm) {
    if (!volatileTranscript_.empty()) confirmedTranscript_ = joinedNonEmpty(confirmedTranscript_, volatileTranscript_);
    volatileTranscript_ = text;
    logger_.debug("CONFIRMED (" + shortestNumberText(confidence) + ", " + fixedNumberText(context, 1) +
                  "s context): promoted to confirmed; new volatile '" + text + "'");
  } else {
    // Without confirmation the volatile text is overwritten, not appended to.
    volatileTranscript_ = text;
    const std::string reason = context < config_.minContextForConfirmation
                                   ? "insufficient context (" + fixedNumberText(context, 1) + "s)"
                                   : std::string("low confidence");
    logger_.debug("VOLATILE (" + shortestNumberText(confidence) + "): " + reason + " - updated volatile '" + text +
                  "'");
  }
}

void SlidingWindowAsrManager::attemptErrorRecovery(const std::exception& error) {
  logger_.warning(std::string("Attempting error recovery for: ") + error.what());
  // Errors of other types get a decoder reset; among the known kinds only modelProcessingFailed
  // resets it, the rest only log.
  const auto* known = dynamic_cast<const SlidingWindowAsrError*>(&error);
  if (!known) {
    resetDecoderForRecovery();
    return;
  }
  using Kind = SlidingWindowAsrError::Kind;
  switch (known->kind()) {
    case Kind::streamAlreadyExists: logger_.error("Stream already exists - cannot recover automatically"); break;
    case Kind::audioBufferProcessingFailed: logger_.info("Recovering from audio buffer error"); break;
    case Kind::audioConversionFailed: logger_.info("Recovering from audio conversion error"); break;
    case Kind::modelProcessingFailed:
      logger_.info("Recovering from model processing error - resetting decoder state");
      resetDecoderForRecovery();
      break;
    case Kind::invalidConfiguration: logger_.error("Configuration error cannot be recovered automatically"); break;
    case Kind::modelsNotLoaded: logger_.error("Models not loaded - cannot recover automatically"); break;
    case Kind::bufferOverflow: logger_.info("Buffer overflow handled automatically"); break;
  }
}

void SlidingWindowAsrManager::resetDecoderForRecovery() {
  {
    std::lock_guard lock(mutex_);
    if (!asrManager_) return;
    // A fresh state drops whatever the failed pass may have left; nothing is done when no
    // recogniser is installed.
    decoderState_ = TdtDecoderState::make(asrManager_->decoderLayerCount());
  }
  logger_.info("Successfully reset decoder state during error recovery");
}

}  // namespace VoxLattice
