#pragma once
// The interface behind which every cache-aware streaming recogniser sits, so that callers
// drive any engine without knowing which one they hold.
//
//   std::shared_ptr<VoxLattice::StreamingAsrManager> engine = makeEngine();
//   engine->loadModels();
//   engine->setPartialTranscriptCallback([](const std::string& text) { show(text); });
//   engine->appendAudio(buffer);          // any PCM format; converted to 16 kHz mono
//   engine->processBufferedAudio();       // every whole chunk pending
//   std::string text = engine->finish();  // the rest, padded to a chunk; the transcript
//
// Engines are shared objects and serialise their own work: any thread may call any
// operation. The partial-transcript callback may run on any thread calling into the
// engine; it must be safe to call from any thread.

#include <functional>
#include <string>

#include "platform/media/PcmBuffer.h"

namespace VoxLattice {

class StreamingAsrManager {
 public:
  using PartialTranscriptCallback = std::function<void(const std::string&)>;

  virtual ~StreamingAsrManager() = default;

  // A human-readable name including the chunk length, for logs and user interfaces.
  virtual std::string displayName() const = 0;
  // Fetches missing model files into the local model store and loads them; throws the
  // download's or the load's error.
  virtual void loadModels() = 0;
  // Converts one buffer to 16 kHz mono float samples and appends them to the pending
  // audio. Runs no model; throws only when conversion fails.
  virtual void appendAudio(const platform::media::PcmBuffer& buffer) = 0;
  // Runs the models over every whole chunk of pending audio, in order; the leftover
  // samples stay pending.
  virtual void processBufferedAudio() = 0;
  // Processes everything still pending (the last piece padded with silence to a whole
  // chunk) and returns the transcript since the last finish() or reset(); the next
  // utterance starts empty.
  virtual std::string finish() = 0;
  // Drops pending audio, recognised tokens and the models' streaming state; the models
  // stay loaded.
  virtual void reset() = 0;
  // Releases the models and all state; loadModels() is needed again.
  virtual void cleanup() noexcept = 0;
  // Installs (replaces) the callback that receives each new partial transcript.
  virtual void setPartialTranscriptCallback(PartialTranscriptCallback callback) = 0;
  // The transcript of the tokens recognised so far.
  virtual std::string getPartialTranscript() const = 0;
};

}  // namespace VoxLattice
