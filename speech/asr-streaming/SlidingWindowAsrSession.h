#pragma once
// Several live sources transcribed at once on one set of batch models: one sliding-window
// recogniser per audio source sharing the session's models, and optionally one streaming
// engine per source.
//
//   SlidingWindowAsrSession session;
//   auto mic = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::streaming());
//   auto sys = session.createStream(AudioSource::system, SlidingWindowAsrConfig::streaming());
//   mic->streamAudio(buffer);
//   session.cleanup();
//
// Threads: every operation may be called from any thread; the maps sit behind one mutex
// that is not held while models load or recognisers start. Creation is serialised per
// source: a caller arriving while the source's recogniser (or engine) is being made waits
// for it and gets the same one; likewise every caller arriving during the first model
// load waits for that load. A recogniser dropped from the session and held by no one
// ends its input and its recognition thread.

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "speech/asr-streaming/SlidingWindowAsrConfig.h"
#include "speech/asr-streaming/SlidingWindowAsrManager.h"
#include "speech/asr-streaming/StreamingAsrManager.h"
#include "speech/asr-streaming/StreamingModelVariant.h"
#include "speech/asr/AsrModels.h"
#include "speech/foundation/AppLogger.h"
#include "speech/foundation/AudioSource.h"

namespace VoxLattice {

class SlidingWindowAsrSession {
 public:
  using StreamMap = std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>>;

  SlidingWindowAsrSession();
  SlidingWindowAsrSession(const SlidingWindowAsrSession&) = delete;
  SlidingWindowAsrSession& operator=(const SlidingWindowAsrSession&) = delete;

  // Fetches (when missing) and loads the v3 int8 batch models into the default model
  // store once. Errors of the download and the load pass through; nothing is kept then.
  void loadModels();
  // The source's recogniser, loaded with the shared models and streaming. An existing
  // one is returned (with a warning) and `config` ignored. Throws modelsNotLoaded when
  // no models could be had, and the recogniser's start errors.
  std::shared_ptr<SlidingWindowAsrManager> createStream(AudioSource source, const SlidingWindowAsrConfig& config);
  std::shared_ptr<SlidingWindowAsrManager> getStream(AudioSource source) const;
  // Drops the session's reference; the recogniser is neither cancelled nor finished.
  void removeStream(AudioSource source);
  StreamMap activeStreams() const;

  // The source's engine for the variant, models loaded. An existing one is returned
  // (with a warning) whatever the variant. The engine's load errors pass through.
  std::shared_ptr<StreamingAsrManager> createEngine(StreamingModelVariant variant, AudioSource source);
  std::shared_ptr<StreamingAsrManager> getEngine(AudioSource source) const;
  // Drops the session's reference without resetting or cleaning up the engine.
  void removeEngine(AudioSource source);

  // Cancels every recogniser, resets every engine (errors ignored), drops both maps and
  // the models. The session is usable again afterwards.
  void cleanup();

 private:
  template <typename T>
  using Pending = std::shared_future<std::shared_ptr<T>>;

  AsrModels sharedModels();

  const AppLogger logger_{"SlidingWindowSession"};
  mutable std::mutex mutex_;  // guards the fields below
  std::optional<AsrModels> loadedModels_;
  std::shared_future<void> modelLoad_;  // valid while a load runs
  StreamMap streams_;
  std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines_;
  std::map<AudioSource, Pending<SlidingWindowAsrManager>> pendingStreams_;
  std::map<AudioSource, Pending<StreamingAsrManager>> pendingEngines_;
};

}  // namespace VoxLattice
