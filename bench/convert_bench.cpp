// Colour-depth conversion figures on a 4000 x 3000 source, each in nanoseconds per pixel beside a
// warm memcpy of the same source pixel bytes in the same run. Every call consumes its source, so
// each iteration gets a fresh block (built outside the timing) and frees the result outside it.

#include "benchutil.h"

namespace
{

const int32_t BENCH_WIDTH = 4000;
const int32_t BENCH_HEIGHT = 3000;
const double BENCH_PIXELS = (double)BENCH_WIDTH * BENCH_HEIGHT;

void
SetPerPixel(benchmark::State &state)
{
    state.counters["per_pixel"] = benchmark::Counter(
        BENCH_PIXELS, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Memcpy of the source pixel bytes of a depth: the baseline of every figure of that source.
void
BM_Memcpy(benchmark::State &state)
{
    BenchWarmMemcpy(state, BenchPixelBytes((int32_t)state.range(0), BENCH_WIDTH, BENCH_HEIGHT));
    SetPerPixel(state);
}
BENCHMARK(BM_Memcpy)->ArgName("bits")->Arg(1)->Arg(4)->Arg(8)->Arg(24)->Unit(
    benchmark::kMillisecond);

// One conversion: source depth, target depth, fixed-palette flag, dither flag.
void
BM_Convert(benchmark::State &state)
{
    int32_t nSrc = (int32_t)state.range(0), nDst = (int32_t)state.range(1);
    int32_t bFixed = (int32_t)state.range(2), bDither = (int32_t)state.range(3);
    std::vector<uint8_t> src = BenchDibBytes(nSrc, BENCH_WIDTH, BENCH_HEIGHT);
    for (auto _ : state)
    {
        state.PauseTiming();
        HGLOBAL h = BenchBlock(src);
        state.ResumeTiming();
        HGLOBAL hNew = LumoConvertColor(h, nDst, bFixed, bDither, 0, 0);
        benchmark::DoNotOptimize(hNew);
        state.PauseTiming();
        if (hNew == h)
            state.SkipWithError("conversion failed");
        GlobalFree(hNew);
        state.ResumeTiming();
    }
    SetPerPixel(state);
}
BENCHMARK(BM_Convert)
    ->ArgNames({"src", "dst", "fixed", "dither"})
    ->Args({8, 24, 0, 0}) // expansion
    ->Args({1, 8, 0, 0})  // expansion
    ->Args({4, 24, 0, 0}) // expansion
    ->Args({24, 8, 1, 1}) // cube, dithered
    ->Args({24, 8, 1, 0}) // cube, nearest
    ->Args({24, 8, 0, 1}) // median cut 256, dithered
    ->Args({24, 8, 0, 0}) // median cut 256, nearest
    ->Args({24, 4, 1, 1}) // 16 standard colours, dithered
    ->Args({24, 4, 0, 1}) // median cut 16, dithered
    ->Args({8, 4, 1, 1})  // 16 standard colours, dithered
    ->Args({8, 4, 0, 1})  // popularity 16, dithered
    ->Args({24, 1, 1, 1}) // black and white, dithered
    ->Args({24, 1, 1, 0}) // black and white, nearest
    ->Args({8, 1, 1, 1})  // black and white from a palette, dithered
    ->Args({4, 1, 1, 1})  // black and white from 16 colours, dithered
    ->Unit(benchmark::kMillisecond);

// The expansion of an 8-bit grey image (colour i = i, i, i) to 24 bits, which has a kernel of its
// own.
void
BM_ExpandGray8To24(benchmark::State &state)
{
    std::vector<uint8_t> src = BenchDibBytes(8, BENCH_WIDTH, BENCH_HEIGHT, true);
    for (auto _ : state)
    {
        state.PauseTiming();
        HGLOBAL h = BenchBlock(src);
        state.ResumeTiming();
        HGLOBAL hNew = LumoConvertColor(h, 24, 0, 0, 0, 0);
        benchmark::DoNotOptimize(hNew);
        state.PauseTiming();
        if (hNew == h)
            state.SkipWithError("conversion failed");
        GlobalFree(hNew);
        state.ResumeTiming();
    }
    SetPerPixel(state);
}
BENCHMARK(BM_ExpandGray8To24)->Unit(benchmark::kMillisecond);

} // namespace
