// Threads of the library: the thread count in force, a pool of worker threads created when a loop
// first needs them, and the loop runner that hands bands of units (rows, columns, table entries) to
// the workers while the calling thread keeps the progress dialog.
//
// The calling thread is one of the loop's threads: it works bands itself, and it alone calls
// PercentDlgProcess, unit by unit in the order of the loop, each report only once every unit up to
// it is finished; so the reports are the same, value for value, whatever the thread count. Workers
// never allocate, lock a block or call the companion library: every block a loop uses is obtained
// by the calling thread before the loop, so faults and their order do not depend on the threads.
//
// Index:
//   THREADS_MAX           the largest thread count LumoFxSetThreads takes
//   ThreadsInForce        the count LumoFxGetThreads reports (LUMOFX_THREADS read on first use)
//   SetSplitMinBytes      work below which a loop stays on the calling thread
//   PlanLoopThreads       how many threads (scratch slots) a loop of a given size will use
//   LOOPBANDPROC, LOOPPERCENTPROC, UNITLOOP   one loop: its units, band work, reports, undo
//   RunUnitLoop           runs a UNITLOOP; LOOP_DONE, LOOP_CANCELLED or LOOP_FAILED
//   ForEachBand           RunUnitLoop over lambdas: work, percentage, optional undo
//   ProgressOfRow         the report (100 x i) / n of most row loops
//   CopyBytesSplit        a large memcpy split over the threads, without reports
//   ZeroBytesSplit        a large memset to 0 split over the threads, without reports
#ifndef LUMOFX_FRAME_POOL_H
#define LUMOFX_FRAME_POOL_H

#include <stddef.h>
#include <stdint.h>

#include <type_traits>

const int32_t THREADS_MAX = 1024;

// Work below this many bytes (as the loop's caller counts them) stays on the calling thread: below
// it, waking the workers costs more than they save (bench/threads_bench.cpp measures it).
const int64_t SPLIT_MIN_BYTES_DEFAULT = 512 << 10;
// Work that one thread of a split loop gets at least.
const int64_t THREAD_MIN_BYTES = 2 << 20;

// ThreadsInForce: the thread count in force, 1 to THREADS_MAX. The first call of this or of
// LumoFxSetThreads / LumoFxGetThreads reads LUMOFX_THREADS.
int32_t ThreadsInForce();

// SetSplitMinBytes: loops whose work is below nBytes stay on the calling thread; 0 splits every
// loop of more than one band (the tests run the whole library threaded that way). Returns the
// value it replaces. LUMOFX_SPLIT_BYTES in the environment sets the starting value.
int64_t SetSplitMinBytes(int64_t nBytes);

// PlanLoopThreads: the number of threads a loop of nUnits units in groups of nGrain, doing
// nWorkBytes of work, runs on: 1 when the count in force is 1, the work is below the split
// threshold or there is one group; else the count in force, at most the number of groups and one
// thread per THREAD_MIN_BYTES of work (no such bound with the threshold 0). The
// loop's caller sizes per-thread scratch by it and passes it as UNITLOOP::nThreads.
int32_t PlanLoopThreads(int64_t nUnits, int32_t nGrain, int64_t nWorkBytes);

// Work of units [nBegin, nEnd) with the scratch of slot nSlot (0 ... nThreads - 1, one slot per
// thread of the loop, never two at once). Returns 1 when done, 0 on a fault; a band that faults
// leaves its units as they were.
typedef int32_t (*LOOPBANDPROC)(void *pContext, int32_t nBegin, int32_t nEnd, int32_t nSlot);

// The percentage to report after unit nUnit, or -1 for no report after it.
typedef int32_t (*LOOPPERCENTPROC)(const void *pContext, int32_t nUnit);

struct UNITLOOP
{
    int32_t nUnits;             // the loop runs units 0 ... nUnits - 1
    int32_t nGrain;             // bands are whole groups of nGrain units (the last may be short)
    int32_t nThreads;           // from PlanLoopThreads; 1: the calling thread alone
    LOOPBANDPROC pfnWork;       // does a band
    LOOPBANDPROC pfnUndo;       // NULL, or undoes a band that pfnWork did (in-place work)
    LOOPPERCENTPROC pfnPercent; // NULL: no reports
    void *pContext;
};

// Results of RunUnitLoop.
const int32_t LOOP_DONE = 1;
const int32_t LOOP_CANCELLED = 0;
const int32_t LOOP_FAILED = -1;

// RunUnitLoop: runs the loop. With one thread: group by group in order, pfnWork on the group, then
// the report of each of its units, stopping at once when a report answers 0. With more: bands of
// groups go to the workers and the calling thread, which reports unit by unit as the finished
// prefix of the loop grows; a report answering 0 or a band that faults stops the workers at their
// next band, and the call returns once none is working. After a cancel or a fault, pfnUndo (where
// given) has undone every band that was done, on the calling thread. Returns LOOP_DONE,
// LOOP_CANCELLED (a report answered 0) or LOOP_FAILED (a band faulted).
int32_t RunUnitLoop(const UNITLOOP *pLoop);

// LOOPLAMBDAS: the lambdas of ForEachBand, reached by the thunks below.
template <typename WORK, typename PERCENT, typename UNDO> struct LOOPLAMBDAS
{
    WORK *pWork;
    PERCENT *pPercent;
    UNDO *pUndo;

    static int32_t Work(void *pContext, int32_t nBegin, int32_t nEnd, int32_t nSlot)
    {
        return (*((LOOPLAMBDAS *)pContext)->pWork)(nBegin, nEnd, nSlot) ? 1 : 0;
    }
    static int32_t Percent(const void *pContext, int32_t nUnit)
    {
        return (*((const LOOPLAMBDAS *)pContext)->pPercent)(nUnit);
    }
    static int32_t Undo(void *pContext, int32_t nBegin, int32_t nEnd, int32_t nSlot)
    {
        (*((LOOPLAMBDAS *)pContext)->pUndo)(nBegin, nEnd, nSlot);
        return 1;
    }
};

// NOUNDO: the undo of a loop whose work copy is simply discarded.
struct NOUNDO
{
    void operator()(int32_t, int32_t, int32_t) const {}
};

// ForEachBand: RunUnitLoop of nUnits units in groups of nGrain on nThreads threads (from
// PlanLoopThreads), with work(nBegin, nEnd, nSlot) -> bool, percent(nUnit) -> the report after
// the unit or -1, and, for in-place work, undo(nBegin, nEnd, nSlot). Returns as RunUnitLoop.
template <typename WORK, typename PERCENT, typename UNDO = NOUNDO>
int32_t
ForEachBand(int32_t nUnits, int32_t nGrain, int32_t nThreads, WORK &&work, PERCENT &&percent,
            UNDO &&undo = NOUNDO())
{
    typedef LOOPLAMBDAS<std::remove_reference_t<WORK>, std::remove_reference_t<PERCENT>,
                        std::remove_reference_t<UNDO>>
        LAMBDAS;
    LAMBDAS lambdas = {&work, &percent, &undo};
    UNITLOOP loop = {};
    loop.nUnits = nUnits;
    loop.nGrain = nGrain;
    loop.nThreads = nThreads;
    loop.pfnWork = LAMBDAS::Work;
    loop.pfnUndo = std::is_same_v<std::decay_t<UNDO>, NOUNDO> ? nullptr : LAMBDAS::Undo;
    loop.pfnPercent = LAMBDAS::Percent;
    loop.pContext = &lambdas;
    return RunUnitLoop(&loop);
}

// ProgressOfRow: a percentage lambda reporting (100 x i) / n after unit i.
inline auto
ProgressOfRow(int64_t n)
{
    return [n](int32_t i) -> int32_t { return (int32_t)((100 * (int64_t)i) / n); };
}

// NoProgress: a percentage lambda that reports nothing.
inline auto
NoProgress()
{
    return [](int32_t) -> int32_t { return -1; };
}

// CopyBytesSplit: memcpy(pDst, pSrc, nBytes) in 64 KiB pieces over the threads in force when it
// is large enough to gain; no reports. The ranges do not overlap.
void CopyBytesSplit(void *pDst, const void *pSrc, size_t nBytes);

// ZeroBytesSplit: memset(pDst, 0, nBytes), split as CopyBytesSplit. A fresh block's first touch
// then happens on every thread of the loop instead of the calling thread alone.
void ZeroBytesSplit(void *pDst, size_t nBytes);

#endif // LUMOFX_FRAME_POOL_H
