// The Mandarin pipeline on 1,000 characters of mixed text (hanzi, dictionary phrases,
// punctuation, Latin letters and digits) with dictionaries of realistic size: 400,000
// phrases of two to four hanzi and 27,494 single hanzi (the unified ideographs and
// extension A), two thirds of them with two or three readings. Without the polyphone classifier, and with the small
// test classifier (one prediction at length 512 per polyphonic character). Goal: above 20,000 characters per second
// without the classifier.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "bench/tts/MandarinBenchText.h"
#include "platform/ml/MLModel.h"
#include "speech/tts/frontend/mandarin/MandarinG2P.h"
#include "speech/tts/frontend/mandarin/MandarinNumberNormalizer.h"
#include "testing/MandarinModelBuilder.h"
#include "testing/TempDir.h"

namespace {

using namespace VoxLattice;

// 400,000 phrases are generated, with lengths cycling through 2, 3 and 4 hanzi.
constexpr int kPhraseCount = 400'000;
constexpr int kTextChars = 1'000;

using voxl::bench::threeByteUtf8;

// mandarinReadings keeps its list in a function-local static, so binding this reference during
// static initialisation builds it on first use.
const std::vector<std::string>& kReadings = voxl::bench::mandarinReadings();
// Each polyphonic hanzi gets two of these labels, chosen by cycling through the list by index.
const std::vector<std::string> kLabels = {"ㄓㄨㄥ", "ㄓㄨㄥˋ", "ㄍㄨㄛˊ", "ㄖㄣˊ", "ㄉㄜ˙", "ㄕˋ", "ㄧ", "ㄅㄨˋ"};

struct Resources {
  voxl::testing::TempDir dir;
  std::string text;
  std::size_t polyphonic = 0;
  std::optional<MandarinG2P> dictOnly;
  std::optional<MandarinG2P> withG2pw;

  Resources() {
    std::mt19937 random(11);
    std::uniform_int_distribution<std::size_t> reading(0, kReadings.size() - 1);
    voxl::testing::MandarinFixture fixture;
    fixture.vocab = {"[PAD]", "[UNK]", "[CLS]", "[SEP]"};
    std::vector<std::uint32_t> scalars;
    // 0x4E00–0x9FA5 holds 20,902 scalars and 0x3400–0x4DBF holds 6,592, which gives the 27,494
    // single hanzi.
    for (std::uint32_t c = 0x4E00; c <= 0x9FA5; ++c) scalars.push_back(c);
    for (std::uint32_t c = 0x3400; c <= 0x4DBF; ++c) scalars.push_back(c);
    for (int i = 0; i < static_cast<int>(scalars.size()); ++i) {
      const std::uint32_t scalar = scalars[static_cast<std::size_t>(i)];
      std::vector<std::string> readings;
      // i % 3 gives 1, 2 or 3 readings, so two of every three scalars are polyphonic. For example,
      // i = 4 gets 2 readings.
      for (int r = 0; r < 1 + i % 3; ++r) readings.push_back(kReadings[reading(random)]);
      if (readings.size() >= 2) {
        for (int r = 0; r < 2; ++r)
          fixture.polyphones.emplace_back(threeByteUtf8(scalar), kLabels[(i + r) % kLabels.size()]);
      }
      fixture.singles.emplace_back(scalar, std::move(readings));
      // Only the first 2,000 scalars join the vocabulary, after the four special tokens.
      if (i < 2000) fixture.vocab.push_back(threeByteUtf8(scalar));
    }
    std::uniform_int_distribution<std::uint32_t> hanzi(0x4E00, 0x9FA5);
    for (int i = 0; i < kPhraseCount; ++i) {
      const int length = 2 + i % 3;
      std::string phrase;
      std::vector<std::string> readings;
      for (int c = 0; c < length; ++c) {
        phrase += threeByteUtf8(hanzi(random));
        readings.push_back(kReadings[reading(random)]);
      }
      fixture.phrases.emplace_back(std::move(phrase), std::move(readings));
    }
    fixture.scores = {{{"[SEP]", kLabels[1]}, 1.0f}};
    voxl::testing::writeMandarinFiles(dir.path(), fixture);
    const auto model = voxl::testing::writeMandarinG2pwModel(dir.path(), fixture);

    // Mixed text: a third dictionary phrases, the rest single hanzi with punctuation,
    // Latin words and digits between them.
    std::uniform_int_distribution<int> kind(0, 99);
    std::uniform_int_distribution<std::size_t> phrase(0, fixture.phrases.size() - 1);
    int chars = 0;
    // The loop stops once at least 1,000 characters are counted, so the last piece can overshoot.
    // At 998, a four-hanzi phrase brings the count to 1,002, but the rate below still uses
    // kTextChars.
    while (chars < kTextChars) {
      const int k = kind(random);
      if (k < 10) {
        const auto& [words, readings] = fixture.phrases[phrase(random)];
        this->text += words;
        // A phrase counts as one character per reading, which is one per hanzi.
        chars += static_cast<int>(readings.size());
      } else if (k < 82) {
        this->text += threeByteUtf8(hanzi(random));
        chars += 1;
      } else if (k < 92) {
        this->text += k % 2 ? "，" : "。";
        chars += 1;
      } else if (k < 97) {
        this->text += "ok";
        chars += 2;
      } else {
        this->text += "7";
        chars += 1;
      }
    }
    // Each G2P gets its own dictionary, loaded from the same two files.
    auto dict = [&] {
      return MandarinPinyinDict::load(dir.path() / "pinyin_single.bin", dir.path() / "pinyin_phrases.bin");
    };
    // With no classifier, this instance uses the dictionaries alone.
    dictOnly.emplace(dict(), std::nullopt, nullptr);
    withG2pw.emplace(dict(), std::nullopt,
                     std::make_shared<MandarinG2pwModel>(
                         platform::ml::MLModel::load(model), MandarinBertTokenizer::load(dir.path() / "vocab.txt"),
                         MandarinPolyphoneCatalog::load(dir.path() / "POLYPHONIC_CHARS.txt"),
                         MandarinBertTokenizer::defaultMaxLength));
  }
};

// The benchmark functions call this before run, so the lengthy construction happens before any
// timed loop.
const Resources& resources() {
  static const Resources instance;
  return instance;
}

void run(benchmark::State& state, const MandarinG2P& g2p) {
  std::size_t outputBytes = 0;
  for (auto _ : state) {
    const std::string phonemes = g2p.phonemize(resources().text);
    outputBytes = phonemes.size();
    benchmark::DoNotOptimize(phonemes.data());
  }
  // The rate is iterations × 1,000 characters divided by the elapsed time.
  state.counters["chars/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kTextChars, benchmark::Counter::kIsRate);
  // This is the output size from the last iteration. Every iteration phonemizes the same text.
  state.counters["outputBytes"] = static_cast<double>(outputBytes);
}

void BM_PhonemizeDictionariesOnly(benchmark::State& state) { run(state, *resources().dictOnly); }
BENCHMARK(BM_PhonemizeDictionariesOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PhonemizeWithClassifier(benchmark::State& state) {
  run(state, *resources().withG2pw);
  // The text's characters are single scalars, so its scalars are its characters.
  const std::string normalized = MandarinG2P::normalizeText(MandarinNumberNormalizer::normalize(resources().text));
  std::vector<std::string> chars;
  for (std::size_t i = 0; i < normalized.size();) {
    const auto lead = static_cast<unsigned char>(normalized[i]);
    // The sequence length comes from the lead byte alone: below 0x80 is one byte, below 0xE0 two,
    // below 0xF0 three, and otherwise four. For example, 0xE4 starts a three-byte hanzi.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    chars.push_back(normalized.substr(i, length));
    i += length;
  }
  // The classifier prediction count comes from segment's targets. It is computed after the timed
  // run, so it does not affect the measured rate.
  state.counters["predictions"] = static_cast<double>(resources().withG2pw->segment(chars).targets.size());
}
BENCHMARK(BM_PhonemizeWithClassifier)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
