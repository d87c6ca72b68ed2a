#pragma once
// The speech helper program: the two modes, the serve loop, the dispatch of a request to
// the engine, and the heartbeat that keeps the front end informed during long commands.
//
//   quorvalen-speech-helper transcribe < request.json   # one bare result, no line feed
//   quorvalen-speech-helper serve                       # one request per line, one envelope per line
//
//   SpeechEngine engine;
//   SpeechEnvelopeWriter writer;
//   QuorvalenSpeechHelper::serve(engine, STDIN_FILENO, writer);
//
// Exit codes: 0 after serve mode's end of input or a transcription; 1 for a usage error
// or any failure of transcribe mode, with one line "quorvalen-speech-helper: <error>" on
// standard error.

#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/concurrency/TimerQueue.h"
#include "speech-helper/SpeechEngine.h"
#include "speech-helper/SpeechEnvelope.h"
#include "speech-helper/SpeechEnvelopeWriter.h"
#include "speech-helper/SpeechRequest.h"

namespace QuorvalenSpeechHelper {

// The commands that get a heartbeat while they run.
inline constexpr std::array<std::string_view, 4> kHeartbeatCommands = {"warmup", "transcribe", "diarize",
                                                                       "vad_segment"};
// The longest request line serve mode takes; a longer one is answered with an error.
inline constexpr std::size_t kMaxRequestLineBytes = std::size_t{64} << 20;

// Writes a heartbeat envelope at once and then every 5 s until stopped, on a timer queue:
// its own serial queue, or one the caller passes (a test's ManualTimerQueue). Stopping
// waits for a heartbeat being written, so none can follow what the caller writes next.
// The elapsed time is read from the queue's clock.
class HeartbeatTask {
 public:
  static constexpr std::chrono::seconds kInterval{5};

  explicit HeartbeatTask(SpeechEnvelopeWriter& writer, std::chrono::milliseconds interval = kInterval);
  // `queue` must outlive the task.
  HeartbeatTask(SpeechEnvelopeWriter& writer, platform::concurrency::TimerQueue& queue,
                std::chrono::milliseconds interval = kInterval);
  ~HeartbeatTask();  // stops
  HeartbeatTask(const HeartbeatTask&) = delete;
  HeartbeatTask& operator=(const HeartbeatTask&) = delete;

  void stop();

 private:
  HeartbeatTask(SpeechEnvelopeWriter& writer, std::unique_ptr<platform::concurrency::TimerQueue> ownQueue,
                platform::concurrency::TimerQueue* queue, std::chrono::milliseconds interval);
  void beat();  // on the queue

  std::unique_ptr<platform::concurrency::TimerQueue> ownQueue_;
  platform::concurrency::TimerQueue& queue_;
  SpeechEnvelopeWriter& writer_;
  const std::chrono::system_clock::time_point start_;
  const std::chrono::milliseconds interval_;
  // Touched only on the queue.
  std::optional<platform::concurrency::TimerQueue::TimerId> timer_;
  bool stopped_ = false;
};

// A heartbeat for the request's command (absent means "transcribe"), or none when the
// command gets none.
std::unique_ptr<HeartbeatTask> startHeartbeatTask(const SpeechRequest& request, SpeechEnvelopeWriter& writer);

// Runs one request on the engine and returns its reply envelope; throws the command's error.
SpeechEnvelope dispatch(SpeechEngine& engine, const SpeechRequest& request, SpeechEnvelopeWriter& writer);

// Writes a request's reply; a reply the writer cannot encode (a model's non-finite number)
// is answered with an error envelope instead, so the front end is never left waiting.
void writeReply(SpeechEnvelopeWriter& writer, const SpeechEnvelope& reply);

// Serve mode: answers every line of `inputFd` until its end.
void serve(SpeechEngine& engine, int inputFd, SpeechEnvelopeWriter& writer);

// The program: selects the mode from the arguments and returns the exit code.
int run(int argc, const char* const* argv, int inputFd = STDIN_FILENO, int outputFd = STDOUT_FILENO,
        int errorFd = STDERR_FILENO);

}  // namespace QuorvalenSpeechHelper
