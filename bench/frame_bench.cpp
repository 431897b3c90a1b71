// The foundation's figures: inversion, copy and the large-block allocation cycle, each beside a
// warm memcpy of the same 4000 x 3000 24-bit pixel bytes.

#include "benchutil.h"

#include <cstring>

namespace
{

// Inputs are built before the timing loop and kept for the whole run, so setup stays out of the
// figures. The inversions rework one block in place, while the copy and allocation cases also time
// the release of what each iteration makes.
void
BM_FrameWarmMemcpy24(benchmark::State &state)
{
    BenchWarmMemcpy(state, BenchPixelBytes(24));
}
BENCHMARK(BM_FrameWarmMemcpy24)->Unit(benchmark::kMillisecond);

void
BM_ColorReverse24(benchmark::State &state)
{
    HGLOBAL h = BenchBlock(BenchDibBytes(24, 4000, 3000));
    // Each call inverts the previous call's result, so the block alternates between two images and
    // needs no refill.
    for (auto _ : state)
        benchmark::DoNotOptimize(LumoColorReverse(h, 0, 0));
    GlobalFree(h);
}
BENCHMARK(BM_ColorReverse24)->Unit(benchmark::kMillisecond);

void
BM_ColorReverse8(benchmark::State &state)
{
    HGLOBAL h = BenchBlock(BenchDibBytes(8, 4000, 3000));
    for (auto _ : state)
        benchmark::DoNotOptimize(LumoColorReverse(h, 0, 0));
    GlobalFree(h);
}
BENCHMARK(BM_ColorReverse8)->Unit(benchmark::kMicrosecond);

void
BM_Copy24(benchmark::State &state)
{
    HGLOBAL h = BenchBlock(BenchDibBytes(24, 4000, 3000));
    for (auto _ : state)
    {
        HGLOBAL hCopy = LumoCopy(h, 0, 0);
        benchmark::DoNotOptimize(hCopy);
        GlobalFree(hCopy);
    }
    GlobalFree(h);
}
BENCHMARK(BM_Copy24)->Unit(benchmark::kMillisecond);

void
BM_AllocFillFree36MB(benchmark::State &state)
{
    size_t nBytes = BenchPixelBytes(24);
    std::vector<uint8_t> src(nBytes, 3);
    for (auto _ : state)
    {
        // A new block every iteration puts the zeroing and any first-touch page faults into the
        // figure, which the warm memcpy baseline leaves out.
        HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, nBytes);
        void *p = GlobalLock(h);
        memcpy(p, src.data(), nBytes);
        benchmark::DoNotOptimize(p);
        GlobalUnlock(h);
        GlobalFree(h);
    }
}
BENCHMARK(BM_AllocFillFree36MB)->Unit(benchmark::kMillisecond);

} // namespace
