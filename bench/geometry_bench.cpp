// Geometry figures: quarter turns, half turn and mirrors at every depth, and resizing to half
// and to double size at 24 bits, each beside a warm memcpy of the same source pixel bytes (of
// the result's pixel bytes for the resize) in the same run. One thread.

#include "benchutil.h"

namespace
{

void
BM_WarmMemcpy(benchmark::State &state)
{
    int32_t nBits = (int32_t)state.range(0);
    BenchWarmMemcpy(state,
                    BenchPixelBytes(nBits, (int32_t)state.range(1), (int32_t)state.range(2)));
}
BENCHMARK(BM_WarmMemcpy)
    ->ArgNames({"bits", "w", "h"})
    ->Args({24, 4000, 3000})
    ->Args({8, 4000, 3000})
    ->Args({4, 4000, 3000})
    ->Args({1, 8000, 6000})
    ->Args({24, 2000, 1500})
    ->Args({24, 8000, 6000})
    ->Unit(benchmark::kMillisecond);

// BM_Rotation: each call consumes its input and returns the turned image, which is the next
// call's input; a quarter turn thus alternates between w x h and h x w.
void
BM_Rotation(benchmark::State &state)
{
    int32_t nBits = (int32_t)state.range(0);
    int32_t nMode = (int32_t)state.range(3);
    HGLOBAL h = BenchBlock(BenchDibBytes(nBits, (int32_t)state.range(1), (int32_t)state.range(2)));
    for (auto _ : state)
    {
        HGLOBAL hOut = LumoRotation(h, 0, 0, nMode);
        if (hOut == h)
        {
            state.SkipWithError("LumoRotation failed");
            break;
        }
        h = hOut;
        benchmark::DoNotOptimize(h);
    }
    GlobalFree(h);
}
BENCHMARK(BM_Rotation)
    ->ArgNames({"bits", "w", "h", "mode"})
    ->Args({24, 4000, 3000, ROTATE_90_CW})
    ->Args({24, 4000, 3000, ROTATE_90_CCW})
    ->Args({8, 4000, 3000, ROTATE_90_CW})
    ->Args({8, 4000, 3000, ROTATE_90_CCW})
    ->Args({4, 4000, 3000, ROTATE_90_CW})
    ->Args({1, 8000, 6000, ROTATE_90_CW})
    ->Args({1, 8000, 6000, ROTATE_90_CCW})
    ->Args({24, 4000, 3000, ROTATE_180})
    ->Args({24, 4000, 3000, FLIP_VERTICAL})
    ->Args({24, 4000, 3000, FLIP_HORIZONTAL})
    ->Args({8, 4000, 3000, ROTATE_180})
    ->Args({8, 4000, 3000, FLIP_VERTICAL})
    ->Args({8, 4000, 3000, FLIP_HORIZONTAL})
    ->Args({4, 4000, 3000, ROTATE_180})
    ->Args({4, 4000, 3000, FLIP_VERTICAL})
    ->Args({4, 4000, 3000, FLIP_HORIZONTAL})
    ->Args({1, 8000, 6000, ROTATE_180})
    ->Args({1, 8000, 6000, FLIP_VERTICAL})
    ->Args({1, 8000, 6000, FLIP_HORIZONTAL})
    ->Unit(benchmark::kMillisecond);

// ImageSizeOf: a 4000 x 3000 image of nBits scaled to W x V; the source is rebuilt outside the
// timing before every call, since each call consumes it.
void
ImageSizeOf(benchmark::State &state, int32_t nBits, int32_t W, int32_t V)
{
    std::vector<uint8_t> bytes = BenchDibBytes(nBits, 4000, 3000);
    for (auto _ : state)
    {
        state.PauseTiming();
        HGLOBAL h = BenchBlock(bytes);
        state.ResumeTiming();
        HGLOBAL hOut = LumoImageSize(h, 0, 0, W, V);
        benchmark::DoNotOptimize(hOut);
        state.PauseTiming();
        GlobalFree(hOut);
        state.ResumeTiming();
    }
}

// ImageSizes: the sizes a 4000 x 3000 image is scaled to: half, double, a third, a quarter and
// one pixel less each way (an eighth as well at 24 bits), several calls each, so that the first
// one's page faults do not dominate.
void
ImageSizes(benchmark::internal::Benchmark *b, bool bEighth)
{
    b->ArgNames({"W", "V"});
    for (auto size : {std::pair(2000, 1500), std::pair(8000, 6000), std::pair(1333, 1000),
                      std::pair(1000, 750), std::pair(3999, 2999)})
        b->Args({size.first, size.second});
    if (bEighth)
        b->Args({500, 375});
    b->MinTime(1.0)->Unit(benchmark::kMillisecond);
}

// BM_ImageSize, BM_ImageSize8: 24 and 8 bits to the given size.
void
BM_ImageSize(benchmark::State &state)
{
    ImageSizeOf(state, 24, (int32_t)state.range(0), (int32_t)state.range(1));
}
BENCHMARK(BM_ImageSize)->Apply([](benchmark::internal::Benchmark *b) { ImageSizes(b, true); });

void
BM_ImageSize8(benchmark::State &state)
{
    ImageSizeOf(state, 8, (int32_t)state.range(0), (int32_t)state.range(1));
}
BENCHMARK(BM_ImageSize8)->Apply([](benchmark::internal::Benchmark *b) { ImageSizes(b, false); });

} // namespace
