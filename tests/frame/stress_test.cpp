// Stress: many threads calling the exports at once, each on its own images (some cancelled
// through their own thread's progress hooks), beside threads that allocate, grow, fill and free
// global-memory blocks as fast as they can. Every call's result must equal the result of the same
// call made alone on one thread, and nothing may be left allocated or locked. Run under
// ThreadSanitizer (scripts/test.sh --tsan) it also checks that no two threads race.

#include "fixture.h"
#include "pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace
{

// The exports the stress calls (the clipboard is one per session, so it is left out).
enum STRESSOP
{
    SOP_BIT24TO8,
    SOP_BIT8TO4,
    SOP_BRIGHT,
    SOP_COLOR24AND8,
    SOP_COLORREVERSE,
    SOP_CONVERTCOLOR,
    SOP_COPY,
    SOP_EMBOSS,
    SOP_FILTER,
    SOP_IMAGEADD,
    SOP_IMAGEINFO,
    SOP_IMAGEINFO2,
    SOP_IMAGESIZE,
    SOP_MOSAIC,
    SOP_RGB,
    SOP_ROTATION,
    SOP_SETGRAY,
    SOP_COUNT
};

// What one call gave: its result kind (1 success, 0 failure), its last error, the bytes of the
// image it left (the result, or the caller's image) and the numbers a query answered.
struct STRESSRESULT
{
    int32_t nOutcome = -1;
    int32_t nError = -1;
    int32_t nReports = 0;
    std::vector<uint8_t> bytes;
    std::vector<int32_t> numbers;

    bool operator==(const STRESSRESULT &o) const
    {
        return nOutcome == o.nOutcome && nError == o.nError && nReports == o.nReports &&
               bytes == o.bytes && numbers == o.numbers;
    }
};

// Per-thread progress: the call's reports counted, the nCancelAt-th answered 0.
struct THREADPROGRESS
{
    int32_t nReports = 0;
    int32_t nCancelAt = 0;
};

int32_t LUMOBASE_CALL
StressOpen(void *, LUMOPROGARG, LUMOPROGARG)
{
    return 1;
}

int32_t LUMOBASE_CALL
StressProcess(void *pContext, int32_t)
{
    THREADPROGRESS *p = (THREADPROGRESS *)pContext;
    p->nReports++;
    return p->nCancelAt == 0 || p->nReports < p->nCancelAt;
}

void LUMOBASE_CALL
StressClose(void *)
{
}

// SpecOf: the image of call n (depth, size, table and pixels follow from n).
DIBSPEC
SpecOf(int32_t n, int32_t nBits)
{
    DIBSPEC spec;
    spec.nBitCount = nBits;
    spec.nWidth = 3 + (n * 7) % 45;
    spec.nHeight = 4 + (n * 5) % 33;
    spec.bGrayTable = (n / 3) % 2 == 0;
    spec.nSeed = (uint32_t)n + 1;
    return spec;
}

// TakeReplacing: the bytes a replacing call left, and its blocks freed.
void
TakeReplacing(HGLOBAL h, HGLOBAL hResult, STRESSRESULT *pResult)
{
    pResult->nOutcome = hResult != h && hResult != nullptr;
    pResult->bytes = BlockBytes(hResult ? hResult : h);
    GlobalFree(hResult ? hResult : h);
}

// RunStressCall: call n, deterministic in everything; every block it makes is freed again.
STRESSRESULT
RunStressCall(int32_t n)
{
    static const int32_t aDepths[] = {24, 8, 4, 1, 24, 8};
    STRESSRESULT r;
    THREADPROGRESS progress;
    progress.nCancelAt = n % 5 == 0 ? 1 + n % 7 : 0;
    LUMOPROGRESSHOOKS hooks = {StressOpen, StressProcess, StressClose, &progress};
    LumoBaseSetThreadProgressHooks(&hooks);

    int32_t nOp = n % SOP_COUNT;
    int32_t nBits = aDepths[(n / SOP_COUNT) % 6];
    HGLOBAL h = MakeDib(SpecOf(n, nBits));
    switch (nOp)
    {
    case SOP_BIT24TO8:
        TakeReplacing(h, LumoBit24To8(h, 0, 0), &r);
        h = nullptr;
        break;
    case SOP_BIT8TO4:
        TakeReplacing(h, LumoBit8To4(h, 0, 0), &r);
        h = nullptr;
        break;
    case SOP_BRIGHT:
        r.nOutcome = LumoBright(h, 0, 0, 0.25 * (n % 9) - 1.0);
        break;
    case SOP_COLOR24AND8:
    {
        GlobalFree(h);
        h = MakeDib(SpecOf(n, 24));
        DIBSPEC map = SpecOf(n, 8);
        map.bGrayTable = true;
        HGLOBAL hMap = MakeDib(map);
        HGLOBAL hResult = LumoColor24And8(h, hMap, 0, 0);
        if (hResult == h)
            GlobalFree(hMap);
        TakeReplacing(h, hResult, &r);
        h = nullptr;
        break;
    }
    case SOP_COLORREVERSE:
        r.nOutcome = LumoColorReverse(h, 0, 0);
        break;
    case SOP_CONVERTCOLOR:
    {
        static const int32_t aTargets[] = {1, 4, 8, 24};
        TakeReplacing(h, LumoConvertColor(h, aTargets[n % 4], n % 3 == 0, n % 2, 0, 0), &r);
        h = nullptr;
        break;
    }
    case SOP_COPY:
    {
        HGLOBAL hCopy = LumoCopy(h, 0, 0);
        r.nOutcome = hCopy != nullptr;
        r.bytes = BlockBytes(hCopy);
        GlobalFree(hCopy);
        break;
    }
    case SOP_EMBOSS:
        r.nOutcome = LumoEmboss(h, 0, 0);
        break;
    case SOP_FILTER:
        r.nOutcome = LumoFilter(h, 0, 0, n % 5);
        break;
    case SOP_IMAGEADD:
    {
        HGLOBAL hSecond = MakeDib(SpecOf(n + 1, aDepths[n % 6]));
        HGLOBAL hResult = LumoImageAdd(h, hSecond, n % 11, n % 13, n, n * 3, n * 7, 0, 0);
        if (hResult == h)
            GlobalFree(hSecond);
        TakeReplacing(h, hResult, &r);
        h = nullptr;
        break;
    }
    case SOP_IMAGEINFO:
    {
        LumoImageInfoRec info = {};
        r.nOutcome = LumoImageInfo(h, &info);
        r.numbers = {info.nWidth, info.nHeight, info.nType, info.nLineBytes, info.nImageSize};
        break;
    }
    case SOP_IMAGEINFO2:
    {
        int32_t a = 0, b = 0, c = 0, d = 0, e = 0;
        r.nOutcome = LumoImageInfo2(h, &a, &b, &c, &d, &e);
        r.numbers = {a, b, c, d, e};
        break;
    }
    case SOP_IMAGESIZE:
        TakeReplacing(h, LumoImageSize(h, 0, 0, 1 + (n * 3) % 70, 1 + (n * 11) % 50), &r);
        h = nullptr;
        break;
    case SOP_MOSAIC:
        r.nOutcome = LumoMosaic(h, 0, 0, 1 + n % 5);
        break;
    case SOP_RGB:
        r.nOutcome = LumoRGB(h, 0, 0, n % 60 - 30, 40 - n % 80, n % 17);
        break;
    case SOP_ROTATION:
        TakeReplacing(h, LumoRotation(h, 0, 0, n % 5), &r);
        h = nullptr;
        break;
    case SOP_SETGRAY:
        TakeReplacing(h, LumoSetGray(h, 0, 0), &r);
        h = nullptr;
        break;
    default:
        break;
    }
    r.nError = LumoFxLastError(nullptr, 0);
    r.nReports = progress.nReports;
    if (h)
    {
        if (r.bytes.empty())
            r.bytes = BlockBytes(h);
        GlobalFree(h);
    }
    LumoBaseSetThreadProgressHooks(nullptr);
    return r;
}

// AllocationStorm: nRounds of blocks allocated (zero-filled or not), filled, grown or shrunk,
// checked and freed, of sizes from 0 bytes to a few MiB. Returns the number of blocks whose
// contents were not what was written.
int32_t
AllocationStorm(uint32_t nSeed, int32_t nRounds, const std::atomic<bool> &bStop)
{
    static const SIZE_T aSizes[] = {0, 1, 13, 4096, 65536, 1 << 20, 3 << 20, 40};
    int32_t nBad = 0;
    uint32_t x = nSeed | 1;
    for (int32_t i = 0; i < nRounds && !bStop.load(); i++)
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        SIZE_T nBytes = aSizes[x % 8], nGrown = aSizes[(x >> 8) % 8];
        bool bZero = (x >> 16) & 1;
        HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | (bZero ? GMEM_ZEROINIT : 0), nBytes);
        if (!h)
        {
            nBad++;
            continue;
        }
        BYTE *p = (BYTE *)GlobalLock(h);
        if (nBytes && bZero)
            nBad += p[0] != 0 || p[nBytes - 1] != 0;
        if (nBytes)
            memset(p, (int)(x & 0xFF), nBytes);
        GlobalUnlock(h);
        HGLOBAL hGrown = GlobalReAlloc(h, nGrown, GMEM_MOVEABLE);
        if (hGrown)
        {
            h = hGrown;
            SIZE_T nKept = nBytes < nGrown ? nBytes : nGrown;
            p = (BYTE *)GlobalLock(h);
            for (SIZE_T k = 0; k < nKept; k += 509)
                nBad += p[k] != (BYTE)(x & 0xFF);
            GlobalUnlock(h);
        }
        if (GlobalFree(h) != nullptr)
            nBad++;
    }
    return nBad;
}

TEST(Stress, ManyThreadsOnTheirOwnImagesMatchOneThread)
{
#ifdef _WIN32
    const int32_t nThreads = 8, nCallsEach = 2 * SOP_COUNT; // thread switches are slow under Wine
#else
    const int32_t nThreads = 8, nCallsEach = 6 * SOP_COUNT;
#endif
    size_t nLiveBefore = LumoGlobalLiveBlocks();
    // Every loop of more than one band splits over the library's own threads too, so that the
    // callers also share its pool.
    int32_t nThreadsBefore = LumoFxGetThreads();
    LumoFxSetThreads(3);
    int64_t nSplitBefore = SetSplitMinBytes(0);

    // The same calls alone, on this thread.
    std::vector<STRESSRESULT> reference((size_t)(nThreads * nCallsEach));
    for (int32_t n = 0; n < nThreads * nCallsEach; n++)
        reference[(size_t)n] = RunStressCall(n);
    ASSERT_EQ(LumoGlobalLiveBlocks(), nLiveBefore);

    // All at once: thread t makes calls t, t + nThreads, ... while two threads storm the
    // allocator.
    std::vector<STRESSRESULT> results(reference.size());
    std::atomic<bool> bStop(false);
    std::atomic<int32_t> nStormBad(0);
    std::vector<std::thread> storms;
    for (uint32_t s = 0; s < 2; s++)
        storms.emplace_back([&, s]() { nStormBad += AllocationStorm(77 + s, 1 << 30, bStop); });
    std::vector<std::thread> callers;
    for (int32_t t = 0; t < nThreads; t++)
        callers.emplace_back(
            [&, t]()
            {
                for (int32_t n = t; n < nThreads * nCallsEach; n += nThreads)
                    results[(size_t)n] = RunStressCall(n);
            });
    for (std::thread &th : callers)
        th.join();
    bStop = true;
    for (std::thread &th : storms)
        th.join();

    int32_t nDiffer = 0, nSucceeded = 0, nCancelled = 0;
    for (size_t n = 0; n < results.size(); n++)
    {
        nDiffer += !(results[n] == reference[n]);
        nSucceeded += reference[n].nOutcome == 1;
        nCancelled += reference[n].nError == LUMO_ERR_CANCELLED;
        EXPECT_TRUE(results[n] == reference[n])
            << "call " << n << " (export " << n % SOP_COUNT << ") differs from its run alone";
    }
    EXPECT_EQ(nDiffer, 0);
    EXPECT_EQ(nStormBad.load(), 0) << "blocks of the storm lost their contents";
    EXPECT_EQ(LumoGlobalLiveBlocks(), nLiveBefore);
    EXPECT_EQ(LumoGlobalLockedBlocks(), 0u);
    // The mix holds successes, refusals and cancels, so each path ran concurrently.
    EXPECT_GT(nSucceeded, (int32_t)results.size() / 3);
    EXPECT_GT(nCancelled, 0);
    EXPECT_LT(nSucceeded, (int32_t)results.size());
    SetSplitMinBytes(nSplitBefore);
    LumoFxSetThreads(nThreadsBefore);
}

} // namespace
