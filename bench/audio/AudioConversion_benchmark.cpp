// Decoding and conversion to 16 kHz mono float32 of a 10-minute 44.1 kHz stereo file,
// against the ffmpeg command line doing the same conversion in the same run.
// Counter "ratio" = ffmpeg's time / ours (goal: at least 1.0).

#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/audio/BenchAudioFiles.h"
#include "speech/foundation/AudioConverter.h"

namespace {

// Length in seconds of every generated input; the rtf counter divides the mean time per iteration
// by it, so 0.3 s per run gives 0.0005.
constexpr double kSeconds = 600.0;

// Builds the three inputs once per process: the same 600 s, 44.1 kHz stereo signal as 16-bit WAV,
// 128 kbit/s MP3 and 128 kbit/s AAC. The destructor deletes the whole work folder with them.
struct Inputs {
  std::filesystem::path folder = voxl::bench::makeWorkFolder("voxl-bench-conversion");
  Inputs() {
    voxl::bench::makeAudioFile(folder / "talk.wav", kSeconds, 44100, 2, {"-c:a", "pcm_s16le"});
    voxl::bench::makeAudioFile(folder / "talk.mp3", kSeconds, 44100, 2, {"-c:a", "libmp3lame", "-b:a", "128k"});
    voxl::bench::makeAudioFile(folder / "talk.m4a", kSeconds, 44100, 2, {"-c:a", "aac", "-b:a", "128k"});
  }
  ~Inputs() { std::filesystem::remove_all(folder); }
};

// The function-local static makes the files on the first benchmark that asks for them, and the
// other two captures reuse them.
Inputs& inputs() {
  static Inputs made;
  return made;
}

// Wall time of one call of body in seconds, read on the steady clock so that clock adjustments
// cannot skew it.
double secondsOf(const auto& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ConvertFileTo16kMono(benchmark::State& state, const char* name) {
  const auto path = inputs().folder / name;
  const VoxLattice::AudioConverter converter;
  double ours = 0, tool = 0;
  std::size_t samples = 0;
  for (auto _ : state) {
    const double mine = secondsOf([&] {
      const auto out = converter.resampleAudioFile(path);
      samples = out.size();
      benchmark::DoNotOptimize(out.data());
    });
    // ffmpeg runs on one thread and writes mono 16 kHz float32 to /dev/null, so its time covers
    // only decoding and conversion. Its exit status is not checked.
    const double theirs = secondsOf([&] {
      voxl::bench::run({"ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i", path.string(), "-ac", "1", "-ar",
                        "16000", "-f", "f32le", "-y", "/dev/null"});
    });
    // Only our time is the reported iteration time, because of UseManualTime; ffmpeg's time feeds
    // only the counters.
    state.SetIterationTime(mine);
    ours += mine;
    tool += theirs;
  }
  state.counters["ours_s"] = ours / static_cast<double>(state.iterations());
  state.counters["ffmpeg_s"] = tool / static_cast<double>(state.iterations());
  // A ratio of totals over all iterations, above 1.0 when ours is faster. For example, 3.0 s for
  // ffmpeg against 1.5 s for ours gives 2.0.
  state.counters["ratio"] = tool / ours;
  state.counters["rtf"] = (ours / static_cast<double>(state.iterations())) / kSeconds;
  state.counters["samples"] = static_cast<double>(samples);
}

// Five fixed iterations per format keep the run short, since each iteration also runs ffmpeg over
// ten minutes of audio.
BENCHMARK_CAPTURE(BM_ConvertFileTo16kMono, wav, "talk.wav")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConvertFileTo16kMono, mp3, "talk.mp3")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConvertFileTo16kMono, m4a, "talk.m4a")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
