#pragma once
// Incremental PocketTTS synthesis: text pieces go in one at a time, one stream of
// 1920-sample frames (24 kHz) comes out covering them in order. The voice is conditioned
// once, when the session is made; every chunk starts from a copy of that cache state,
// while the Mimi decoder's state and the noise generator run on across the session.
//
//   auto session = PocketTtsSynthesizer::withModelStore(store, [&] {
//     return PocketTtsSynthesizer::makeSession(voice, 0.7f, std::nullopt, PocketTtsLanguage::english);
//   });
//   session->enqueue("Hello there.");
//   session->finish();
//   while (auto frame = session->frames().next()) play(frame->samples);
//
// One reader. A reader that cancels the frame stream cancels the session; destroying
// the session cancels it and waits for its generation thread.

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/concurrency/Channel.h"
#include "speech/tts/pockettts/PocketTtsSynthesizer.h"

namespace VoxLattice {

class PocketTtsSession {
 public:
  using FrameChannel = platform::concurrency::Channel<PocketTtsSynthesizer::AudioFrame>;

  struct Parts {
    PocketTtsSynthesizer::KVCacheState voiceKVSnapshot;  // the voice alone; cloned per chunk
    PocketTtsSynthesizer::MimiState mimiState;
    std::shared_ptr<const PocketTtsConstantsBundle> constants;
    std::shared_ptr<const platform::ml::MLModel> condModel, stepModel, flowModel, mimiModel;
    PocketTtsLayerKeys condLayerKeys, flowlmLayerKeys;
    PocketTtsMimiKeys mimiKeys;
    std::vector<float> bosEmb;  // 32 values
    float temperature = 0.7f;
    std::uint64_t seed = 0;
    PocketTtsLanguage language = PocketTtsLanguage::english;
  };

  // Starts the generation thread; it waits for text.
  explicit PocketTtsSession(Parts parts);
  ~PocketTtsSession();
  PocketTtsSession(const PocketTtsSession&) = delete;
  PocketTtsSession& operator=(const PocketTtsSession&) = delete;

  // Queues one piece; dropped once the input has ended.
  void enqueue(std::string text);
  // Ends the input: the queued pieces still play out, then the frames end.
  void finish();
  // Stops the generation at its next step and returns once it has ended; the frames
  // end without error. Safe to call again, and from any thread but the generation's.
  void cancel();

  FrameChannel& frames() { return *frames_; }

 private:
  struct State;

  std::shared_ptr<platform::concurrency::Channel<std::string>> text_;
  std::shared_ptr<FrameChannel> frames_;
  std::shared_ptr<State> state_;
  std::jthread worker_;
};

}  // namespace VoxLattice
