// Spotting 1,000 vocabulary terms (4 to 10 tokens each) in one hour of CTC
// log-probabilities: 45,113 frames of 0.0798 s over 1,025 classes, the shape the 110M
// companion model gives. The matrix is a log-softmax of random logits, made once.
#include <benchmark/benchmark.h>

#include <random>

#include "speech/vocabulary/CtcKeywordSpotter.h"

namespace {

using namespace VoxLattice;

constexpr double kFrameSeconds = 240000.0 / 188.0 / 16000.0;
constexpr int kClasses = 1025;

const CtcLogProbs& hourOfLogProbs() {
  static const CtcLogProbs matrix = [] {
    const auto frames = static_cast<size_t>(3600.0 / kFrameSeconds);
    std::mt19937 random(7);
    std::normal_distribution<float> logit(0.0f, 2.0f);
    CtcLogProbs raw(frames, std::vector<float>(kClasses));
    for (auto& row : raw)
      for (float& v : row) v = logit(random);
    return CtcKeywordSpotter::applyLogSoftmax(raw, ContextBiasingConstants::defaultBlankId);
  }();
  return matrix;
}

CustomVocabularyContext thousandTerms() {
  std::mt19937 random(11);
  std::uniform_int_distribution<int> length(4, 10);
  std::uniform_int_distribution<std::int64_t> token(0, kClasses - 2);
  CustomVocabularyContext context;
  for (int i = 0; i < 1000; ++i) {
    std::vector<std::int64_t> ids(static_cast<size_t>(length(random)));
    for (auto& id : ids) id = token(random);
    context.terms.emplace_back("term" + std::to_string(i), std::nullopt, std::nullopt, std::nullopt, ids);
  }
  return context;
}

void BM_SpotThousandTermsInOneHour(benchmark::State& state) {
  const CtcLogProbs& matrix = hourOfLogProbs();
  const CustomVocabularyContext vocabulary = thousandTerms();
  // Spotting a given matrix uses no model.
  const CtcKeywordSpotter spotter(CtcModels{}, ContextBiasingConstants::defaultBlankId);
  for (auto _ : state) {
    auto result = spotter.spotKeywordsFromLogProbs(matrix, kFrameSeconds, vocabulary);
    benchmark::DoNotOptimize(result.detections.data());
  }
  state.counters["frames"] = static_cast<double>(matrix.size());
  state.counters["terms"] = static_cast<double>(vocabulary.terms.size());
}
BENCHMARK(BM_SpotThousandTermsInOneHour)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
