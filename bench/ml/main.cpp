// One benchmark program for the model runtime.
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
