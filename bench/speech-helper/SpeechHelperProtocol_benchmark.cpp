// The serve loop's own work for one warm transcribe request of 1 s of audio, without the
// recogniser: decoding the request line, starting and stopping the heartbeat, grouping the
// tokens into words, building the response and writing the envelope line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "speech-helper/SpeechEngine.h"
#include "speech-helper/SpeechHelper.h"

namespace QuorvalenSpeechHelper {
namespace {

// About what 1 s of speech gives: three words of eight tokens.
VoxLattice::ASRResult oneSecondResult() {
  VoxLattice::ASRResult result{.text = "the quarterly numbers", .confidence = 0.92f, .duration = 1.0};
  std::vector<VoxLattice::TokenTiming> tokens;
  const char* pieces[] = {"▁the", "▁quar", "ter", "ly", "▁num", "b", "er", "s"};
  for (int i = 0; i < 8; ++i) {
    tokens.push_back({pieces[i], 100 + i, 0.08 + 0.11 * i, 0.16 + 0.11 * i, 0.9f});
  }
  result.tokenTimings = tokens;
  return result;
}

void BM_ProtocolPerTranscribeRequest(benchmark::State& state) {
  const int out = open("/dev/null", O_WRONLY);
  SpeechEnvelopeWriter writer(out);
  const std::string line =
      R"({"command":"transcribe","audio_path":"/home/user/Recordings/meeting-2026-12-12.wav",)"
      R"("model_directory":"/home/user/.local/share/quorvalen/models/parakeet-tdt-0.6b-v3","language":"en"})";
  const auto result = oneSecondResult();
  for (auto _ : state) {
    const auto request = SpeechRequest::decode(line);
    auto heartbeat = startHeartbeatTask(request, writer);
    SpeechEnvelope reply{.ok = true, .result = SpeechEngine::makeResponse(result, request)};
    heartbeat->stop();
    benchmark::DoNotOptimize(writer.write(reply));
  }
  state.SetItemsProcessed(state.iterations());
  close(out);
}
BENCHMARK(BM_ProtocolPerTranscribeRequest)->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace QuorvalenSpeechHelper

BENCHMARK_MAIN();
