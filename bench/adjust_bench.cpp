// The tone and colour figures on 4000 x 3000 images, one thread, each beside a warm memcpy of the
// source's pixel bytes in the same run: brightness and RGB balance on 24 bits (read, work copy,
// copy back), greyscale from 24 bits (a new 8-bit image), the grey-map overlay (a new 24-bit
// image), and the palette paths, which cost the same whatever the image's size.

#include "benchutil.h"

#include <cstring>

namespace
{

const int32_t BENCH_WIDTH = 4000;
const int32_t BENCH_HEIGHT = 3000;

void
BM_AdjustWarmMemcpy24(benchmark::State &state)
{
    BenchWarmMemcpy(state, BenchPixelBytes(24));
}
BENCHMARK(BM_AdjustWarmMemcpy24)->Unit(benchmark::kMillisecond);

void
BM_Bright24(benchmark::State &state)
{
    HGLOBAL h = BenchBlock(BenchDibBytes(24, BENCH_WIDTH, BENCH_HEIGHT));
    for (auto _ : state)
        benchmark::DoNotOptimize(LumoBright(h, 0, 0, 0.3));
    GlobalFree(h);
}
BENCHMARK(BM_Bright24)->Unit(benchmark::kMillisecond);

void
BM_RGB24(benchmark::State &state)
{
    HGLOBAL h = BenchBlock(BenchDibBytes(24, BENCH_WIDTH, BENCH_HEIGHT));
    for (auto _ : state)
        benchmark::DoNotOptimize(LumoRGB(h, 0, 0, 3, -2, 1));
    GlobalFree(h);
}
BENCHMARK(BM_RGB24)->Unit(benchmark::kMillisecond);

// The conversion consumes its input: a fresh copy is made for every call, outside the timing.
void
BM_SetGray24(benchmark::State &state)
{
    std::vector<uint8_t> bytes = BenchDibBytes(24, BENCH_WIDTH, BENCH_HEIGHT);
    for (auto _ : state)
    {
        state.PauseTiming();
        HGLOBAL h = BenchBlock(bytes);
        state.ResumeTiming();
        HGLOBAL hGray = LumoSetGray(h, 0, 0);
        benchmark::DoNotOptimize(hGray);
        state.PauseTiming();
        GlobalFree(hGray);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SetGray24)->Unit(benchmark::kMillisecond);

void
BM_Color24And8(benchmark::State &state)
{
    std::vector<uint8_t> color = BenchDibBytes(24, BENCH_WIDTH, BENCH_HEIGHT);
    std::vector<uint8_t> map = BenchDibBytes(8, BENCH_WIDTH, BENCH_HEIGHT, true, 11);
    for (auto _ : state)
    {
        state.PauseTiming();
        HGLOBAL hColor = BenchBlock(color);
        HGLOBAL hMap = BenchBlock(map);
        state.ResumeTiming();
        HGLOBAL hOut = LumoColor24And8(hColor, hMap, 0, 0);
        benchmark::DoNotOptimize(hOut);
        state.PauseTiming();
        GlobalFree(hOut);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Color24And8)->Unit(benchmark::kMillisecond);

// Palette images: the colour table is all that is touched, whatever the size.
void
BM_Bright8(benchmark::State &state)
{
    HGLOBAL h = BenchBlock(BenchDibBytes(8, BENCH_WIDTH, BENCH_HEIGHT));
    for (auto _ : state)
        benchmark::DoNotOptimize(LumoBright(h, 0, 0, 0.3));
    GlobalFree(h);
}
BENCHMARK(BM_Bright8)->Unit(benchmark::kMicrosecond);

void
BM_RGB8(benchmark::State &state)
{
    HGLOBAL h = BenchBlock(BenchDibBytes(8, BENCH_WIDTH, BENCH_HEIGHT));
    for (auto _ : state)
        benchmark::DoNotOptimize(LumoRGB(h, 0, 0, 3, -2, 1));
    GlobalFree(h);
}
BENCHMARK(BM_RGB8)->Unit(benchmark::kMicrosecond);

// The 4-bit table is greyed in place; after the first call the image is grey and would come back
// at once, so its colours are put back (outside the timing) before every call.
void
BM_SetGray4(benchmark::State &state)
{
    std::vector<uint8_t> bytes = BenchDibBytes(4, BENCH_WIDTH, BENCH_HEIGHT);
    HGLOBAL h = BenchBlock(bytes);
    for (auto _ : state)
    {
        state.PauseTiming();
        BYTE *p = (BYTE *)GlobalLock(h);
        memcpy(p + 40, bytes.data() + 40, 64);
        GlobalUnlock(h);
        state.ResumeTiming();
        benchmark::DoNotOptimize(LumoSetGray(h, 0, 0));
    }
    GlobalFree(h);
}
BENCHMARK(BM_SetGray4)->Unit(benchmark::kMicrosecond);

} // namespace
