// The effects' figures on 4000 x 3000 images, one thread, each beside a warm memcpy of the
// result's pixel bytes in the same run: mosaic, emboss, image addition and the filters.

#include "benchutil.h"

namespace
{

const int32_t W = 4000, H = 3000;

void
BM_WarmMemcpy24(benchmark::State &state)
{
    BenchWarmMemcpy(state, BenchPixelBytes(24));
}
BENCHMARK(BM_WarmMemcpy24)->Unit(benchmark::kMillisecond);

void
BM_WarmMemcpy8(benchmark::State &state)
{
    BenchWarmMemcpy(state, BenchPixelBytes(8));
}
BENCHMARK(BM_WarmMemcpy8)->Unit(benchmark::kMillisecond);

// InPlace: times fn(h) on a fresh copy of the image each iteration (the refill is not timed).
template <typename FN>
void
InPlace(benchmark::State &state, int32_t nBitCount, bool bGray, FN fn)
{
    std::vector<uint8_t> bytes = BenchDibBytes(nBitCount, W, H, bGray);
    HGLOBAL h = BenchBlock(bytes);
    for (auto _ : state)
    {
        state.PauseTiming();
        BenchRefill(h, bytes);
        state.ResumeTiming();
        int32_t nResult = fn(h);
        if (nResult != 1)
            state.SkipWithError("the operation failed");
        benchmark::DoNotOptimize(nResult);
    }
    state.counters["ns_per_pixel"] =
        benchmark::Counter((double)W * H * state.iterations(),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    GlobalFree(h);
}

void
BM_FilterBlur24(benchmark::State &state)
{
    InPlace(state, 24, false, [](HGLOBAL h) { return LumoFilter(h, 0, 0, FILTER_BLUR); });
}
BENCHMARK(BM_FilterBlur24)->Unit(benchmark::kMillisecond);

void
BM_FilterBlur8(benchmark::State &state)
{
    InPlace(state, 8, true, [](HGLOBAL h) { return LumoFilter(h, 0, 0, FILTER_BLUR); });
}
BENCHMARK(BM_FilterBlur8)->Unit(benchmark::kMillisecond);

void
BM_FilterBlurKind24(benchmark::State &state)
{
    int32_t nKind = (int32_t)state.range(0);
    InPlace(state, 24, false, [nKind](HGLOBAL h) { return LumoFilter(h, 0, 0, nKind); });
}
BENCHMARK(BM_FilterBlurKind24)
    ->Arg(FILTER_BLUR_HORIZONTAL)
    ->Arg(FILTER_BLUR_VERTICAL)
    ->Unit(benchmark::kMillisecond);

void
BM_FilterEdge24(benchmark::State &state)
{
    InPlace(state, 24, false, [](HGLOBAL h) { return LumoFilter(h, 0, 0, FILTER_EDGE); });
}
BENCHMARK(BM_FilterEdge24)->Unit(benchmark::kMillisecond);

void
BM_FilterLaplacian24(benchmark::State &state)
{
    InPlace(state, 24, false, [](HGLOBAL h) { return LumoFilter(h, 0, 0, FILTER_LAPLACIAN); });
}
BENCHMARK(BM_FilterLaplacian24)->Unit(benchmark::kMillisecond);

void
BM_Emboss8(benchmark::State &state)
{
    InPlace(state, 8, true, [](HGLOBAL h) { return LumoEmboss(h, 0, 0); });
}
BENCHMARK(BM_Emboss8)->Unit(benchmark::kMillisecond);

void
BM_Mosaic24(benchmark::State &state)
{
    int32_t n = (int32_t)state.range(0);
    InPlace(state, 24, false, [n](HGLOBAL h) { return LumoMosaic(h, 0, 0, n); });
}
BENCHMARK(BM_Mosaic24)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

void
BM_Mosaic8(benchmark::State &state)
{
    InPlace(state, 8, false, [](HGLOBAL h) { return LumoMosaic(h, 0, 0, 8); });
}
BENCHMARK(BM_Mosaic8)->Unit(benchmark::kMillisecond);

// BM_ImageAdd: a 4000 x 3000 image and a 2000 x 3000 one at (2000, 0), both of the given depth:
// the canvas is 4000 x 3000, 24 bits, each half showing one input. The inputs are rebuilt
// outside the timing, as the call consumes them.
void
BM_ImageAdd(benchmark::State &state)
{
    int32_t nBitCount = (int32_t)state.range(0);
    std::vector<uint8_t> first = BenchDibBytes(nBitCount, W, H, false, 1);
    std::vector<uint8_t> second = BenchDibBytes(nBitCount, W / 2, H, false, 2);
    for (auto _ : state)
    {
        state.PauseTiming();
        HGLOBAL h1 = BenchBlock(first), h2 = BenchBlock(second);
        state.ResumeTiming();
        HGLOBAL hCanvas = LumoImageAdd(h1, h2, W / 2, 0, 1, 2, 3, 0, 0);
        state.PauseTiming();
        if (hCanvas == h1)
        {
            state.SkipWithError("the composition failed");
            GlobalFree(h1);
            GlobalFree(h2);
        }
        else
            GlobalFree(hCanvas);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ImageAdd)->Arg(24)->Arg(8)->Unit(benchmark::kMillisecond);

} // namespace
