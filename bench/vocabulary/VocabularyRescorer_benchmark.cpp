// The normalised forms of every term of a large custom vocabulary, as the term-centric
// rescoring builds them: each term's text and the aliases of the terms of the same text.
// The cost per term must not grow with the vocabulary (the complexity fit is O(N)).
#include <benchmark/benchmark.h>

#include "speech/vocabulary/VocabularyRescorer.h"

namespace {

using namespace VoxLattice;

VocabularyRescorer rescorerOf(std::int64_t termCount) {
  CustomVocabularyContext context;
  for (std::int64_t i = 0; i < termCount; ++i) {
    const std::string text = "Term" + std::to_string(i);
    context.terms.emplace_back(text, std::nullopt, std::vector<std::string>{text + " alias", "alias " + text});
  }
  return VocabularyRescorer(std::move(context), VocabularyRescorer::Config{}, nullptr);
}

void BM_NormalizedFormsOfEveryTerm(benchmark::State& state) {
  const VocabularyRescorer rescorer = rescorerOf(state.range(0));
  for (auto _ : state) {
    std::size_t forms = 0;
    for (const CustomVocabularyTerm& term : rescorer.vocabulary().terms) {
      forms += rescorer.buildNormalizedForms(term).size();
    }
    benchmark::DoNotOptimize(forms);
  }
  state.SetComplexityN(state.range(0));
  state.counters["terms"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_NormalizedFormsOfEveryTerm)
    ->RangeMultiplier(4)
    ->Range(2000, 128000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
