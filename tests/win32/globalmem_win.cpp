// The counting layer over the real Windows global memory, and what the library relies on there:
// handles distinct from addresses, zero-filled blocks, stale handles refused, counts and faults as
// the native platform layer gives them.

#include "dib.h"
#include "fixture.h"

#include <gtest/gtest.h>

namespace
{

TEST(Win32GlobalMemory, BlocksAsTheLibraryUsesThem)
{
    // Live blocks are compared with this baseline, so blocks still held elsewhere do not matter;
    // locked blocks are compared with fixed numbers, so none may be locked on entry.
    size_t nLive = LumoGlobalLiveBlocks();
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 1000);
    ASSERT_NE(h, (HGLOBAL)NULL);
    EXPECT_EQ(LumoGlobalLiveBlocks(), nLive + 1);
    EXPECT_EQ(GlobalSize(h), 1000u);
    BYTE *p = (BYTE *)GlobalLock(h);
    ASSERT_NE(p, (BYTE *)NULL);
    EXPECT_NE((void *)p, (void *)h) << "a handle is not its block's address";
    EXPECT_EQ(LumoGlobalLockedBlocks(), 1u);
    bool bZero = true;
    for (int i = 0; i < 1000; i++)
        bZero = bZero && p[i] == 0;
    EXPECT_TRUE(bZero);
    EXPECT_EQ(GlobalLock(h), (LPVOID)p) << "a second lock, the same address";
    // The locked figure counts blocks, not locks: this unlock takes the block's lock count from 2
    // to 1 and the figure stays 1; the next takes it to 0 and the figure drops.
    GlobalUnlock(h);
    EXPECT_EQ(LumoGlobalLockedBlocks(), 1u);
    GlobalUnlock(h);
    EXPECT_EQ(LumoGlobalLockedBlocks(), 0u);

    // Grown while unlocked, the block keeps its handle and its bytes.
    p = (BYTE *)GlobalLock(h);
    p[999] = 7;
    GlobalUnlock(h);
    // If the handle did change, the layer would move its entry to the new one, so the live count
    // stays the same either way.
    HGLOBAL hGrown = GlobalReAlloc(h, 100000, 0);
    ASSERT_NE(hGrown, (HGLOBAL)NULL);
    EXPECT_EQ(GlobalSize(hGrown), 100000u);
    p = (BYTE *)GlobalLock(hGrown);
    EXPECT_EQ(p[999], 7);
    GlobalUnlock(hGrown);
    EXPECT_EQ(LumoGlobalLiveBlocks(), nLive + 1);

    EXPECT_EQ(GlobalFree(hGrown), (HGLOBAL)NULL);
    EXPECT_EQ(LumoGlobalLiveBlocks(), nLive);
    // A freed handle is refused by the real functions.
    EXPECT_EQ(GlobalLock(hGrown), (LPVOID)NULL);
    EXPECT_EQ(GlobalSize(hGrown), 0u);
    // GlobalFree returns the handle on failure, and the layer drops an entry only on NULL, so a
    // second free cannot lower the count again.
    EXPECT_EQ(GlobalFree(hGrown), hGrown);
    EXPECT_EQ(LumoGlobalLockedBlocks(), 0u);
}

TEST(Win32GlobalMemory, FaultsFailTheNthCallOnce)
{
    HGLOBAL a = GlobalAlloc(GMEM_MOVEABLE, 8);
    // Allocations and reallocations share one countdown: b takes it from 2 to 1, the GlobalReAlloc
    // to 0, which fails it before the real call. So a stays valid at its old size, and 0 leaves
    // the fault disarmed for c.
    LumoFaultAllocAfter(2);
    HGLOBAL b = GlobalAlloc(GMEM_MOVEABLE, 8);
    EXPECT_NE(b, (HGLOBAL)NULL);
    EXPECT_EQ(GlobalReAlloc(a, 16, 0), (HGLOBAL)NULL) << "the second allocation fails";
    HGLOBAL c = GlobalAlloc(GMEM_MOVEABLE, 8);
    EXPECT_NE(c, (HGLOBAL)NULL) << "once";

    LumoFaultLockAfter(2);
    EXPECT_NE(GlobalLock(a), (LPVOID)NULL);
    EXPECT_EQ(GlobalLock((HGLOBAL)NULL), (LPVOID)NULL) << "not a block: not counted";
    EXPECT_EQ(GlobalLock(b), (LPVOID)NULL) << "the second lock of a block fails";
    EXPECT_NE(GlobalLock(c), (LPVOID)NULL);
    // The failed lock of b never reached its lock count, so only a and c are locked and need
    // unlocking.
    EXPECT_EQ(LumoGlobalLockedBlocks(), 2u);
    GlobalUnlock(a);
    GlobalUnlock(c);

    LumoFaultAllocAfter(1);
    LumoFaultAllocAfter(0);
    HGLOBAL d = GlobalAlloc(GMEM_MOVEABLE, 8);
    EXPECT_NE(d, (HGLOBAL)NULL) << "0 disarms";
    FreeBlocks({a, b, c, d});
    EXPECT_EQ(LumoGlobalLockedBlocks(), 0u);
}

TEST(Win32GlobalMemory, WorkBlocksOfTheFrame)
{
    size_t nLive = LumoGlobalLiveBlocks();
    for (int64_t nBytes : {1, 40, 4096, 1 << 20})
    {
        BYTE *p = nullptr;
        HGLOBAL h = AllocWorkBlock(nBytes, &p);
        ASSERT_NE(h, (HGLOBAL)NULL) << nBytes;
        ASSERT_NE(p, (BYTE *)NULL);
        EXPECT_EQ(p[nBytes - 1], 0);
        // AllocWorkBlock hands the block over already locked; a FreeWorkBlock that left it locked
        // would make this 2 on the next pass.
        EXPECT_EQ(LumoGlobalLockedBlocks(), 1u);
        FreeWorkBlock(h);
    }
    BYTE *p = nullptr;
    EXPECT_EQ(AllocWorkBlock(DIB_MAX_BYTES + 1, &p), (HGLOBAL)NULL);
    EXPECT_EQ(LumoGlobalLiveBlocks(), nLive);
    EXPECT_EQ(LumoGlobalLockedBlocks(), 0u);
}

} // namespace
