// The Mandarin number normaliser on one 200-character utterance with dates, clock times,
// money, percentages, fractions and decimals. Goal: under 1 ms per call on one thread.

#include <benchmark/benchmark.h>

#include <string>

#include "speech/tts/frontend/mandarin/MandarinNumberNormalizer.h"

namespace {

using VoxLattice::MandarinNumberNormalizer;

// 200 user-perceived characters.
const std::string kUtterance =
    "会议定于2024年3月5号上午9:30开始，预计持续到11:45:30。去年的营业额是¥12345678.90，比前年增长了12.5%，"
    "其中海外收入为$3500000，欧洲市场贡献了€1200.75，英国市场为£860。董事会批准了3/4的预算，剩余资金约"
    "0.05亿元。新办公室面积为1050平方米，员工人数从110人增加到100010人，项目编号2024-03-05，截止日期为"
    "2025/6/30。";

void BM_NormalizeUtterance(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string out = MandarinNumberNormalizer::normalize(kUtterance);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["output_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUtterance.size()));
}
BENCHMARK(BM_NormalizeUtterance)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
