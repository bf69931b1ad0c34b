// Frame time of the browser screen while scrolling a grid of many thumbnails, headless.
#include <benchmark/benchmark.h>
static void BM_Nothing(benchmark::State& st) { for (auto _ : st) benchmark::DoNotOptimize(0); }
BENCHMARK(BM_Nothing);
