// The serve loop's own work for one warm transcribe request of 1 s of audio, without the
// recogniser: decoding the request line, starting and stopping the heartbeat, grouping the
// tokens into words, building the response and writing the envelope line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <fstream>

#include "speech-helper/SpeechEngine.h"
#include "speech-helper/SpeechHelper.h"
#include "testing/ParakeetModelBuilder.h"
#include "testing/TempDir.h"
#include "testing/WavFile.h"

namespace QuorvalenSpeechHelper {
namespace {

// About what 1 s of speech gives: three words of eight tokens.
VoxLattice::ASRResult oneSecondResult() {
  // The result's duration is 1.0 s, matching the audio length the request stands for.
  VoxLattice::ASRResult result{.text = "the quarterly numbers", .confidence = 0.92f, .duration = 1.0};
  std::vector<VoxLattice::TokenTiming> tokens;
  const char* pieces[] = {"▁the", "▁quar", "ter", "ly", "▁num", "b", "er", "s"};
  for (int i = 0; i < 8; ++i) {
    // Token i has id 100 + i and spans 0.08 + 0.11i to 0.16 + 0.11i s. Each token lasts 0.08 s,
    // and the last one (i = 7) ends at 0.93 s, inside the duration. The pieces that start with "▁"
    // begin the three words.
    tokens.push_back({pieces[i], 100 + i, 0.08 + 0.11 * i, 0.16 + 0.11 * i, 0.9f});
  }
  result.tokenTimings = tokens;
  return result;
}

void BM_ProtocolPerTranscribeRequest(benchmark::State& state) {
  // The envelope lines go to /dev/null, so writing costs a real system call but nothing reads
  // them. The descriptor is closed after the loop.
  const int out = open("/dev/null", O_WRONLY);
  SpeechEnvelopeWriter writer(out);
  const std::string line =
      R"({"command":"transcribe","audio_path":"/home/user/Recordings/meeting-2026-12-12.wav",)"
      R"("model_directory":"/home/user/.local/share/quorvalen/models/parakeet-tdt-0.6b-v3","language":"en"})";
  // The recogniser's output is built once, outside the timed loop. Only makeResponse's conversion
  // of it is measured.
  const auto result = oneSecondResult();
  for (auto _ : state) {
    const auto request = SpeechRequest::decode(line);
    // The heartbeat is started before the response is built and stopped before the reply is
    // written. This is the same order the whole-request benchmark below uses.
    auto heartbeat = startHeartbeatTask(request, writer);
    SpeechEnvelope reply{.ok = true, .result = SpeechEngine::makeResponse(result, request)};
    heartbeat->stop();
    benchmark::DoNotOptimize(writer.write(reply));
  }
  // Counting one item per iteration makes the reported rate requests per second.
  state.SetItemsProcessed(state.iterations());
  close(out);
}
BENCHMARK(BM_ProtocolPerTranscribeRequest)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Warm transcribe requests of 1 s of audio on the small models, whole (decode, heartbeat,
// recogniser, response, envelope) and the recogniser's call alone: the difference is the
// protocol's own cost per request.
class WarmTranscription {
 public:
  // The constructor makes the model repository and a 1 s WAV in a temporary folder, builds the
  // request line from their paths and warms the engine. Because the benchmarks construct the
  // fixture before their loops, none of this setup is timed.
  WarmTranscription() {
    models_ = voxl::testing::writeParakeetRepository(
        dir_.path(), {.version = voxl::testing::ParakeetVersion::v3, .vocabularyAsObject = true});
    audio_ = dir_.path() / "one-second.wav";
    // There are two bursts: token 12 over three frames starting at frame 2, and token 14 over two
    // frames starting at frame 7.
    writeWav(audio_,
             voxl::testing::parakeetToneBursts(
                 {{.frame = 2, .frames = 3, .token = 12}, {.frame = 7, .frames = 2, .token = 14}}, 12500 / 1000));
    line_ = R"({"command":"transcribe","audio_path":")" + audio_.string() + R"(","model_directory":")" +
            models_.string() + R"(","language":"en"})";
    engine_.warmUp(SpeechRequest::decode(line_), {});
  }
  SpeechEngine& engine() { return engine_; }
  const std::string& line() const { return line_; }
  const std::filesystem::path& audio() const { return audio_; }

 private:
  static void writeWav(const std::filesystem::path& file, const std::vector<float>& samples) {
    std::vector<float> padded = samples;
    // At 16 kHz, 16000 samples is 1 s. Shorter signals are padded with zeros and longer ones are
    // cut.
    padded.resize(16000, 0.0f);  // exactly 1 s
    voxl::testing::writePcm16Wav(file, padded);
  }

  voxl::testing::TempDir dir_;
  std::filesystem::path models_;
  std::filesystem::path audio_;
  std::string line_;
  // engine_ is declared after dir_, so it is destroyed first, while the temporary folder still
  // exists.
  SpeechEngine engine_;
};

void BM_WarmTranscribeRequest(benchmark::State& state) {
  WarmTranscription fixture;
  const int out = open("/dev/null", O_WRONLY);
  SpeechEnvelopeWriter writer(out);
  for (auto _ : state) {
    const auto request = SpeechRequest::decode(fixture.line());
    auto heartbeat = startHeartbeatTask(request, writer);
    // dispatch runs the recogniser, so this loop measures the protocol work and the recognition
    // together.
    const SpeechEnvelope reply = dispatch(fixture.engine(), request, writer);
    heartbeat->stop();
    writeReply(writer, reply);
  }
  state.SetItemsProcessed(state.iterations());
  close(out);
}
BENCHMARK(BM_WarmTranscribeRequest)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RecogniserCallAlone(benchmark::State& state) {
  WarmTranscription fixture;
  // This fetches the manager that the fixture's warmUp already loaded, using the same request.
  auto& manager = fixture.engine().cachedAsrManager(SpeechRequest::decode(fixture.line()), {});
  for (auto _ : state) {
    // A fresh decoder state is made on every call, so each transcription starts from the beginning
    // as a new request would.
    auto decoderState = VoxLattice::TdtDecoderState::make(2);
    benchmark::DoNotOptimize(manager.transcribe(fixture.audio(), decoderState, VoxLattice::Language::english));
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_EngineTranscribeAlone(benchmark::State& state) {
  WarmTranscription fixture;
  const auto request = SpeechRequest::decode(fixture.line());
  for (auto _ : state) benchmark::DoNotOptimize(fixture.engine().transcribe(request));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineTranscribeAlone)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The registration order sets the run order, so this benchmark runs after
// BM_EngineTranscribeAlone.
BENCHMARK(BM_RecogniserCallAlone)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace QuorvalenSpeechHelper

BENCHMARK_MAIN();
