// Movable global memory: zero fill, lock counts, resizing, handle validation, faults, threads, the
// cache of freed large blocks.

#include "lumoplatform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <unistd.h>

namespace
{

// Walks blocks from 0 bytes to 40 MiB through allocate, lock, dirty, unlock and free. An empty
// block still has a handle and a lockable address.
TEST(GlobalMemory, ZeroFilledAndLockable)
{
    for (size_t n : {(size_t)0, (size_t)1, (size_t)100, (size_t)(3u << 20), (size_t)(40u << 20)})
    {
        size_t nLive = LumoGlobalLiveBlocks();
        HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, n);
        ASSERT_NE(h, nullptr) << n;
        EXPECT_EQ(GlobalSize(h), n);
        BYTE *p = (BYTE *)GlobalLock(h);
        ASSERT_NE(p, nullptr);
        // The handle of a movable block is not its address; callers must go through GlobalLock.
        EXPECT_NE((void *)p, h);
        // The step is just under 4096, so each 4 KiB page is sampled, at a different offset each
        // time. The last byte is checked separately because the steps can miss it.
        for (size_t i = 0; i < n; i += 4093)
            ASSERT_EQ(p[i], 0) << "byte " << i << " of " << n;
        if (n)
        {
            EXPECT_EQ(p[n - 1], 0);
            memset(p, 0xAB, n); // dirty it so that a reused block must be zeroed again
        }
        EXPECT_EQ(LumoGlobalLockedBlocks(), 1u);
        // FALSE here is success: the lock count has reached 0.
        EXPECT_FALSE(GlobalUnlock(h));
        EXPECT_EQ(GlobalFree(h), nullptr);
        EXPECT_EQ(LumoGlobalLiveBlocks(), nLive);
    }
    // A large block freed dirty and allocated again comes back zero.
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 40u << 20);
    BYTE *p = (BYTE *)GlobalLock(h);
    bool bZero = true;
    for (size_t i = 0; i < (40u << 20); i += 512)
        bZero = bZero && p[i] == 0;
    EXPECT_TRUE(bZero);
    GlobalUnlock(h);
    GlobalFree(h);
}

// Locks nest. GlobalUnlock returns TRUE while others remain and FALSE at the last one, so its
// result alone does not tell the last unlock from a needless one.
TEST(GlobalMemory, LockCountKeepsTheAddress)
{
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 64);
    void *p1 = GlobalLock(h);
    void *p2 = GlobalLock(h);
    EXPECT_EQ(p1, p2);
    EXPECT_TRUE(GlobalUnlock(h));
    EXPECT_EQ(LumoGlobalLockedBlocks(), 1u);
    EXPECT_FALSE(GlobalUnlock(h));
    EXPECT_EQ(LumoGlobalLockedBlocks(), 0u);
    EXPECT_FALSE(GlobalUnlock(h)) << "unlocking an unlocked block";
    // A locked block is not moved by a resize.
    GlobalLock(h);
    // Refused while locked, because a move would leave the holder with a dead pointer. The old
    // size must survive the failed call.
    EXPECT_EQ(GlobalReAlloc(h, 1u << 20, GMEM_MOVEABLE), nullptr);
    EXPECT_EQ(GlobalSize(h), 64u);
    GlobalUnlock(h);
    GlobalFree(h);
}

TEST(GlobalMemory, ReAllocKeepsTheFirstBytesAndZeroesTheRest)
{
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 10);
    BYTE *p = (BYTE *)GlobalLock(h);
    for (int i = 0; i < 10; i++)
        p[i] = (BYTE)(i + 1);
    GlobalUnlock(h);
    // Grows the block twice, then shrinks it to 7 bytes. The handle stays the same throughout, but
    // the address may change, so the block is locked again after each resize.
    for (size_t n : {(size_t)5000, (size_t)(2u << 20), (size_t)7})
    {
        ASSERT_EQ(GlobalReAlloc(h, n, GMEM_MOVEABLE | GMEM_ZEROINIT), h);
        EXPECT_EQ(GlobalSize(h), n);
        p = (BYTE *)GlobalLock(h);
        // Only 7 bytes are compared, the part of the original 10 that all three sizes keep.
        for (size_t i = 0; i < n && i < 7; i++)
            EXPECT_EQ(p[i], i + 1);
        // Starts at 10, where the original contents ended. At size 7 the loop does not run.
        for (size_t i = 10; i < n; i += 1021)
            EXPECT_EQ(p[i], 0) << i;
        GlobalUnlock(h);
    }
    GlobalFree(h);
}

TEST(GlobalMemory, DeadHandlesAreDetected)
{
    HGLOBAL hFreed = GlobalAlloc(GMEM_MOVEABLE, 16);
    ASSERT_EQ(GlobalFree(hFreed), nullptr);
    HGLOBAL hReused = GlobalAlloc(GMEM_MOVEABLE, 16); // may take the same slot
    int32_t nStack = 0;
    // Handles that are freed, tiny, huge or odd, plus the address of a real variable. That memory
    // is readable, so only a check of the handle itself can reject it; nStack must still be 0 at
    // the end.
    std::vector<HGLOBAL> dead = {hFreed,
                                 (HGLOBAL)(uintptr_t)1,
                                 (HGLOBAL)(uintptr_t)0x5,
                                 (HGLOBAL)(uintptr_t)0xDEADBEEF5ull,
                                 (HGLOBAL)&nStack,
                                 (HGLOBAL)(uintptr_t)~0ull};
    // Even if the slot is taken again the handle must differ, or the old one would reach the new
    // block.
    EXPECT_NE(hReused, hFreed);
    for (HGLOBAL h : dead)
    {
        EXPECT_EQ(GlobalLock(h), nullptr) << h;
        EXPECT_EQ(GlobalSize(h), 0u);
        EXPECT_FALSE(GlobalUnlock(h));
        // GlobalFree returns null on success and the handle itself on failure.
        EXPECT_EQ(GlobalFree(h), h);
        EXPECT_EQ(GlobalReAlloc(h, 32, GMEM_MOVEABLE), nullptr);
    }
    EXPECT_EQ(GlobalLock(nullptr), nullptr);
    EXPECT_EQ(nStack, 0);
    GlobalFree(hReused);
}

// With a count of 2 the first allocation passes, the second fails and the third passes again,
// since the fault is then spent.
TEST(GlobalMemory, FaultsFireOnceAtTheNthCall)
{
    LumoFaultAllocAfter(2);
    HGLOBAL a = GlobalAlloc(GMEM_MOVEABLE, 8);
    HGLOBAL b = GlobalAlloc(GMEM_MOVEABLE, 8);
    HGLOBAL c = GlobalAlloc(GMEM_MOVEABLE, 8);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);

    LumoFaultLockAfter(1);
    EXPECT_EQ(GlobalLock(a), nullptr);
    EXPECT_NE(GlobalLock(a), nullptr);
    GlobalUnlock(a);

    LumoFaultAllocAfter(1);
    // Without this 0 the allocation of d would be the one to fail.
    LumoFaultAllocAfter(0); // disarmed
    HGLOBAL d = GlobalAlloc(GMEM_MOVEABLE, 8);
    EXPECT_NE(d, nullptr);
    for (HGLOBAL h : {a, c, d})
        GlobalFree(h);
    EXPECT_EQ(LumoGlobalLockedBlocks(), 0u);
}

TEST(GlobalMemory, ThreadsAllocateLockAndFreeSafely)
{
    // The totals cover the whole process, so they are read before the threads start and after all
    // have been joined.
    size_t nLive = LumoGlobalLiveBlocks();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back(
            [t]()
            {
                for (int i = 0; i < 2000; i++)
                {
                    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 32 + (size_t)i % 300);
                    BYTE *p = (BYTE *)GlobalLock(h);
                    p[0] = (BYTE)t;
                    GlobalUnlock(h);
                    GlobalFree(h);
                }
            });
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(LumoGlobalLiveBlocks(), nLive);
    EXPECT_EQ(LumoGlobalLockedBlocks(), 0u);
}

// A freed large block stays mapped for reuse until LumoGlobalTrim; small blocks never count.
TEST(GlobalMemory, TrimLeavesNothingCached)
{
    // Earlier tests may have left blocks in the cache, so it is emptied first.
    LumoGlobalTrim();
    ASSERT_EQ(LumoGlobalCachedBytes(), 0u);
    HGLOBAL hSmall = GlobalAlloc(GMEM_MOVEABLE, 100u << 10);
    GlobalFree(hSmall);
    EXPECT_EQ(LumoGlobalCachedBytes(), 0u) << "a block under 1 MiB is not cached";

    const size_t nBytes = 7u << 20;
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, nBytes);
    ASSERT_NE(h, nullptr);
    memset(GlobalLock(h), 0x5A, nBytes);
    GlobalUnlock(h);
    GlobalFree(h);
    EXPECT_GE(LumoGlobalCachedBytes(), nBytes) << "freed just now: kept for reuse";
    LumoGlobalTrim();
    EXPECT_EQ(LumoGlobalCachedBytes(), 0u);

    // Blocks freed after a trim are cached and zeroed on reuse as before.
    h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, nBytes);
    BYTE *p = (BYTE *)GlobalLock(h);
    // Dirties the block so that zeros in the next allocation must come from a fresh clearing and
    // not from untouched memory.
    memset(p, 0x77, nBytes);
    GlobalUnlock(h);
    GlobalFree(h);
    h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, nBytes);
    p = (BYTE *)GlobalLock(h);
    bool bZero = true;
    for (size_t i = 0; i < nBytes; i += 1000)
        bZero = bZero && p[i] == 0;
    EXPECT_TRUE(bZero && p[nBytes - 1] == 0);
    GlobalUnlock(h);
    GlobalFree(h);
    LumoGlobalTrim();
    EXPECT_EQ(LumoGlobalCachedBytes(), 0u);
}

// A cached block that nobody reuses is unmapped by the next call once it has been idle a while.
TEST(GlobalMemory, IdleCachedBlockIsReleasedByTheNextCall)
{
    LumoGlobalTrim();
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 4u << 20);
    GlobalFree(h);
    ASSERT_GT(LumoGlobalCachedBytes(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_GT(LumoGlobalCachedBytes(), 0u) << "the diagnostic itself releases nothing";
    // Even a small allocation, which takes nothing from the cache itself, releases the idle block.
    HGLOBAL hSmall = GlobalAlloc(GMEM_MOVEABLE, 16);
    EXPECT_EQ(LumoGlobalCachedBytes(), 0u);
    GlobalFree(hSmall);
}

// The cache never holds more than 4 blocks, 512 MiB or 1/16 of physical memory; a block above the
// bound is unmapped at once. (The blocks are not zero-filled and never touched: address space
// only.)
TEST(GlobalMemory, CacheIsBounded)
{
    LumoGlobalTrim();
    size_t nBound = 512u << 20;
    // Divides before multiplying to keep the product small. With 4 GiB of memory the share is 256
    // MiB and becomes the bound; with 16 GiB it is 1 GiB, so 512 MiB applies.
    size_t nShare = (size_t)sysconf(_SC_PHYS_PAGES) / 16 * (size_t)sysconf(_SC_PAGESIZE);
    if (nShare < nBound)
        nBound = nShare;
    std::vector<HGLOBAL> blocks;
    // Three blocks of 200 MiB exceed the byte limit, since 600 is more than 512. The six small
    // ones that follow exceed the block limit instead.
    for (size_t n : {(size_t)(200u << 20), (size_t)(200u << 20), (size_t)(200u << 20)})
        blocks.push_back(GlobalAlloc(GMEM_MOVEABLE, n));
    for (int i = 0; i < 6; i++)
        blocks.push_back(GlobalAlloc(GMEM_MOVEABLE, 2u << 20));
    for (HGLOBAL h : blocks)
    {
        ASSERT_NE(h, nullptr);
        GlobalFree(h);
        EXPECT_LE(LumoGlobalCachedBytes(), nBound);
    }
    EXPECT_GT(LumoGlobalCachedBytes(), 0u);
    // At most 8 MiB may remain, so the small blocks freed last must have pushed the 200 MiB ones
    // out.
    EXPECT_LE(LumoGlobalCachedBytes(), 4 * (2u << 20)) << "at most 4 blocks";

    // One byte over the bound. The cache may shrink during this call but must not grow.
    HGLOBAL hHuge = GlobalAlloc(GMEM_MOVEABLE, nBound + 1);
    ASSERT_NE(hHuge, nullptr);
    size_t nBefore = LumoGlobalCachedBytes();
    GlobalFree(hHuge);
    EXPECT_LE(LumoGlobalCachedBytes(), nBefore) << "a block above the bound is not kept";
    LumoGlobalTrim();
}

} // namespace
