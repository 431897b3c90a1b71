// The loop runner's cost, for the split threshold: a byte-complement pass (the cheapest row work
// the library has, as negate does) over images of 16 KiB to 4 MiB in rows of 1 KiB, on one thread
// and split over 2, 4 and 8 with the threshold off. Where the split times drop below the
// one-thread time is where SPLIT_MIN_BYTES_DEFAULT belongs. The same after 30 ms idle measures
// what waking the sleeping workers adds; after 3 ms idle, with calls in a stream, the workers
// spin through the pause (the calling thread sleeps in it) and are awake when the call comes.
// Serial work of the calling thread right after a threaded call (as a conversion or a codec between
// calls) times what idle workers still watching for a job cost it.

#include "pool.h"

#include "lumofx.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

namespace
{

const int32_t ROW_BYTES = 1024;

struct COMPLEMENT
{
    uint8_t *pBytes;
};

int32_t
ComplementBand(void *pContext, int32_t nBegin, int32_t nEnd, int32_t)
{
    uint8_t *p = ((COMPLEMENT *)pContext)->pBytes;
    for (size_t i = (size_t)nBegin * ROW_BYTES; i < (size_t)nEnd * ROW_BYTES; i++)
        p[i] = (uint8_t)~p[i];
    return 1;
}

int32_t
RowPercent(const void *, int32_t nUnit)
{
    return nUnit & 63;
}

// RunComplement: times the complement loop of state's thread count and size; each call follows
// a pause of nPauseMs milliseconds (not timed), as between the calls of a program that does
// other work in between.
void
RunComplement(benchmark::State &state, int nPauseMs)
{
    int32_t nThreads = (int32_t)state.range(0);
    int64_t nBytes = state.range(1) << 10;
    std::vector<uint8_t> bytes((size_t)nBytes, 0x5A);
    int32_t nOld = LumoFxGetThreads();
    LumoFxSetThreads(nThreads);
    int64_t nOldSplit = SetSplitMinBytes(0);
    COMPLEMENT work = {bytes.data()};
    UNITLOOP loop = {};
    loop.nUnits = (int32_t)(nBytes / ROW_BYTES);
    loop.nGrain = 1;
    loop.nThreads = PlanLoopThreads(loop.nUnits, 1, nBytes);
    loop.pfnWork = ComplementBand;
    loop.pfnPercent = RowPercent;
    loop.pContext = &work;
    for (auto _ : state)
    {
        if (nPauseMs > 0)
        {
            state.PauseTiming();
            std::this_thread::sleep_for(std::chrono::milliseconds(nPauseMs));
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(RunUnitLoop(&loop));
    }
    state.SetBytesProcessed(state.iterations() * nBytes);
    SetSplitMinBytes(nOldSplit);
    LumoFxSetThreads(nOld);
}
void
BM_LoopComplement(benchmark::State &state)
{
    RunComplement(state, 0);
}
BENCHMARK(BM_LoopComplement)
    ->ArgsProduct({{1, 2, 4, 8}, {16, 64, 128, 192, 256, 512, 1024, 4096}})
    ->Unit(benchmark::kMicrosecond);

// The same after idle: the cost of waking sleeping workers.
void
BM_LoopComplementAfterIdle(benchmark::State &state)
{
    RunComplement(state, 30);
}
BENCHMARK(BM_LoopComplementAfterIdle)
    ->ArgsProduct({{1, 4, 8, 15}, {1024, 4096, 36864}})
    ->Unit(benchmark::kMicrosecond);

// Calls 3 ms apart: the workers spin through the pauses, in which the calling thread sleeps.
void
BM_LoopComplementInStream(benchmark::State &state)
{
    RunComplement(state, 3);
}
BENCHMARK(BM_LoopComplementInStream)
    ->ArgsProduct({{1, 4, 8, 15}, {1024, 4096, 36864}})
    ->Unit(benchmark::kMicrosecond);

// Serial work right after a stream of threaded calls: a 36 MB copy on the calling thread alone,
// timed, each after a threaded complement of 4 MiB (not timed) in calls 3 ms apart; beside it the
// process's processor time per copy, which counts what the idle workers burn meanwhile (they see
// the calling thread run and sleep after the short spin and one look at it).
void
BM_SerialCopyAfterLoop(benchmark::State &state)
{
    int32_t nThreads = (int32_t)state.range(0);
    const int64_t nLoopBytes = 4 << 20;
    const size_t nCopyBytes = 36 << 20;
    std::vector<uint8_t> bytes((size_t)nLoopBytes, 0x5A);
    std::vector<uint8_t> src(nCopyBytes, 0x33), dst(nCopyBytes, 0);
    int32_t nOld = LumoFxGetThreads();
    LumoFxSetThreads(nThreads);
    COMPLEMENT work = {bytes.data()};
    UNITLOOP loop = {};
    loop.nUnits = (int32_t)(nLoopBytes / ROW_BYTES);
    loop.nGrain = 1;
    loop.nThreads = PlanLoopThreads(loop.nUnits, 1, nLoopBytes);
    loop.pfnWork = ComplementBand;
    loop.pfnPercent = RowPercent;
    loop.pContext = &work;
    double dProcessSeconds = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        RunUnitLoop(&loop);
        state.ResumeTiming();
        timespec t0, t1;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t0);
        memcpy(dst.data(), src.data(), nCopyBytes);
        benchmark::ClobberMemory();
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t1);
        dProcessSeconds +=
            (double)(t1.tv_sec - t0.tv_sec) + 1e-9 * (double)(t1.tv_nsec - t0.tv_nsec);
    }
    state.counters["process_ms"] =
        benchmark::Counter(1000 * dProcessSeconds / (double)state.iterations());
    state.SetBytesProcessed(state.iterations() * (int64_t)nCopyBytes);
    LumoFxSetThreads(nOld);
}
BENCHMARK(BM_SerialCopyAfterLoop)->Arg(1)->Arg(4)->Arg(8)->Arg(15)->Unit(benchmark::kMicrosecond);

} // namespace
