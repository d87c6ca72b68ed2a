/*
 * Transcribes a long audio source by cutting it into overlapping chunks, decoding them on a pool
 * of recognisers (the caller and its clones), and merging the per-chunk tokens into one result.
 * The constructor derives chunk, overlap and step lengths, all whole encoder frames. process reads
 * each chunk with left mel context and queues it on a free worker's thread through TaskGroup.
 * Finished chunks come back through CompletionQueue and are stored in slots indexed by chunk. Once
 * every chunk has come back, the slots are merged in chunk order, sorted by timestamp, and handed
 * to the manager for text, timings and confidence; the caller's stop token is forwarded to the
 * tasks and checked between chunks.
 */
#include "speech/asr/ChunkProcessor.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "speech/asr/ASRConstants.h"
#include "speech/asr/ASRError.h"
#include "speech/asr/AsrManager.h"
#include "speech/asr/CancellationError.h"
#include "speech/asr/ChunkTokenMerger.h"

namespace VoxLattice {

namespace {

constexpr std::int64_t kFrame = ASRConstants::samplesPerEncoderFrame;
constexpr std::int64_t kWindow = ASRConstants::maxModelSamples;

// Rounds down to whole frames: a count of 2.5 frames' worth of samples becomes 2 frames' worth.
std::int64_t floorToFrame(std::int64_t samples) { return samples / kFrame * kFrame; }

// True for an empty string or one made only of whitespace.
bool isBlank(const std::string& text) { return text.find_first_not_of(" \t\n\r\v\f") == std::string::npos; }

// Finished chunk tasks, in the order they finished.
class CompletionQueue {
 public:
  // Each task fills exactly one of the two: a result, or the exception it threw.
  struct Outcome {
    std::optional<ChunkProcessor::TaskResult> result;
    std::exception_ptr error;
  };

  void push(Outcome outcome) {
    {
      std::lock_guard lock(mutex_);
      outcomes_.push_back(std::move(outcome));
    }
    ready_.notify_one();
  }
  // Blocks until an outcome arrives, so the caller must know one is pending; process ensures this
  // through inFlight.
  Outcome pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !outcomes_.empty(); });
    Outcome outcome = std::move(outcomes_.front());
    outcomes_.pop_front();
    return outcome;
  }

 private:
  std::mutex mutex_;  // guards outcomes_
  std::condition_variable ready_;
  std::deque<Outcome> outcomes_;
};

// The chunk tasks of one process() call, each run on the thread of its worker: one thread
// per worker for the whole call (not one per chunk), so a long file touches only as many
// threads, and their memory arenas, as there are workers. On every way out the tasks still
// queued or running are asked to stop and the threads are joined before anything the tasks
// use goes away.
class TaskGroup {
 public:
  // Threads start at once, each holding a reference to its own Worker. The vector is never
  // resized, so those references stay valid.
  explicit TaskGroup(int workers) : workers_(static_cast<std::size_t>(workers)) {
    for (Worker& worker : workers_) worker.thread = std::jthread([this, &worker] { run(worker); });
  }
  ~TaskGroup() { cancelAndWait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // workerIndex must lie in [0, workers); tasks run on that worker in the order they were added.
  void add(int workerIndex, std::function<void(std::stop_token)> task) {
    Worker& worker = workers_[static_cast<std::size_t>(workerIndex)];
    {
      std::lock_guard lock(worker.mutex);
      worker.tasks.push_back(std::move(task));
    }
    worker.changed.notify_one();
  }
  // Stop is requested before closing, so queued tasks see it at their first check. Calling this a
  // second time, as the destructor does after process, finds no joinable thread.
  void cancelAndWait() {
    stop_.request_stop();
    for (Worker& worker : workers_) {
      {
        std::lock_guard lock(worker.mutex);
        worker.closed = true;
      }
      worker.changed.notify_one();
    }
    for (Worker& worker : workers_)
      if (worker.thread.joinable()) worker.thread.join();
  }
  std::stop_source& stopSource() { return stop_; }

 private:
  struct Worker {
    std::mutex mutex;  // guards tasks and closed
    std::condition_variable changed;
    std::deque<std::function<void(std::stop_token)>> tasks;
    bool closed = false;
    std::jthread thread;
  };

  // Runs the worker's tasks in order until the group closes; tasks left when it closes
  // still run, and see the stop request at their first check.
  void run(Worker& worker) {
    for (;;) {
      std::function<void(std::stop_token)> task;
      {
        std::unique_lock lock(worker.mutex);
        worker.changed.wait(lock, [&] { return worker.closed || !worker.tasks.empty(); });
        // Returns only when the group is closed and the queue is empty, so queued tasks still run
        // after close.
        if (worker.tasks.empty()) return;
        task = std::move(worker.tasks.front());
        worker.tasks.pop_front();
      }
      // The task runs outside the lock, so add() never waits for a running task.
      task(stop_.get_token());
    }
  }

  // Declared before workers_, so the source exists before any thread asks it for a token.
  std::stop_source stop_;
  std::vector<Worker> workers_;
};

}  // namespace

// A negative total is treated as 0, which makes process produce no chunks.
ChunkProcessor::ChunkProcessor(const AudioSampleSource& sampleSource, std::int64_t totalSamples, double overlapSeconds,
                               int melContextSamples)
    : sampleSource_(sampleSource),
      totalSamples_(std::max<std::int64_t>(totalSamples, 0)),
      logger_("ChunkProcessor"),
      overlapSeconds_(overlapSeconds),
      melContextSamples_(melContextSamples) {
  // Converts the overlap to samples at 16000 per second: 2.0 s becomes 32000 samples.
  const double overlap = overlapSeconds * 16000.0;
  // Rejects NaN, infinities, negative overlap and overlap beyond int32.
  if (!std::isfinite(overlap) || overlap < 0.0 ||
      overlap > static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    throw std::invalid_argument("chunk overlap of " + std::to_string(overlapSeconds) + " s is not usable");
  if (melContextSamples < 0 || melContextSamples > kWindow)
    throw std::invalid_argument("mel context of " + std::to_string(melContextSamples) + " samples is not usable");
  // A chunk is the window minus the mel context and one mel hop, at least one frame, floored to
  // whole frames.
  geometry_.chunkSamples =
      floorToFrame(std::max<std::int64_t>(kWindow - melContextSamples - ASRConstants::melHopSize, kFrame));
  geometry_.overlapSamples = static_cast<std::int64_t>(overlap);
  // The overlap is capped at half a chunk, so the step below is never less than half a chunk.
  geometry_.alignedOverlap = floorToFrame(std::min(geometry_.chunkSamples / 2, geometry_.overlapSamples));
  // Consecutive chunks therefore share exactly alignedOverlap samples.
  geometry_.stepSamples = floorToFrame(std::max(geometry_.chunkSamples - geometry_.alignedOverlap, kFrame));
}

std::vector<float> ChunkProcessor::readSamples(std::int64_t offset, std::int64_t count) const {
  // The buffer starts zero-filled at the requested length before the source copies into it.
  std::vector<float> samples(static_cast<std::size_t>(count), 0.0f);
  sampleSource_.copySamples(samples.data(), offset, count);
  return samples;
}

std::vector<ChunkToken> ChunkProcessor::mergeChunks(const std::vector<ChunkToken>& left,
                                                    const std::vector<ChunkToken>& right) const {
  return ChunkTokenMerger(overlapSeconds_).mergeChunks(left, right);
}

ASRResult ChunkProcessor::process(AsrManager& manager, std::chrono::steady_clock::time_point startTime,
                                  const ProgressHandler& progressHandler, std::optional<Language> language,
                                  std::stop_token stopToken) const {
  // The worker pool: the calling recogniser, then clones sharing its models.
  const int n = std::max(manager.parallelChunkConcurrency(), 1);
  std::vector<std::unique_ptr<AsrManager>> clones;
  std::vector<AsrManager*> pool = {&manager};
  for (int i = 1; i < n; ++i) {
    std::unique_ptr<AsrManager> clone = manager.makeWorkerClone();
    // If any clone fails, all clones are dropped and the caller works alone.
    if (!clone) {
      clones.clear();
      pool = {&manager};
      break;
    }
    pool.push_back(clone.get());
    clones.push_back(std::move(clone));
  }
  // Logs only when the full pool was built.
  if (n > 1 && static_cast<int>(pool.size()) == n)
    logger_.debug("ChunkProcessor using worker pool of size " + std::to_string(n));
  // Read once; each task builds its own decoder state from it.
  const int decoderLayers = manager.decoderLayerCount();

  std::deque<int> freeWorkers;
  for (int i = 0; i < static_cast<int>(pool.size()); ++i) freeWorkers.push_back(i);
  // One slot per chunk, filled by chunk index, so the merge order does not depend on which chunk
  // finished first.
  std::vector<std::optional<std::vector<ChunkToken>>> slots;
  int inFlight = 0;
  CompletionQueue completions;
  // Declared after everything its tasks touch, so it is destroyed (tasks stopped and joined)
  // first on every way out.
  TaskGroup group(static_cast<int>(pool.size()));
  // Declared after group, so the callback is gone before the group it points at is destroyed.
  const std::stop_callback forwardStop(stopToken, [&group] { group.stopSource().request_stop(); });

  // Rethrowing a task's error leaves process; the group's destructor then stops and joins the
  // rest.
  auto fileOutcome = [&](CompletionQueue::Outcome outcome) {
    --inFlight;
    if (outcome.error) std::rethrow_exception(outcome.error);
    slots[static_cast<std::size_t>(outcome.result->index)] = std::move(outcome.result->tokens);
    freeWorkers.push_back(outcome.result->workerIndex);
  };
  auto collectNextResult = [&] {
    // Nothing is running, so popping would block forever.
    if (inFlight == 0) return;
    fileOutcome(completions.pop());
  };

  const std::int64_t chunkSamples = geometry_.chunkSamples;
  std::int64_t start = 0;
  int chunkIndex = 0;
  while (start < totalSamples_) {
    CancellationError::checkCancellation(stopToken);
    const std::int64_t end = std::min(start + chunkSamples, totalSamples_);
    if (start >= end) break;
    // The first chunk has no left context; chunk k reads melContextSamples before its start, so
    // with step S and context C it reads from k·S − C.
    const std::int64_t leftContext = chunkIndex == 0 ? 0 : melContextSamples_;
    std::vector<float> chunk = readSamples(start - leftContext, end - start + leftContext);
    // True once this chunk reaches the end of the audio; it ends the loop.
    const bool isLast = start + chunkSamples >= totalSamples_;

    // With every worker busy, wait for one chunk to finish.
    if (freeWorkers.empty()) collectNextResult();
    int workerIndex = 0;
    if (!freeWorkers.empty()) {
      workerIndex = freeWorkers.front();
      freeWorkers.pop_front();
    }
    AsrManager* worker = pool[static_cast<std::size_t>(workerIndex)];
    // The slot is reserved before the task can finish, so its index is always valid.
    slots.emplace_back();
    const int index = chunkIndex;
    // Everything is captured by value except completions and language, which outlive the tasks
    // because group is destroyed first.
    group.add(workerIndex, [this, &completions, &language, worker, decoderLayers, index, workerIndex, start,
                            leftContext, isLast, samples = std::move(chunk)](std::stop_token taskStop) mutable {
      CompletionQueue::Outcome outcome;
      try {
        TaskResult result{.index = index, .tokens = {}, .workerIndex = workerIndex};
        // Each chunk decodes from a fresh state; no decoder state passes between chunks.
        TdtDecoderState state = TdtDecoderState::make(decoderLayers);
        state.reset();
        const auto samplesRead = static_cast<std::int64_t>(samples.size());
        // An empty read produces an empty token list for that chunk.
        if (samplesRead > 0) {
          // Zero-pads up to one model window; a longer buffer is never shrunk.
          samples.resize(static_cast<std::size_t>(std::max(samplesRead, kWindow)), 0.0f);
          // Frames of this chunk's own audio, rounded up: 2.5 frames' worth of samples counts as
          // 3.
          const auto ownFrames =
              static_cast<int>(std::ceil(static_cast<double>(samplesRead - leftContext) / static_cast<double>(kFrame)));
          // Window frame 0 is the first frame read, the left-context frame for every chunk
          // after the first, so the decoder's timestamps (window frame + offset) land on the
          // whole audio's frames when the offset is the frame where the window begins.
          const auto windowStartFrame = static_cast<int>((start - leftContext) / kFrame);
          const AsrManager::InferenceResult pass = worker->executeMLInferenceWithTimings(
              samples, static_cast<int>(samplesRead), ownFrames, state, static_cast<int>(leftContext / kFrame), isLast,
              windowStartFrame, language, taskStop);
          const TdtHypothesis& h = pass.hypothesis;
          // No tokens, or no encoder frames, leaves the chunk empty.
          if (!h.ySequence.empty() && pass.encoderSequenceLength != 0) {
            // Tokens, timestamps and confidences must have one entry each; durations are optional
            // and default to 0.
            if (h.timestamps.size() != h.ySequence.size() || h.tokenConfidences.size() != h.ySequence.size())
              throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
            const bool haveDurations = h.tokenDurations.size() == h.ySequence.size();
            for (std::size_t i = 0; i < h.ySequence.size(); ++i)
              result.tokens.push_back(
                  {h.ySequence[i], h.timestamps[i], h.tokenConfidences[i], haveDurations ? h.tokenDurations[i] : 0});
          }
        }
        if (chunkDecodedHook) chunkDecodedHook(index);
        outcome.result = std::move(result);
      } catch (...) {
        outcome.error = std::current_exception();
      }
      completions.push(std::move(outcome));
    });
    ++inFlight;
    ++chunkIndex;
    // The last chunk sends no progress report from here.
    if (isLast) break;
    // Progress is the end of the queued audio: end 480000 of 960000 samples gives 0.5.
    if (progressHandler)
      progressHandler(std::clamp(static_cast<double>(end) / static_cast<double>(totalSamples_), 0.0, 1.0));
    start += geometry_.stepSamples;
    // Collecting early frees a worker before the next chunk is read.
    if (freeWorkers.empty() && inFlight > 0) collectNextResult();
  }
  // Drains the chunks still running, checking for cancellation before each wait.
  while (inFlight > 0) {
    CancellationError::checkCancellation(stopToken);
    fileOutcome(completions.pop());
  }
  // Joins every thread so nothing is still running during the merge.
  group.cancelAndWait();

  std::vector<ChunkToken> merged;
  bool first = true;
  for (auto& slot : slots) {
    if (!slot) continue;
    // A left fold: chunk 0 is merged with chunk 1, and that result with chunk 2, and so on.
    merged = first ? std::move(*slot) : mergeChunks(merged, *slot);
    first = false;
  }
  // A stable sort keeps the merge order for tokens with equal timestamps.
  if (merged.size() > 1)
    std::stable_sort(merged.begin(), merged.end(),
                     [](const ChunkToken& a, const ChunkToken& b) { return a.timestamp < b.timestamp; });
  std::vector<int> ids, timestamps, durations;
  std::vector<float> confidences;
  for (const ChunkToken& t : merged) {
    ids.push_back(t.token);
    timestamps.push_back(t.timestamp);
    confidences.push_back(t.confidence);
    durations.push_back(t.duration);
  }
  // Measured from the caller's start time, so time spent before this call is included.
  const double processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();

  ASRResult result;
  result.text = manager.convertTokensToText(ids);
  result.tokenTimings = manager.createTokenTimings(ids, timestamps, confidences, durations);
  result.confidence = manager.calculateConfidence(ids.size(), isBlank(result.text), confidences);
  // Duration in seconds: total samples divided by the configured sample rate.
  result.duration = static_cast<double>(totalSamples_) / manager.config().sampleRate;
  result.processingTime = processingTime;
  return result;
}

}  // namespace VoxLattice
