// The thread count exports and the loop runner: every unit done once, reports in the order of one
// thread and only for finished units, only the calling thread reporting, slots never shared,
// cancel and fault stopping the workers and undoing every band done, loops of many callers at once.

#include "threadcount.h"

#include "dib.h"

#include "fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdlib.h>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sched.h>
#endif

namespace
{

// The processors this process may run on, as the library counts them for 0.
int32_t
AffinityCount()
{
#ifdef _WIN32
    DWORD_PTR nProcess = 0, nSystem = 0;
    GetProcessAffinityMask(GetCurrentProcess(), &nProcess, &nSystem);
    int32_t n = 0;
    for (; nProcess; nProcess &= nProcess - 1)
        n++;
    return n;
#else
    cpu_set_t set;
    EXPECT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    return CPU_COUNT(&set);
#endif
}

TEST(Threads, SetAndGetTheCount)
{
    int32_t nOld = LumoFxGetThreads();
    struct
    {
        int32_t nSet;
        int32_t nResult;
        int32_t nAfter; // -1: the affinity count; 0: unchanged
    } cases[] = {
        {1, 1, 1},    {4, 1, 4}, {1024, 1, 1024},   {0, 1, -1},        {-1, 0, 0},
        {1025, 0, 0}, {7, 1, 7}, {INT32_MIN, 0, 0}, {INT32_MAX, 0, 0},
    };
    for (const auto &c : cases)
    {
        int32_t nBefore = LumoFxGetThreads();
        EXPECT_EQ(LumoFxSetThreads(c.nSet), c.nResult) << c.nSet;
        int32_t nWant = c.nAfter == -1 ? AffinityCount() : c.nAfter == 0 ? nBefore : c.nAfter;
        EXPECT_EQ(LumoFxGetThreads(), nWant) << c.nSet;
    }
    LumoFxSetThreads(nOld);
}

// The count that LUMOFX_THREADS gave: ctest runs this test with LUMOFX_THREADS set and the count
// it must give in LUMO_EXPECT_THREADS ("affinity": the processors of the process).
TEST(ThreadsEnvironment, StartingCount)
{
    const char *pszExpect = getenv("LUMO_EXPECT_THREADS");
    if (!pszExpect)
        GTEST_SKIP() << "run by ctest with LUMOFX_THREADS set";
    int32_t nWant = strcmp(pszExpect, "affinity") == 0 ? AffinityCount() : atoi(pszExpect);
    EXPECT_EQ(LumoFxGetThreads(), nWant) << "LUMOFX_THREADS=" << getenv("LUMOFX_THREADS");
}

TEST(Threads, PlanHonoursTheThresholdTheGroupsAndTheWorkPerThread)
{
    const int64_t MB = 1 << 20;
    {
        ScopedThreads threads(6, 1000);
        EXPECT_EQ(PlanLoopThreads(100, 1, 999), 1);
        EXPECT_EQ(PlanLoopThreads(100, 1, 1000), 2);
        EXPECT_EQ(PlanLoopThreads(100, 1, 5 * MB), 2);
        EXPECT_EQ(PlanLoopThreads(100, 1, 8 * MB), 4);
        EXPECT_EQ(PlanLoopThreads(100, 1, 64 * MB), 6);
        EXPECT_EQ(PlanLoopThreads(3, 1, 64 * MB), 3);
        EXPECT_EQ(PlanLoopThreads(100, 40, 64 * MB), 3);
        EXPECT_EQ(PlanLoopThreads(40, 40, 64 * MB), 1);
        EXPECT_EQ(PlanLoopThreads(0, 1, 64 * MB), 1);
    }
    {
        // With the threshold 0 every loop of two groups or more is split over every thread.
        ScopedThreads threads(6, 0);
        EXPECT_EQ(PlanLoopThreads(100, 1, 10), 6);
        EXPECT_EQ(PlanLoopThreads(2, 1, 0), 2);
    }
    ScopedThreads one(1, 0);
    EXPECT_EQ(PlanLoopThreads(100, 1, 1 << 30), 1);
}

// A loop over counters: work adds 1 to each unit's counter (after an optional pause), undo takes 1
// away; every step checks that no other thread holds its slot, and the percentage callback checks
// that each unit it reports is finished, with every unit before it.
struct COUNTLOOP
{
    std::vector<std::atomic<int32_t>> counts;
    std::vector<std::atomic<int32_t>> slotBusy;
    std::atomic<int32_t> nSlotClash{0};
    std::atomic<int32_t> nBadSlot{0};
    std::atomic<int32_t> nUndone{0};
    int32_t nThreads = 1;
    int32_t nFailUnit = -1;   // the band holding this unit faults
    int32_t nPauseMicros = 0; // per unit of work
    bool bGated = false;      // bands after the first wait until the first is done
    std::atomic<bool> bFirstDone{false};
    int32_t nReportedUnfinished = 0;
    int32_t nReportsOffThread = 0;
    std::atomic<bool> bReported{false};        // the first report has been made
    std::atomic<int32_t> nBandsAfterReport{0}; // bands of work started after it
    std::thread::id caller = std::this_thread::get_id();
    std::vector<int32_t> reportedUnits;

    COUNTLOOP(int32_t nUnits, int32_t nSlots) : counts(nUnits), slotBusy(nSlots) {}
};

int32_t
CountWork(void *pContext, int32_t nBegin, int32_t nEnd, int32_t nSlot)
{
    COUNTLOOP *p = (COUNTLOOP *)pContext;
    if (nSlot < 0 || nSlot >= p->nThreads)
    {
        p->nBadSlot++;
        return 1;
    }
    if (p->slotBusy[nSlot].exchange(1) != 0)
        p->nSlotClash++;
    if (p->bReported.load())
        p->nBandsAfterReport++;
    int32_t nResult = 1;
    if (p->nFailUnit >= nBegin && p->nFailUnit < nEnd)
        nResult = 0;
    while (p->bGated && nBegin > 0 && !p->bFirstDone.load())
        std::this_thread::yield();
    for (int32_t i = nBegin; i < nEnd && nResult; i++)
    {
        // A busy pause: a sleep may be rounded away (under Wine it is).
        auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start <
               std::chrono::microseconds(p->nPauseMicros))
        {
        }
        p->counts[i].fetch_add(1);
    }
    if (nBegin == 0)
        p->bFirstDone.store(true);
    p->slotBusy[nSlot].store(0);
    return nResult;
}

int32_t
CountUndo(void *pContext, int32_t nBegin, int32_t nEnd, int32_t)
{
    COUNTLOOP *p = (COUNTLOOP *)pContext;
    if (std::this_thread::get_id() != p->caller)
        p->nReportsOffThread++;
    for (int32_t i = nBegin; i < nEnd; i++)
    {
        p->counts[i].fetch_sub(1);
        p->nUndone++;
    }
    return 1;
}

// CountPercent: reports (100 x i) / n, skipping every seventh unit, after checking that units
// 0 ... i are done.
int32_t
CountPercent(const void *pContext, int32_t nUnit)
{
    COUNTLOOP *p = (COUNTLOOP *)pContext;
    if (std::this_thread::get_id() != p->caller)
        p->nReportsOffThread++;
    for (int32_t i = 0; i <= nUnit; i++)
    {
        if (p->counts[i].load() != 1)
        {
            p->nReportedUnfinished++;
            break;
        }
    }
    p->reportedUnits.push_back(nUnit);
    p->bReported.store(true);
    if (nUnit % 7 == 6)
        return -1;
    return (int32_t)((100 * (int64_t)nUnit) / (int64_t)p->counts.size());
}

UNITLOOP
MakeLoop(COUNTLOOP *p, int32_t nGrain, bool bUndo)
{
    UNITLOOP loop = {};
    loop.nUnits = (int32_t)p->counts.size();
    loop.nGrain = nGrain;
    loop.nThreads = p->nThreads;
    loop.pfnWork = CountWork;
    loop.pfnUndo = bUndo ? CountUndo : nullptr;
    loop.pfnPercent = CountPercent;
    loop.pContext = p;
    return loop;
}

// The reports of one thread: unit i's percentage for every unit that reports, in order.
std::vector<int32_t>
SerialReports(int32_t nUnits)
{
    std::vector<int32_t> reports;
    for (int32_t i = 0; i < nUnits; i++)
    {
        if (i % 7 != 6)
            reports.push_back((int32_t)((100 * (int64_t)i) / nUnits));
    }
    return reports;
}

class UnitLoop : public ThreadCountTest
{
};

TEST_P(UnitLoop, EveryUnitOnceReportsInOrderOnlyWhenFinished)
{
    struct
    {
        int32_t nUnits, nGrain;
    } shapes[] = {{1, 1}, {2, 1}, {3, 1}, {17, 1}, {100, 1}, {1000, 1}, {95, 8}, {64, 16}, {5, 8}};
    for (const auto &s : shapes)
    {
        SCOPED_TRACE(std::to_string(s.nUnits) + " units in groups of " + std::to_string(s.nGrain));
        int32_t nThreads = PlanLoopThreads(s.nUnits, s.nGrain, 1 << 20);
        EXPECT_LE(nThreads, GetParam());
        COUNTLOOP counts(s.nUnits, nThreads);
        counts.nThreads = nThreads;
        ProgressRecorder rec;
        ASSERT_EQ(PercentDlgOpen(0, 0), 1);
        UNITLOOP loop = MakeLoop(&counts, s.nGrain, true);
        EXPECT_EQ(RunUnitLoop(&loop), LOOP_DONE);
        PercentDlgClose();
        for (int32_t i = 0; i < s.nUnits; i++)
            EXPECT_EQ(counts.counts[i].load(), 1) << "unit " << i;
        EXPECT_EQ(rec.reports, SerialReports(s.nUnits));
        std::vector<int32_t> units(s.nUnits);
        for (int32_t i = 0; i < s.nUnits; i++)
            units[i] = i;
        EXPECT_EQ(counts.reportedUnits, units);
        EXPECT_EQ(counts.nReportedUnfinished, 0);
        EXPECT_EQ(counts.nReportsOffThread, 0);
        EXPECT_EQ(counts.nSlotClash.load(), 0);
        EXPECT_EQ(counts.nBadSlot.load(), 0);
        EXPECT_EQ(counts.nUndone.load(), 0);
    }
}

TEST_P(UnitLoop, CancelAtEveryReportUndoesEveryBandDone)
{
    const int32_t nUnits = 40;
    int32_t nReports = (int32_t)SerialReports(nUnits).size();
    for (int32_t k = 1; k <= nReports; k++)
    {
        SCOPED_TRACE("cancel at report " + std::to_string(k));
        int32_t nThreads = PlanLoopThreads(nUnits, 1, 1 << 20);
        COUNTLOOP counts(nUnits, nThreads);
        counts.nThreads = nThreads;
        ProgressRecorder rec;
        rec.nCancelAt = k;
        ASSERT_EQ(PercentDlgOpen(0, 0), 1);
        UNITLOOP loop = MakeLoop(&counts, 1, true);
        EXPECT_EQ(RunUnitLoop(&loop), LOOP_CANCELLED);
        PercentDlgClose();
        EXPECT_EQ((int32_t)rec.reports.size(), k);
        std::vector<int32_t> want = SerialReports(nUnits);
        want.resize(k);
        EXPECT_EQ(rec.reports, want);
        for (int32_t i = 0; i < nUnits; i++)
            EXPECT_EQ(counts.counts[i].load(), 0) << "unit " << i << " not undone";
        EXPECT_GE(counts.nUndone.load(), k) << "fewer units undone than were reported";
        EXPECT_EQ(counts.nReportsOffThread, 0);
        if (::testing::Test::HasFailure())
            return;
    }
}

TEST_P(UnitLoop, FaultInAnyBandEndsTheLoopAndUndoesTheRest)
{
    const int32_t nUnits = 30;
    for (int32_t nFail = 0; nFail < nUnits; nFail++)
    {
        SCOPED_TRACE("fault in the band of unit " + std::to_string(nFail));
        int32_t nThreads = PlanLoopThreads(nUnits, 1, 1 << 20);
        COUNTLOOP counts(nUnits, nThreads);
        counts.nThreads = nThreads;
        counts.nFailUnit = nFail;
        ProgressRecorder rec;
        ASSERT_EQ(PercentDlgOpen(0, 0), 1);
        UNITLOOP loop = MakeLoop(&counts, 1, true);
        EXPECT_EQ(RunUnitLoop(&loop), LOOP_FAILED);
        PercentDlgClose();
        for (int32_t i = 0; i < nUnits; i++)
            EXPECT_EQ(counts.counts[i].load(), 0) << "unit " << i << " not undone";
        // Only units before the faulty one are reported, in order.
        for (int32_t u : counts.reportedUnits)
            EXPECT_LT(u, nFail);
        std::vector<int32_t> want = SerialReports(nUnits);
        want.resize(rec.reports.size());
        EXPECT_EQ(rec.reports, want);
        EXPECT_EQ(counts.nReportedUnfinished, 0);
        if (::testing::Test::HasFailure())
            return;
    }
}

TEST_P(UnitLoop, CancelStopsTheWorkersAtTheirNextBand)
{
    if (GetParam() == 1)
        GTEST_SKIP() << "one thread stops at once";
    const int32_t nUnits = 2000;
    int32_t nThreads = PlanLoopThreads(nUnits, 1, 1 << 20);
    COUNTLOOP counts(nUnits, nThreads);
    counts.nThreads = nThreads;
    counts.nPauseMicros = 200;
    // No band runs ahead before the first is done (whatever the scheduler does): the cancel then
    // finds each worker in at most a band or two.
    counts.bGated = true;
    ProgressRecorder rec;
    rec.nCancelAt = 1;
    ASSERT_EQ(PercentDlgOpen(0, 0), 1);
    UNITLOOP loop = MakeLoop(&counts, 1, false);
    EXPECT_EQ(RunUnitLoop(&loop), LOOP_CANCELLED);
    PercentDlgClose();
    // The first report cancels. However many bands the workers did before it, afterwards each
    // worker starts at most the one band it was claiming while the cancel was answered.
    EXPECT_LE(counts.nBandsAfterReport.load(), nThreads - 1);
    EXPECT_EQ(rec.reports.size(), 1u);
    EXPECT_EQ(counts.nSlotClash.load(), 0);
}

// Many callers run loops at once on the shared pool, each with its own reports (the dialog state is
// per thread).
TEST_P(UnitLoop, ManyCallersAtOnce)
{
    const int32_t nCallers = 12;
    std::atomic<int32_t> nFailures{0};
    std::vector<std::thread> callers;
    for (int32_t c = 0; c < nCallers; c++)
    {
        callers.emplace_back(
            [c, &nFailures]()
            {
                for (int32_t nRound = 0; nRound < 20; nRound++)
                {
                    int32_t nUnits = 50 + 13 * c + nRound;
                    int32_t nThreads = PlanLoopThreads(nUnits, 1, 1 << 20);
                    COUNTLOOP counts(nUnits, nThreads);
                    counts.nThreads = nThreads;
                    // Every third round one band faults and the loop undoes the others.
                    bool bFault = (c + nRound) % 3 == 0;
                    counts.nFailUnit = bFault ? nUnits / 2 : -1;
                    UNITLOOP loop = MakeLoop(&counts, 1 + nRound % 3, true);
                    int32_t nResult = RunUnitLoop(&loop);
                    bool bOk = nResult == (bFault ? LOOP_FAILED : LOOP_DONE) &&
                               counts.nSlotClash.load() == 0 && counts.nReportedUnfinished == 0 &&
                               counts.nBadSlot.load() == 0;
                    for (int32_t i = 0; i < nUnits; i++)
                        bOk = bOk && counts.counts[i].load() == (bFault ? 0 : 1);
                    if (!bOk)
                        nFailures++;
                }
            });
    }
    for (std::thread &t : callers)
        t.join();
    EXPECT_EQ(nFailures.load(), 0);
}

INSTANTIATE_THREAD_COUNTS(UnitLoop);

class SplitBytes : public ThreadCountTest
{
};

// The split copy and zero-fill touch exactly their range: every byte
// inside, none of the guard bytes around it, for sizes below, at and across the 64 KiB pieces,
// and (at 5 MiB and more) the copy past the cache, to a destination off any 16-byte boundary.
TEST_P(SplitBytes, CopyAndZeroCoverExactlyTheirRange)
{
    const size_t aSizes[] = {0,
                             1,
                             65535,
                             65536,
                             65537,
                             7 * 65536 + 3,
                             (3u << 20) + 11,
                             (5u << 20) + 11,
                             (5u << 20) + 64};
    for (size_t nBytes : aSizes)
    {
        size_t nGuard = nBytes >= (5u << 20) ? 64 + 5 : 64;
        std::vector<BYTE> src(nBytes), dst(nBytes + 2 * nGuard, 0xEE);
        for (size_t i = 0; i < nBytes; i++)
            src[i] = (BYTE)(i * 7 + (i >> 16));
        CopyBytesSplit(dst.data() + nGuard, src.data(), nBytes);
        EXPECT_TRUE(std::equal(src.begin(), src.end(), dst.begin() + nGuard)) << nBytes;
        ZeroBytesSplit(dst.data() + nGuard, nBytes);
        size_t nWrong = 0;
        for (size_t i = 0; i < dst.size(); i++)
            nWrong += dst[i] != (i < nGuard || i >= nGuard + nBytes ? 0xEE : 0);
        EXPECT_EQ(nWrong, 0u) << nBytes;
    }
}

// A work block is zero-filled even when the allocator hands back a block just freed with other
// bytes in it (the large-block cache does so natively).
TEST_P(SplitBytes, WorkBlockIsZeroEvenWhenReused)
{
    const int64_t aSizes[] = {4000, (5 << 20) + 17};
    for (int64_t nBytes : aSizes)
    {
        for (int32_t nRound = 0; nRound < 2; nRound++)
        {
            BYTE *pMem = nullptr;
            HGLOBAL hBlock = AllocWorkBlock(nBytes, &pMem);
            ASSERT_NE(hBlock, nullptr);
            int64_t nNonZero = 0;
            for (int64_t i = 0; i < nBytes; i++)
                nNonZero += pMem[i] != 0;
            EXPECT_EQ(nNonZero, 0) << nBytes << " round " << nRound;
            memset(pMem, 0xA5, (size_t)nBytes);
            FreeWorkBlock(hBlock);
        }
    }
}

INSTANTIATE_THREAD_COUNTS(SplitBytes);

class ToneWorkCopy : public ThreadCountTest
{
};

// LumoBright and LumoRGB build a 24-bit result in a work copy that is not zeroed: the copy must
// come out the same, row padding 0, whether the block the allocator hands back held 0xA5 or 0
// (the large-block cache hands back the block just freed).
TEST_P(ToneWorkCopy, SameResultWhateverTheReusedBlockHeld)
{
    struct TONEOP
    {
        const char *szName;
        int32_t (*pfnRun)(HGLOBAL h);
    };
    const TONEOP aOps[] = {
        {"LumoBright", [](HGLOBAL h) { return LumoBright(h, 0, 0, 0.6); }},
        {"LumoRGB", [](HGLOBAL h) { return LumoRGB(h, 0, 0, 40, -30, 7); }},
    };
    // Width 1001: 3003 pixel bytes and 1 padding byte per row; over a megabyte, so the block comes
    // from the large-block cache.
    DIBSPEC spec;
    spec.nWidth = 1001;
    spec.nHeight = 700;
    spec.bRandomPadding = true;
    const size_t nStride = 3004;
    for (const TONEOP &op : aOps)
    {
        std::vector<uint8_t> results[2];
        const BYTE aFill[2] = {0xA5, 0};
        for (int32_t k = 0; k < 2; k++)
        {
            HGLOBAL h = MakeDib(spec);
            std::vector<uint8_t> before = BlockBytes(h);
            BYTE *pMem = nullptr;
            HGLOBAL hDirty = AllocRawWorkBlock((int64_t)before.size(), &pMem);
            ASSERT_NE(hDirty, nullptr);
            memset(pMem, aFill[k], before.size());
            FreeWorkBlock(hDirty);
            ASSERT_EQ(op.pfnRun(h), 1) << op.szName;
            results[k] = BlockBytes(h);
            GlobalFree(h);
            ASSERT_EQ(results[k].size(), before.size());
            int64_t nPadding = 0, nChanged = 0;
            for (size_t nRow = 40; nRow < before.size(); nRow += nStride)
            {
                nPadding += results[k][nRow + nStride - 1] != 0;
                nChanged += !std::equal(before.begin() + nRow, before.begin() + nRow + 3003,
                                        results[k].begin() + nRow);
            }
            EXPECT_EQ(nPadding, 0) << op.szName << " fill " << (int)aFill[k];
            EXPECT_EQ(nChanged, spec.nHeight) << op.szName << " fill " << (int)aFill[k];
        }
        EXPECT_TRUE(results[0] == results[1]) << op.szName;
    }
}

INSTANTIATE_THREAD_COUNTS(ToneWorkCopy);

TEST(Threads, OneThreadRunsEveryUnitOnTheCallingThreadInOrder)
{
    ScopedThreads one(1, 0);
    struct ORDER
    {
        std::vector<int32_t> begins;
        std::thread::id caller = std::this_thread::get_id();
        int32_t nOffThread = 0;
    } order;
    UNITLOOP loop = {};
    loop.nUnits = 10;
    loop.nGrain = 3;
    loop.nThreads = PlanLoopThreads(10, 3, 1 << 20);
    loop.pContext = &order;
    loop.pfnWork = [](void *pContext, int32_t nBegin, int32_t nEnd, int32_t nSlot) -> int32_t
    {
        ORDER *p = (ORDER *)pContext;
        p->begins.push_back(nBegin);
        p->begins.push_back(nEnd);
        p->begins.push_back(nSlot);
        if (std::this_thread::get_id() != p->caller)
            p->nOffThread++;
        return 1;
    };
    EXPECT_EQ(loop.nThreads, 1);
    EXPECT_EQ(RunUnitLoop(&loop), LOOP_DONE);
    EXPECT_EQ(order.begins, (std::vector<int32_t>{0, 3, 0, 3, 6, 0, 6, 9, 0, 9, 10, 0}));
    EXPECT_EQ(order.nOffThread, 0);
}

} // namespace
