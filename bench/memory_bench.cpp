// The memory-bound operations at the thread count in force (LUMOFX_THREADS, else one per
// processor), each beside a memcpy of the same traffic on the same number of threads, in the same
// condition, timed in the same iterations: the counter x_memcpy is the operation's time over the
// memcpy's. The memcpy moves (read + written) / 2 bytes, where read and written are the bytes the
// result needs at least (a 24 -> 8 grey reads the image and writes a third of it), in 64 KiB
// pieces handed to the library's own pool, as plain memcpy calls.
//
// Two conditions:
//   fresh  the input is rewritten by one thread (a plain memcpy) before every call, outside the
//          timing, as a program that has just read or made it; the memcpy's source too.
//   warm   the input was last written by the loop's threads: an in-place operation works on its
//          previous result again; a replacing or creating one gets a copy made over the threads
//          just before the call; the memcpy copies the same source into the same buffer again.

#include "benchutil.h"

#include "pool.h"

#include <chrono>
#include <cstring>
#include <functional>

namespace
{

const int32_t BENCH_WIDTH = 4000;
const int32_t BENCH_HEIGHT = 3000;
const size_t PIECE_BYTES = 64 << 10;

// SplitMemcpy: memcpy(pDst, pSrc, nBytes) in PIECE_BYTES pieces over the threads in force.
void
SplitMemcpy(BYTE *pDst, const BYTE *pSrc, size_t nBytes)
{
    int32_t nPieces = (int32_t)((nBytes + PIECE_BYTES - 1) / PIECE_BYTES);
    int32_t nThreads = PlanLoopThreads(nPieces, 1, (int64_t)nBytes);
    ForEachBand(
        nPieces, 1, nThreads,
        [&](int32_t nBegin, int32_t nEnd, int32_t)
        {
            size_t nFrom = (size_t)nBegin * PIECE_BYTES;
            size_t nTo = (size_t)nEnd * PIECE_BYTES;
            memcpy(pDst + nFrom, pSrc + nFrom, (nTo < nBytes ? nTo : nBytes) - nFrom);
            return true;
        },
        NoProgress());
}

// How an operation treats its input block.
enum MEMKIND
{
    MEM_IN_PLACE,  // changes it; returns nonzero when done
    MEM_CREATING,  // leaves it; returns a new block
    MEM_REPLACING, // frees it behind a new block
};

struct MEMOP
{
    MEMKIND nKind;
    int32_t nBitCount;                   // of the input (8-bit inputs are grey)
    int32_t nReadThirds, nWrittenThirds; // traffic, in thirds of the 24-bit image's pixel bytes
    std::function<HGLOBAL(HGLOBAL)> run; // the result: the input itself when in place, 0 on failure
};

HGLOBAL
InPlaceResult(HGLOBAL h, int32_t bDone)
{
    return bDone ? h : nullptr;
}

// The operations, by benchmark argument.
const MEMOP aOps[] = {
    {MEM_CREATING, 24, 3, 3, [](HGLOBAL h) { return LumoCopy(h, 0, 0); }},
    {MEM_IN_PLACE, 24, 3, 3, [](HGLOBAL h) { return InPlaceResult(h, LumoColorReverse(h, 0, 0)); }},
    {MEM_REPLACING, 24, 3, 3, [](HGLOBAL h) { return LumoRotation(h, 0, 0, FLIP_VERTICAL); }},
    {MEM_REPLACING, 24, 3, 3, [](HGLOBAL h) { return LumoRotation(h, 0, 0, FLIP_HORIZONTAL); }},
    {MEM_REPLACING, 24, 3, 3, [](HGLOBAL h) { return LumoRotation(h, 0, 0, ROTATE_180); }},
    {MEM_REPLACING, 24, 3, 1, [](HGLOBAL h) { return LumoSetGray(h, 0, 0); }},
    {MEM_IN_PLACE, 24, 3, 3, [](HGLOBAL h) { return InPlaceResult(h, LumoBright(h, 0, 0, 0.3)); }},
    {MEM_IN_PLACE, 24, 3, 3,
     [](HGLOBAL h) { return InPlaceResult(h, LumoRGB(h, 0, 0, 10, 5, -20)); }},
    {MEM_REPLACING, 8, 1, 3, [](HGLOBAL h) { return LumoConvertColor(h, 24, 0, 0, 0, 0); }},
    // Every eighth row is read for the blocks' pixels.
    {MEM_IN_PLACE, 24, 1, 3, [](HGLOBAL h) { return InPlaceResult(h, LumoMosaic(h, 0, 0, 8)); }},
    // Every other source row is read; a quarter of the image is written.
    {MEM_REPLACING, 24, 2, 1,
     [](HGLOBAL h) { return LumoImageSize(h, 0, 0, BENCH_WIDTH / 2, BENCH_HEIGHT / 2); }},
};
const char *const aszOps[] = {"copy",        "negate",     "flip",        "flop",
                              "rot180",      "grey24to8",  "bright24",    "rgb24",
                              "expand8to24", "mosaic8_24", "resizehalf24"};

double
MillisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// RunMemoryOp: times operation range(0) in condition bFresh beside the memcpy of its traffic.
void
RunMemoryOp(benchmark::State &state, bool bFresh)
{
    const MEMOP &op = aOps[state.range(0)];
    state.SetLabel(aszOps[state.range(0)]);
    std::vector<uint8_t> bytes = BenchDibBytes(op.nBitCount, BENCH_WIDTH, BENCH_HEIGHT, true);
    size_t nThird = BenchPixelBytes(8, BENCH_WIDTH, BENCH_HEIGHT);
    size_t nCopyBytes = nThird * (size_t)(op.nReadThirds + op.nWrittenThirds) / 2;
    std::vector<uint8_t> copySource(nCopyBytes, 3), copyFrom(nCopyBytes, 1), copyTo(nCopyBytes, 2);
    HGLOBAL hInput = BenchBlock(bytes);
    double dOpMs = 0, dCopyMs = 0;
    for (auto _ : state)
    {
        // The input, outside the timing.
        if (op.nKind == MEM_IN_PLACE)
        {
            if (bFresh)
                BenchRefill(hInput, bytes);
        }
        else
        {
            if (!hInput)
                hInput = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
            BYTE *p = (BYTE *)GlobalLock(hInput);
            if (bFresh)
                memcpy(p, bytes.data(), bytes.size());
            else
                SplitMemcpy(p, bytes.data(), bytes.size());
            GlobalUnlock(hInput);
        }
        auto start = std::chrono::steady_clock::now();
        HGLOBAL hResult = op.run(hInput);
        double dMs = MillisecondsSince(start);
        if (!hResult)
        {
            state.SkipWithError("the operation failed");
            break;
        }
        if (op.nKind == MEM_CREATING)
            GlobalFree(hResult);
        else if (op.nKind == MEM_REPLACING)
        {
            GlobalFree(hResult);
            hInput = nullptr;
        }
        // The memcpy of the same traffic in the same condition.
        if (bFresh)
            memcpy(copyFrom.data(), copySource.data(), nCopyBytes);
        start = std::chrono::steady_clock::now();
        SplitMemcpy(copyTo.data(), copyFrom.data(), nCopyBytes);
        double dCopy = MillisecondsSince(start);
        benchmark::DoNotOptimize(copyTo.data());
        state.SetIterationTime(dMs / 1000.0);
        dOpMs += dMs;
        dCopyMs += dCopy;
    }
    if (hInput)
        GlobalFree(hInput);
    double dIterations = state.iterations() > 0 ? (double)state.iterations() : 1.0;
    state.counters["threads"] = LumoFxGetThreads();
    state.counters["memcpy_ms"] = dCopyMs / dIterations;
    state.counters["x_memcpy"] = dCopyMs > 0 ? dOpMs / dCopyMs : 0.0;
}

void
BM_MemoryFresh(benchmark::State &state)
{
    RunMemoryOp(state, true);
}
BENCHMARK(BM_MemoryFresh)
    ->DenseRange(0, (int32_t)(sizeof(aOps) / sizeof(aOps[0])) - 1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void
BM_MemoryWarm(benchmark::State &state)
{
    RunMemoryOp(state, false);
}
BENCHMARK(BM_MemoryWarm)
    ->DenseRange(0, (int32_t)(sizeof(aOps) / sizeof(aOps[0])) - 1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
