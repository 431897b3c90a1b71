// Many threads calling exports at once, each on images of its own, while every export itself runs
// split over the pool: each result equals the one a single thread gets alone, and each caller's
// progress reports are its own, in the order of one thread. Run under ThreadSanitizer by
// scripts/test.sh --tsan.

#include "threadcount.h"

#include "fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Reports of the calling thread: the hooks are shared, the dialog state is per thread, so each
// caller sees only its own. The thread-local is a plain pointer to a vector of RunCase's: a
// thread_local with a destructor can crash at thread exit with mingw-w64's emulated TLS, whose
// block may be freed before the destructor runs.
thread_local std::vector<int32_t> *t_pReports = nullptr;

int32_t LUMOBASE_CALL
StressOpen(void *, LUMOPROGARG, LUMOPROGARG)
{
    if (t_pReports)
        t_pReports->clear();
    return 1;
}

int32_t LUMOBASE_CALL
StressProcess(void *, int32_t nPercent)
{
    if (t_pReports)
        t_pReports->push_back(nPercent);
    return 1;
}

void LUMOBASE_CALL
StressClose(void *)
{
}

struct STRESSCASE
{
    std::string sName;
    DIBSPEC spec;
    bool bInPlace;
    std::function<intptr_t(HGLOBAL)> call;
};

// StressCases: one case per kind of loop, on images large enough for many bands.
std::vector<STRESSCASE>
StressCases()
{
    auto spec = [](int32_t nBits, uint32_t nSeed)
    {
        DIBSPEC s;
        s.nBitCount = nBits;
        s.nWidth = 97;
        s.nHeight = 83;
        s.nSeed = nSeed;
        s.bGrayTable = nBits == 8;
        return s;
    };
    return {
        {"negate", spec(24, 1), true,
         [](HGLOBAL h) { return (intptr_t)LumoColorReverse(h, 0, 0); }},
        {"bright", spec(24, 2), true, [](HGLOBAL h) { return (intptr_t)LumoBright(h, 0, 0, 0.3); }},
        {"rgb", spec(24, 3), true, [](HGLOBAL h) { return (intptr_t)LumoRGB(h, 0, 0, 9, -9, 3); }},
        {"mosaic", spec(8, 4), true, [](HGLOBAL h) { return (intptr_t)LumoMosaic(h, 0, 0, 5); }},
        {"blur", spec(24, 5), true,
         [](HGLOBAL h) { return (intptr_t)LumoFilter(h, 0, 0, FILTER_BLUR); }},
        {"emboss", spec(8, 6), true, [](HGLOBAL h) { return (intptr_t)LumoEmboss(h, 0, 0); }},
        {"rotate", spec(24, 7), false,
         [](HGLOBAL h) { return (intptr_t)LumoRotation(h, 0, 0, ROTATE_90_CW); }},
        {"half turn", spec(4, 8), false,
         [](HGLOBAL h) { return (intptr_t)LumoRotation(h, 0, 0, ROTATE_180); }},
        {"resize", spec(24, 9), false,
         [](HGLOBAL h) { return (intptr_t)LumoImageSize(h, 0, 0, 131, 61); }},
        {"median cut", spec(24, 10), false,
         [](HGLOBAL h) { return (intptr_t)LumoConvertColor(h, 8, 0, 0, 0, 0); }},
        {"popularity", spec(8, 11), false,
         [](HGLOBAL h) { return (intptr_t)LumoConvertColor(h, 4, 0, 0, 0, 0); }},
        {"expand", spec(4, 12), false,
         [](HGLOBAL h) { return (intptr_t)LumoConvertColor(h, 24, 0, 0, 0, 0); }},
        {"grey", spec(24, 13), false, [](HGLOBAL h) { return (intptr_t)LumoSetGray(h, 0, 0); }},
    };
}

// RunCase: the case on a fresh image; the bytes of its result and the reports it made.
std::pair<std::vector<uint8_t>, std::vector<int32_t>>
RunCase(const STRESSCASE &c)
{
    HGLOBAL h = MakeDib(c.spec);
    std::vector<int32_t> reports;
    t_pReports = &reports;
    intptr_t nResult = c.call(h);
    t_pReports = nullptr;
    HGLOBAL hOut = c.bInPlace ? h : (HGLOBAL)nResult;
    std::vector<uint8_t> bytes = BlockBytes(hOut);
    if (c.bInPlace && nResult != 1)
        bytes.clear();
    if (!c.bInPlace && hOut == h)
        bytes.clear();
    GlobalFree(hOut);
    return {bytes, reports};
}

TEST(ThreadsStress, ManyCallersEachSplitOverThePool)
{
    LUMOPROGRESSHOOKS hooks = {StressOpen, StressProcess, StressClose, nullptr};
    LumoBaseSetProgressHooks(&hooks);
    std::vector<STRESSCASE> cases = StressCases();
    std::vector<std::pair<std::vector<uint8_t>, std::vector<int32_t>>> expected;
    {
        ScopedThreads one(1);
        for (const STRESSCASE &c : cases)
        {
            expected.push_back(RunCase(c));
            ASSERT_FALSE(expected.back().first.empty()) << c.sName << " failed";
        }
    }
    ScopedThreads threads(6);
    const int32_t nCallers = 10;
    const int32_t nRounds = 3;
    std::atomic<int32_t> nMismatches{0};
    std::vector<std::string> failures(nCallers);
    std::vector<std::thread> callers;
    for (int32_t t = 0; t < nCallers; t++)
    {
        callers.emplace_back(
            [&, t]()
            {
                for (int32_t r = 0; r < nRounds; r++)
                {
                    for (size_t k = 0; k < cases.size(); k++)
                    {
                        size_t i = (k + (size_t)t * 5) % cases.size();
                        if (RunCase(cases[i]) != expected[i])
                        {
                            nMismatches++;
                            failures[t] += cases[i].sName + " ";
                        }
                    }
                }
            });
    }
    for (std::thread &c : callers)
        c.join();
    LumoBaseSetProgressHooks(nullptr);
    EXPECT_EQ(nMismatches.load(), 0);
    for (int32_t t = 0; t < nCallers; t++)
        EXPECT_TRUE(failures[t].empty()) << "caller " << t << ": " << failures[t];
    EXPECT_EQ(LumoGlobalLiveBlocks(), 0u);
}

// Thread counts changed while other threads run split loops: each loop keeps the count it
// started with, and every result is still right.
TEST(ThreadsStress, CountChangedWhileLoopsRun)
{
    // The recording hooks, as above: without them each call would open the real progress window
    // on Windows, which is not what this test is about.
    LUMOPROGRESSHOOKS hooks = {StressOpen, StressProcess, StressClose, nullptr};
    LumoBaseSetProgressHooks(&hooks);
    ScopedThreads threads(4);
    std::vector<STRESSCASE> cases = StressCases();
    std::vector<std::vector<uint8_t>> expected;
    for (const STRESSCASE &c : cases)
        expected.push_back(RunCase(c).first);
    std::atomic<bool> bStop{false};
    std::thread changer(
        [&]()
        {
            for (int32_t n = 0; !bStop.load(); n++)
            {
                LumoFxSetThreads(1 + n % 9);
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
    int32_t nMismatches = 0;
    for (int32_t r = 0; r < 4; r++)
    {
        for (size_t i = 0; i < cases.size(); i++)
            nMismatches += RunCase(cases[i]).first != expected[i];
    }
    bStop.store(true);
    changer.join();
    LumoBaseSetProgressHooks(nullptr);
    EXPECT_EQ(nMismatches, 0);
}

} // namespace
