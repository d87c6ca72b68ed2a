/*
 * Keeps one shared set of ASR models plus at most one recogniser and one engine per audio source,
 * even when several callers ask at once. loadModels, createStream and createEngine share one
 * pattern: under mutex_ they return a finished result, wait on an in-flight creation's
 * shared_future, or register their own promise. The slow work runs unlocked, and the result is
 * stored and its pending entry erased under the lock before the promise is fulfilled. On failure
 * the pending entry is cleared and the exception reaches both the caller and every waiter. cleanup
 * cancels streams and resets engines on snapshots, then empties the maps and drops the models.
 */
#include "speech/asr-streaming/SlidingWindowAsrSession.h"

#include <string>
#include <utility>
#include <vector>

#include "speech/asr-streaming/SlidingWindowAsrError.h"

namespace VoxLattice {

namespace {

std::string nameOf(AudioSource source) { return std::string(caseName(source)); }

}  // namespace

SlidingWindowAsrSession::SlidingWindowAsrSession() { logger_.info("Created new SlidingWindowAsrSession"); }

void SlidingWindowAsrSession::loadModels() {
  std::promise<void> done;
  {
    std::unique_lock lock(mutex_);
    if (loadedModels_) {
      logger_.info("Models already loaded, skipping initialization");
      return;
    }
    // A valid modelLoad_ means another call is loading; waiting outside the lock lets that loader
    // take mutex_ to publish, and get() rethrows its exception here.
    if (modelLoad_.valid()) {
      // Another caller is loading: share its outcome.
      const std::shared_future<void> running = modelLoad_;
      lock.unlock();
      running.get();
      return;
    }
    // Registering the future before unlocking makes later callers wait instead of starting a
    // second download.
    modelLoad_ = done.get_future().share();
  }
  // Download and load run without the lock, so getters and other sources are not blocked
  // meanwhile.
  try {
    logger_.info("Loading ASR models for session...");
    const auto folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8);
    AsrModels models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8);
    {
      std::lock_guard lock(mutex_);
      loadedModels_ = std::move(models);
      // Setting loadedModels_ and clearing modelLoad_ in one locked step sends every later caller
      // to the early return.
      modelLoad_ = {};
    }
    logger_.info("ASR models loaded successfully");
    done.set_value();
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      // Clearing the future on failure lets a later call start a fresh load; callers already
      // waiting still receive this exception.
      modelLoad_ = {};
    }
    done.set_exception(std::current_exception());
    throw;
  }
}

AsrModels SlidingWindowAsrSession::sharedModels() {
  {
    std::lock_guard lock(mutex_);
    if (loadedModels_) return *loadedModels_;
  }
  // loadModels rethrows any load failure, and loadedModels_ can be empty again if cleanup ran
  // after the load finished, which raises modelsNotLoaded.
  loadModels();
  std::lock_guard lock(mutex_);
  if (!loadedModels_) throw SlidingWindowAsrError::modelsNotLoaded();
  return *loadedModels_;
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::createStream(AudioSource source,
                                                                               const SlidingWindowAsrConfig& config) {
  std::promise<std::shared_ptr<SlidingWindowAsrManager>> made;
  {
    std::unique_lock lock(mutex_);
    const auto existing = streams_.find(source);
    const auto pending = pendingStreams_.find(source);
    // A second request for the same source gets the stored manager or waits for the pending one; a
    // failed pending creation rethrows its exception here.
    if (existing != streams_.end() || pending != pendingStreams_.end()) {
      logger_.warning("Stream already exists for source: " + nameOf(source) + ". Returning existing stream.");
      if (existing != streams_.end()) return existing->second;
      const Pending<SlidingWindowAsrManager> running = pending->second;
      lock.unlock();
      return running.get();
    }
    pendingStreams_[source] = made.get_future().share();
  }
  try {
    AsrModels models = sharedModels();
    logger_.info("Creating new stream for source: " + nameOf(source));
    auto manager = std::make_shared<SlidingWindowAsrManager>(config);
    manager->loadModels(std::move(models));
    // The manager enters streams_ only after it has started, so a failure in loading or starting
    // leaves no entry for the source.
    manager->startStreaming(source);
    {
      std::lock_guard lock(mutex_);
      streams_[source] = manager;
      pendingStreams_.erase(source);
    }
    made.set_value(manager);
    return manager;
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      pendingStreams_.erase(source);
    }
    made.set_exception(std::current_exception());
    throw;
  }
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::getStream(AudioSource source) const {
  std::lock_guard lock(mutex_);
  const auto found = streams_.find(source);
  return found == streams_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeStream(AudioSource source) {
  // Holding the manager here keeps its destruction, which stops its thread, out of the locked
  // section.
  std::shared_ptr<SlidingWindowAsrManager> removed;  // released after the lock
  {
    std::lock_guard lock(mutex_);
    const auto found = streams_.find(source);
    if (found == streams_.end()) return;
    removed = std::move(found->second);
    streams_.erase(found);
  }
  logger_.info("Removed stream for source: " + nameOf(source));
}

SlidingWindowAsrSession::StreamMap SlidingWindowAsrSession::activeStreams() const {
  std::lock_guard lock(mutex_);
  // Returns a copy of the map; the managers themselves are shared, not duplicated.
  return streams_;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::createEngine(StreamingModelVariant variant,
                                                                           AudioSource source) {
  std::promise<std::shared_ptr<StreamingAsrManager>> made;
  {
    std::unique_lock lock(mutex_);
    const auto existing = engines_.find(source);
    const auto pending = pendingEngines_.find(source);
    if (existing != engines_.end() || pending != pendingEngines_.end()) {
      logger_.warning("Engine already exists for source: " + nameOf(source) + ". Returning existing engine.");
      if (existing != engines_.end()) return existing->second;
      const Pending<StreamingAsrManager> running = pending->second;
      lock.unlock();
      return running.get();
    }
    pendingEngines_[source] = made.get_future().share();
  }
  try {
    logger_.info("Creating " + std::string(variant.displayName()) + " engine for source: " + nameOf(source));
    // Unlike streams, each engine loads its own models rather than the shared set.
    std::shared_ptr<StreamingAsrManager> engine = variant.createManager(platform::ml::MLModelConfiguration{});
    engine->loadModels();
    {
      std::lock_guard lock(mutex_);
      engines_[source] = engine;
      pendingEngines_.erase(source);
    }
    made.set_value(engine);
    return engine;
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      pendingEngines_.erase(source);
    }
    made.set_exception(std::current_exception());
    throw;
  }
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::getEngine(AudioSource source) const {
  std::lock_guard lock(mutex_);
  const auto found = engines_.find(source);
  return found == engines_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeEngine(AudioSource source) {
  std::shared_ptr<StreamingAsrManager> removed;
  {
    std::lock_guard lock(mutex_);
    const auto found = engines_.find(source);
    if (found == engines_.end()) return;
    removed = std::move(found->second);
    engines_.erase(found);
  }
  logger_.info("Removed engine for source: " + nameOf(source));
}

void SlidingWindowAsrSession::cleanup() {
  logger_.info("Cleaning up SlidingWindowAsrSession...");
  // Cancelling and resetting work on snapshots, so no manager or engine call runs under mutex_.
  StreamMap streams;
  std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines;
  {
    std::lock_guard lock(mutex_);
    streams = streams_;
  }
  for (const auto& [source, manager] : streams) {
    manager->cancel();
    logger_.info("Cancelled stream for source: " + nameOf(source));
  }
  {
    std::lock_guard lock(mutex_);
    engines = engines_;
  }
  for (const auto& [source, engine] : engines) {
    // A throwing reset is swallowed so the remaining engines are still reset.
    try {
      engine->reset();
    } catch (...) {  // a failed reset leaves nothing to undo here
    }
    logger_.info("Reset engine for source: " + nameOf(source));
  }
  StreamMap droppedStreams;
  std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> droppedEngines;
  {
    std::lock_guard lock(mutex_);
    droppedStreams.swap(streams_);
    droppedEngines.swap(engines_);
    // Dropping the models makes the next sharedModels call load them again.
    loadedModels_.reset();
  }
  // The snapshots go first, so droppedStreams holds the session's last references when it is
  // cleared.
  streams.clear();
  engines.clear();
  droppedStreams.clear();  // recognisers no one else holds stop their threads here
  logger_.info("SlidingWindowAsrSession cleanup complete");
}

}  // namespace VoxLattice
