// Resampling figures: LumoResample of a 4000 x 3000 photo-sized image at 24 bits by Lanczos3 to a
// quarter and half the size and to double, and a quarter with the other filters; LumoGaussianBlur
// and LumoSharpen of sigma 2 on the same image; at one thread and at the count in force (threads
// 0), each call on a fresh copy of the source. The peers' figures for the same jobs come from
// bench/peers/resample_peers.py.

#include "benchutil.h"

namespace
{

void
BM_Resample(benchmark::State &state)
{
    int32_t nW = (int32_t)state.range(0), nH = (int32_t)state.range(1);
    int32_t nFilter = (int32_t)state.range(2), nThreads = (int32_t)state.range(3);
    std::vector<uint8_t> src = BenchDibBytes(24, 4000, 3000);
    HGLOBAL h = BenchBlock(src);
    int32_t nOld = LumoFxGetThreads();
    LumoFxSetThreads(nThreads);
    for (auto _ : state)
    {
        state.PauseTiming();
        HGLOBAL hIn = BenchBlock(src);
        state.ResumeTiming();
        HGLOBAL hOut = LumoResample(hIn, 0, 0, nW, nH, nFilter);
        if (hOut == hIn)
        {
            state.SkipWithError("LumoResample failed");
            GlobalFree(hIn);
            break;
        }
        state.PauseTiming();
        GlobalFree(hOut);
        state.ResumeTiming();
    }
    state.counters["threads"] = LumoFxGetThreads();
    LumoFxSetThreads(nOld);
    GlobalFree(h);
}
BENCHMARK(BM_Resample)
    ->ArgNames({"W", "H", "filter", "threads"})
    ->Args({1000, 750, LUMO_RESAMPLE_LANCZOS3, 1})
    ->Args({2000, 1500, LUMO_RESAMPLE_LANCZOS3, 1})
    ->Args({8000, 6000, LUMO_RESAMPLE_LANCZOS3, 1})
    ->Args({1000, 750, LUMO_RESAMPLE_BOX, 1})
    ->Args({1000, 750, LUMO_RESAMPLE_TRIANGLE, 1})
    ->Args({1000, 750, LUMO_RESAMPLE_CATMULLROM, 1})
    ->Args({1000, 750, LUMO_RESAMPLE_LANCZOS3, 0})
    ->Args({2000, 1500, LUMO_RESAMPLE_LANCZOS3, 0})
    ->Args({8000, 6000, LUMO_RESAMPLE_LANCZOS3, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// BM_Blur: LumoGaussianBlur (sharpen 0) or LumoSharpen (sharpen 1) of sigma 2, in place on a fresh
// copy each call.
void
BM_Blur(benchmark::State &state)
{
    bool bSharpen = state.range(0) != 0;
    int32_t nThreads = (int32_t)state.range(1);
    std::vector<uint8_t> src = BenchDibBytes(24, 4000, 3000);
    HGLOBAL h = BenchBlock(src);
    int32_t nOld = LumoFxGetThreads();
    LumoFxSetThreads(nThreads);
    for (auto _ : state)
    {
        state.PauseTiming();
        BenchRefill(h, src);
        state.ResumeTiming();
        int32_t bDone =
            bSharpen ? LumoSharpen(h, 0, 0, 200, 100, 0) : LumoGaussianBlur(h, 0, 0, 200);
        if (!bDone)
        {
            state.SkipWithError("the blur failed");
            break;
        }
    }
    state.counters["threads"] = LumoFxGetThreads();
    LumoFxSetThreads(nOld);
    GlobalFree(h);
}
BENCHMARK(BM_Blur)
    ->ArgNames({"sharpen", "threads"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
