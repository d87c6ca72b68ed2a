// Loading the two pinyin dictionary files at a realistic size: 400,000 phrases of two to
// four hanzi and 40,000 single hanzi with one to three readings each, written once to a
// temporary folder. Goal: under 0.5 s per load on one thread.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/tts/MandarinBenchText.h"
#include "speech/tts/frontend/mandarin/MandarinPinyinDict.h"
#include "testing/TempDir.h"

namespace {

using VoxLattice::MandarinPinyinDict;

constexpr int kPhraseCount = 400'000;
constexpr int kSingleCount = 40'000;

using voxl::bench::threeByteUtf8;

const std::vector<std::string>& kReadings = voxl::bench::mandarinReadings();

// Writes both files once in its constructor; dir precedes the paths so it exists when they are
// formed.
struct Files {
  voxl::testing::TempDir dir;
  std::filesystem::path singles = dir.path() / "pinyin_single.bin";
  std::filesystem::path phrases = dir.path() / "pinyin_phrases.bin";

  Files() {
    std::mt19937 random(7);
    std::uniform_int_distribution<std::uint32_t> hanzi(0x4E00, 0x9FA5);
    std::uniform_int_distribution<size_t> reading(0, kReadings.size() - 1);
    std::string data;
    for (int i = 0; i < kSingleCount; ++i) {
      // Singles take consecutive scalars from 0x4E00, so all 40,000 are distinct; count cycles 1,
      // 2, 3.
      const std::uint32_t scalar = 0x4E00 + static_cast<std::uint32_t>(i);
      const int count = 1 + i % 3;
      // Header of five bytes: the scalar's low and high byte, two zero bytes, then the reading
      // count; i = 0 gives 00 4E 00 00 01.
      data.append({static_cast<char>(scalar), static_cast<char>(scalar >> 8), 0, 0, static_cast<char>(count)});
      for (int r = 0; r < count; ++r) {
        const std::string& text = kReadings[reading(random)];
        // Each reading is stored as a one-byte length followed by its text.
        data.push_back(static_cast<char>(text.size()));
        data += text;
      }
    }
    std::ofstream(singles, std::ios::binary) << data;
    data.clear();
    for (int i = 0; i < kPhraseCount; ++i) {
      // Phrases cycle through 2, 3 and 4 hanzi of three-byte UTF-8 each, so 6, 9 or 12 bytes.
      const int length = 2 + i % 3;
      std::string phrase;
      for (int c = 0; c < length; ++c) phrase += threeByteUtf8(hanzi(random));
      // Phrase byte length as two bytes with the second always zero, then the phrase text and one
      // reading per hanzi.
      data.push_back(static_cast<char>(phrase.size()));
      data.push_back(0);
      data += phrase;
      data.push_back(static_cast<char>(length));
      for (int c = 0; c < length; ++c) {
        const std::string& text = kReadings[reading(random)];
        data.push_back(static_cast<char>(text.size()));
        data += text;
      }
    }
    std::ofstream(phrases, std::ios::binary) << data;
  }
};

void BM_LoadRealisticDictionaries(benchmark::State& state) {
  // Static, so the files are written once on the first run, before any timed iteration.
  static const Files files;
  std::size_t phrases = 0;
  for (auto _ : state) {
    // Held in an optional so reset can destroy it while timing is paused.
    std::optional<MandarinPinyinDict> dict(MandarinPinyinDict::load(files.singles, files.phrases));
    phrases = dict->phrases().size();
    benchmark::DoNotOptimize(dict->maxPhraseCharCount());
    // Freeing the tables is not part of loading them.
    state.PauseTiming();
    dict.reset();
    state.ResumeTiming();
  }
  state.counters["phrases"] = static_cast<double>(phrases);
  state.counters["bytes"] =
      static_cast<double>(std::filesystem::file_size(files.singles) + std::filesystem::file_size(files.phrases));
}
BENCHMARK(BM_LoadRealisticDictionaries)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
