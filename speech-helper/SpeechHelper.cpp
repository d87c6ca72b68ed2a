/*
 * Implements the program's two modes, chosen by run from the first argument. Transcribe mode
 * decodes all of the input as one request and writes the bare response. Serve mode reads request
 * lines and runs each through dispatch on one long-lived engine, answering with one envelope per
 * line. For long commands, serve starts a heartbeat task before dispatch and stops it before the
 * reply. Every line a request produces, warm-up progress included, goes through the one writer,
 * and the reply is the last of them. Failures in serve mode become error envelopes; in transcribe
 * mode they become one standard error line and exit code 1.
 */
#include "speech-helper/SpeechHelper.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/concurrency/SerialTimerQueue.h"
#include "platform/jsonlines/JsonLineEmitter.h"
#include "speech-helper/AsrProgressAggregator.h"
#include "speech-helper/HelperError.h"
#include "speech-helper/internal/LineReader.h"
#include "speech/foundation/AppLogger.h"

namespace QuorvalenSpeechHelper {
namespace {

constexpr const char* kUsage = "Usage: quorvalen-speech-helper transcribe|serve";
// A reply the writer refused (a model handed back a non-finite number): the front end
// still gets an answer to its request.
constexpr const char* kUnencodableReply = "The reply could not be encoded as JSON (it holds a non-finite number)";

const VoxLattice::AppLogger& logger() {
  static const VoxLattice::AppLogger instance{"SpeechHelper"};
  return instance;
}

// Turns a caught exception into its message; anything not derived from std::exception reads as
// "Unknown error".
std::string errorText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

void reportFatal(int errorFd, const std::string& text) {
  platform::concurrency::writeFully(errorFd, "quorvalen-speech-helper: " + text + "\n");
}

// Builds a fresh engine for the single request. Any failure, from decoding to writing, ends up on
// errorFd and gives exit code 1.
int transcribeMode(int inputFd, int outputFd, int errorFd) {
  try {
    const auto request = SpeechRequest::decode(internal::readAll(inputFd));
    SpeechEngine engine;
    const SpeechResponse response = engine.transcribe(request);
    // Serializes the bare response, not an envelope, and adds no line feed.
    const std::string bytes = platform::concurrency::JsonLineEmitter::serialize(nlohmann::ordered_json(response));
    // An empty result means the response could not be encoded; throwing routes it through the same
    // standard error report as every other failure here.
    if (bytes.empty()) throw HelperError(kUnencodableReply);
    platform::concurrency::writeFully(outputFd, bytes);
    return 0;
  } catch (...) {
    reportFatal(errorFd, errorText(std::current_exception()));
    return 1;
  }
}

}  // namespace

HeartbeatTask::HeartbeatTask(SpeechEnvelopeWriter& writer, std::chrono::milliseconds interval)
    : HeartbeatTask(writer,
                    std::make_unique<platform::concurrency::SerialTimerQueue>("quorvalen.speechhelper.heartbeat"),
                    nullptr, interval) {}

HeartbeatTask::HeartbeatTask(SpeechEnvelopeWriter& writer, platform::concurrency::TimerQueue& queue,
                             std::chrono::milliseconds interval)
    : HeartbeatTask(writer, nullptr, &queue, interval) {}

// ownQueue_ is declared before queue_, so it is initialized first and queue_ can bind to
// *ownQueue_ when no queue is passed. Reordering those members would dereference an empty pointer.
// The public constructors pass exactly one of ownQueue and queue.
HeartbeatTask::HeartbeatTask(SpeechEnvelopeWriter& writer, std::unique_ptr<platform::concurrency::TimerQueue> ownQueue,
                             platform::concurrency::TimerQueue* queue, std::chrono::milliseconds interval)
    : ownQueue_(std::move(ownQueue)),
      queue_(queue != nullptr ? *queue : *ownQueue_),
      writer_(writer),
      start_(queue_.now()),
      interval_(interval) {
  // The first line goes out before the command can write anything (such as warm-up
  // progress), and even when the task is stopped at once.
  writer_.write(SpeechEnvelope::heartbeat(0));
  // timer_ is set on the queue, the same place beat() and stop() touch it.
  queue_.sync([this] { timer_ = queue_.after(interval_, [this] { beat(); }); });
}

void HeartbeatTask::beat() {
  // A beat already due when stop() ran finds stopped_ set, writes nothing and schedules no further
  // beat.
  if (stopped_) return;
  const std::chrono::duration<double> elapsed = queue_.now() - start_;
  // start_ and now() both come from the queue's clock. The clamp keeps elapsed_seconds at zero
  // rather than negative if that clock reads earlier than start_.
  writer_.write(SpeechEnvelope::heartbeat(std::max(elapsed.count(), 0.0)));
  // Each beat schedules the next one, so beats are spaced one interval apart, measured from when
  // the previous beat ran.
  timer_ = queue_.after(interval_, [this] { beat(); });
}

HeartbeatTask::~HeartbeatTask() { stop(); }

// Running on the queue means stop returns only after a beat in progress has finished. Calling it
// twice, as serve and the destructor do, is harmless, since the timer is already reset.
void HeartbeatTask::stop() {
  queue_.sync([this] {
    stopped_ = true;
    if (timer_) queue_.cancel(*timer_);
    timer_.reset();
  });
}

std::unique_ptr<HeartbeatTask> startHeartbeatTask(const SpeechRequest& request, SpeechEnvelopeWriter& writer) {
  // Example: a request with no command and one with "bogus" both run as transcribe in dispatch.
  // Only the first finds its command in kHeartbeatCommands and gets a heartbeat.
  const std::string command = request.command.value_or("transcribe");
  if (std::find(kHeartbeatCommands.begin(), kHeartbeatCommands.end(), command) == kHeartbeatCommands.end()) {
    return nullptr;
  }
  return std::make_unique<HeartbeatTask>(writer);
}

SpeechEnvelope dispatch(SpeechEngine& engine, const SpeechRequest& request, SpeechEnvelopeWriter& writer) {
  const std::string command = request.command.value_or("transcribe");
  if (command == "warmup") {
    AsrProgressAggregator aggregator;
    // Progress lines go out through the same writer while warm-up runs, after the heartbeat's
    // first line and before the reply; the aggregator lives for this request only.
    engine.warmUp(request, [&](const VoxLattice::DownloadUtils::DownloadProgress& progress) {
      writer.write(aggregator.envelope(progress));
    });
    return SpeechEnvelope{.ok = true};
  }
  if (command == "diarize") return SpeechEnvelope{.ok = true, .diarization = engine.diarize(request)};
  if (command == "vad_segment") return SpeechEnvelope{.ok = true, .vad = engine.vadSegment(request)};
  if (command == "vad_stream_open") {
    engine.vadStreamOpen(request);
    return SpeechEnvelope{.ok = true};
  }
  if (command == "vad_stream_chunk") return SpeechEnvelope{.ok = true, .vad = engine.vadStreamChunk(request)};
  if (command == "vad_stream_close") {
    engine.vadStreamClose(request);
    return SpeechEnvelope{.ok = true};
  }
  // "transcribe", and any command this program does not know.
  return SpeechEnvelope{.ok = true, .result = engine.transcribe(request)};
}

void serve(SpeechEngine& engine, int inputFd, SpeechEnvelopeWriter& writer) {
  internal::LineReader reader(inputFd, kMaxRequestLineBytes);
  while (auto line = reader.next()) {
    // An overlong line is answered and skipped without being decoded.
    if (line->tooLong) {
      writer.write(
          SpeechEnvelope::failure("Request line is longer than " + std::to_string(kMaxRequestLineBytes) + " bytes"));
      continue;
    }
    SpeechRequest request;
    try {
      request = SpeechRequest::decode(line->text);
    } catch (...) {
      // A request that does not decode gets its error at once, with no heartbeat.
      writer.write(SpeechEnvelope::failure(errorText(std::current_exception())));
      continue;
    }

    // Started before dispatch so that its first line precedes anything the command writes.
    auto heartbeat = startHeartbeatTask(request, writer);
    SpeechEnvelope reply;
    try {
      // Errors thrown by the command become the reply rather than ending the loop.
      reply = dispatch(engine, request, writer);
    } catch (...) {
      reply = SpeechEnvelope::failure(errorText(std::current_exception()));
    }
    // Stopping before the reply is written keeps any heartbeat from following it; the task itself
    // is destroyed at the end of the iteration.
    if (heartbeat) heartbeat->stop();
    writeReply(writer, reply);
  }
}

void writeReply(SpeechEnvelopeWriter& writer, const SpeechEnvelope& reply) {
  if (writer.write(reply)) return;
  logger().error(std::string("Reply replaced by an error: ") + kUnencodableReply);
  // The fixed message takes the reply's place, so the front end still gets one answer for its
  // request.
  writer.write(SpeechEnvelope::failure(kUnencodableReply));
}

int run(int argc, const char* const* argv, int inputFd, int outputFd, int errorFd) {
  // Only argv[1] selects the mode, compared exactly and case-sensitively; any later arguments are
  // ignored.
  const std::string_view mode = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  if (argc > 1 && mode == "transcribe") return transcribeMode(inputFd, outputFd, errorFd);
  if (argc > 1 && mode == "serve") {
    try {
      SpeechEngine engine;
      SpeechEnvelopeWriter writer(outputFd);
      serve(engine, inputFd, writer);
      return 0;
    } catch (...) {
      // Failures outside a single request, such as building the engine, end serve mode with exit
      // code 1.
      reportFatal(errorFd, errorText(std::current_exception()));
      return 1;
    }
  }
  reportFatal(errorFd, kUsage);
  return 1;
}

}  // namespace QuorvalenSpeechHelper
