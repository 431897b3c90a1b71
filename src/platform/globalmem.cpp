// Movable global memory for the native build.
//
// Handles index a table of slots; each slot carries a generation that changes when the slot is
// freed, so a stale, never-issued or garbage handle is recognised without touching memory. A
// handle's low nibble is never 0, so it can never equal the (16-byte aligned) address that
// GlobalLock returns. Blocks of 1 MiB and more are mapped on 2 MiB boundaries with transparent
// huge pages, and a few recently freed ones are kept for reuse, so that the operations that return
// a new image do not pay a page fault for every 4 KiB of it. The cache is bounded by CACHE_BYTES
// and by a share of the machine's physical memory; a cached block that nobody reused for
// CACHE_IDLE_MS is unmapped at the next call that allocates or frees, and LumoGlobalTrim unmaps
// them all at once.

#include "lumoplatform.h"
#include "../rules/monoclock.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

namespace
{

const size_t LARGE_BLOCK = 1u << 20;
const size_t HUGE_PAGE = 2u << 20;
const size_t CACHE_BLOCKS = 4;
const size_t CACHE_BYTES = 512u << 20;
const size_t CACHE_MEMORY_SHARE = 16; // the cache holds at most 1/16 of physical memory
const uint64_t CACHE_IDLE_MS = 200;
const uint32_t CHUNK_SLOTS = 1024;
const uint32_t MAX_CHUNKS = 1u << 16;
const uintptr_t HANDLE_TAG = 0x5;

struct MEMSLOT
{
    BYTE *pMem;
    size_t nSize;     // bytes the caller asked for (GlobalSize)
    size_t nCapacity; // bytes behind pMem
    uint32_t nGeneration;
    uint32_t nLocks;
    bool bLive;
    bool bMapped;
};

struct CACHEDBLOCK
{
    BYTE *pMem;
    size_t nCapacity;
    uint64_t nFreedAt; // MonotonicMs when it entered the cache
};

struct MEMTABLE
{
    std::mutex mutex;
    MEMSLOT *apChunks[MAX_CHUNKS];
    uint32_t nChunks;
    uint32_t *pFree; // stack of free slot indices
    uint32_t nFree;
    uint32_t nFreeCapacity;
    size_t nLive;
    size_t nLocked;
    int32_t nAllocFault;
    int32_t nLockFault;
    CACHEDBLOCK aCache[CACHE_BLOCKS];
    size_t nCached;
    size_t nCachedBytes;
    size_t nCacheLimit; // 0 until CacheLimit first runs
};

MEMTABLE g_table;

// RoundUp: n rounded up to a multiple of the power of two nTo.
size_t
RoundUp(size_t n, size_t nTo)
{
    return (n + nTo - 1) & ~(nTo - 1);
}

// CacheLimit: the most bytes the cache may hold: CACHE_BYTES, or 1/CACHE_MEMORY_SHARE of the
// physical memory where that is less. Caller holds the table lock.
size_t
CacheLimit()
{
    if (g_table.nCacheLimit == 0)
    {
        size_t nLimit = CACHE_BYTES;
        long nPages = sysconf(_SC_PHYS_PAGES);
        long nPageSize = sysconf(_SC_PAGESIZE);
        if (nPages > 0 && nPageSize > 0)
        {
            size_t nShare = (size_t)nPages / CACHE_MEMORY_SHARE * (size_t)nPageSize;
            if (nShare < nLimit)
                nLimit = nShare;
        }
        g_table.nCacheLimit = nLimit < HUGE_PAGE ? HUGE_PAGE : nLimit;
    }
    return g_table.nCacheLimit;
}

// DropCachedAt: unmaps cache entry i and removes it, keeping the others in the order they came.
// Caller holds the table lock.
void
DropCachedAt(size_t i)
{
    munmap(g_table.aCache[i].pMem, g_table.aCache[i].nCapacity);
    g_table.nCachedBytes -= g_table.aCache[i].nCapacity;
    memmove(&g_table.aCache[i], &g_table.aCache[i + 1],
            (g_table.nCached - i - 1) * sizeof(CACHEDBLOCK));
    g_table.nCached--;
}

// DropIdleCached: unmaps the cached blocks that entered the cache CACHE_IDLE_MS or more before
// nNow (all of them with bAll). Caller holds the table lock.
void
DropIdleCached(uint64_t nNow, bool bAll)
{
    size_t i = 0;
    while (i < g_table.nCached)
    {
        if (bAll || nNow - g_table.aCache[i].nFreedAt >= CACHE_IDLE_MS)
            DropCachedAt(i);
        else
            i++;
    }
}

// MapLarge: maps nCapacity bytes (a multiple of HUGE_PAGE) on a HUGE_PAGE boundary; NULL when
// the system refuses. The pages are zero.
BYTE *
MapLarge(size_t nCapacity)
{
    size_t nSpan = nCapacity + HUGE_PAGE;
    void *p = mmap(nullptr, nSpan, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    uintptr_t nStart = (uintptr_t)p;
    uintptr_t nAligned = RoundUp(nStart, HUGE_PAGE);
    if (nAligned > nStart)
        munmap(p, nAligned - nStart);
    size_t nTail = (nStart + nSpan) - (nAligned + nCapacity);
    if (nTail > 0)
        munmap((void *)(nAligned + nCapacity), nTail);
#ifdef MADV_HUGEPAGE
    madvise((void *)nAligned, nCapacity, MADV_HUGEPAGE);
#endif
    return (BYTE *)nAligned;
}

// TakeCachedLarge: removes and returns a cached mapping of at least nCapacity bytes (and not
// wastefully larger), or NULL. *pnCapacity receives its size. Caller holds the table lock.
BYTE *
TakeCachedLarge(size_t nCapacity, size_t *pnCapacity)
{
    size_t iBest = CACHE_BLOCKS;
    for (size_t i = 0; i < g_table.nCached; i++)
    {
        size_t n = g_table.aCache[i].nCapacity;
        if (n >= nCapacity && n / 2 <= nCapacity &&
            (iBest == CACHE_BLOCKS || n < g_table.aCache[iBest].nCapacity))
            iBest = i;
    }
    if (iBest == CACHE_BLOCKS)
        return nullptr;
    BYTE *p = g_table.aCache[iBest].pMem;
    *pnCapacity = g_table.aCache[iBest].nCapacity;
    g_table.nCachedBytes -= *pnCapacity;
    memmove(&g_table.aCache[iBest], &g_table.aCache[iBest + 1],
            (g_table.nCached - iBest - 1) * sizeof(CACHEDBLOCK));
    g_table.nCached--;
    return p;
}

// ReleaseLarge: keeps a freed mapping in the cache when it fits the bounds, else unmaps it;
// when the cache is full the oldest entry makes room. Caller holds the table lock.
void
ReleaseLarge(BYTE *p, size_t nCapacity, uint64_t nNow)
{
    size_t nLimit = CacheLimit();
    if (nCapacity > nLimit)
    {
        munmap(p, nCapacity);
        return;
    }
    while (g_table.nCached > 0 &&
           (g_table.nCached == CACHE_BLOCKS || g_table.nCachedBytes + nCapacity > nLimit))
        DropCachedAt(0);
    g_table.aCache[g_table.nCached].pMem = p;
    g_table.aCache[g_table.nCached].nCapacity = nCapacity;
    g_table.aCache[g_table.nCached].nFreedAt = nNow;
    g_table.nCached++;
    g_table.nCachedBytes += nCapacity;
}

// AllocMemory: nBytes of memory for a block, zero-filled when bZero; fills *pnCapacity and
// *pbMapped. NULL when memory is short. Caller holds the table lock.
BYTE *
AllocMemory(size_t nBytes, bool bZero, size_t *pnCapacity, bool *pbMapped)
{
    if (nBytes >= LARGE_BLOCK)
    {
        size_t nCapacity = RoundUp(nBytes, HUGE_PAGE);
        if (nCapacity < nBytes)
            return nullptr;
        BYTE *p = TakeCachedLarge(nCapacity, pnCapacity);
        if (p)
        {
            // Cheaper than handing the pages back (MADV_DONTNEED) and faulting in zero pages.
            if (bZero)
                memset(p, 0, nBytes);
        }
        else
        {
            p = MapLarge(nCapacity);
            *pnCapacity = nCapacity;
        }
        *pbMapped = true;
        return p;
    }
    size_t nCapacity = nBytes ? RoundUp(nBytes, 16) : 16;
    BYTE *p = (BYTE *)(bZero ? calloc(1, nCapacity) : malloc(nCapacity));
    *pnCapacity = nCapacity;
    *pbMapped = false;
    return p;
}

// FreeMemory: releases memory obtained from AllocMemory. Caller holds the table lock.
void
FreeMemory(BYTE *p, size_t nCapacity, bool bMapped)
{
    if (bMapped)
        ReleaseLarge(p, nCapacity, MonotonicMs());
    else
        free(p);
}

// AgeCache: unmaps the cached blocks left idle too long; cheap when the cache is empty. Caller
// holds the table lock.
void
AgeCache()
{
    if (g_table.nCached > 0)
        DropIdleCached(MonotonicMs(), false);
}

// SlotAt: the slot of index i, which must be below nChunks x CHUNK_SLOTS.
MEMSLOT *
SlotAt(uint32_t i)
{
    return &g_table.apChunks[i / CHUNK_SLOTS][i % CHUNK_SLOTS];
}

// FindSlot: the live slot that handle h names, or NULL for anything else. Never dereferences h.
// Caller holds the table lock.
MEMSLOT *
FindSlot(HGLOBAL h)
{
    uintptr_t n = (uintptr_t)h;
    if ((n & 0xF) != HANDLE_TAG)
        return nullptr;
    uint64_t v = (uint64_t)n;
    uint32_t iSlot = (uint32_t)((v >> 4) & 0x0FFFFFFF);
    uint32_t nGeneration = (uint32_t)(v >> 32);
    if (iSlot >= g_table.nChunks * CHUNK_SLOTS)
        return nullptr;
    MEMSLOT *pSlot = SlotAt(iSlot);
    if (!pSlot->bLive || pSlot->nGeneration != nGeneration)
        return nullptr;
    return pSlot;
}

// MakeHandle: the handle naming slot i at its current generation.
HGLOBAL
MakeHandle(uint32_t i)
{
    uint64_t v = ((uint64_t)SlotAt(i)->nGeneration << 32) | ((uint64_t)i << 4) | HANDLE_TAG;
    return (HGLOBAL)(uintptr_t)v;
}

// TakeSlotIndex: a free slot index, growing the table when none is free; false when the table is
// full or memory is short. Caller holds the table lock.
bool
TakeSlotIndex(uint32_t *pi)
{
    if (g_table.nFree == 0)
    {
        if (g_table.nChunks == MAX_CHUNKS)
            return false;
        MEMSLOT *pChunk = (MEMSLOT *)calloc(CHUNK_SLOTS, sizeof(MEMSLOT));
        uint32_t nNeed = g_table.nFreeCapacity + CHUNK_SLOTS;
        uint32_t *pFree = (uint32_t *)realloc(g_table.pFree, nNeed * sizeof(uint32_t));
        if (!pChunk || !pFree)
        {
            free(pChunk);
            if (pFree)
                g_table.pFree = pFree;
            return false;
        }
        g_table.pFree = pFree;
        g_table.nFreeCapacity = nNeed;
        uint32_t iBase = g_table.nChunks * CHUNK_SLOTS;
        g_table.apChunks[g_table.nChunks++] = pChunk;
        for (uint32_t i = 0; i < CHUNK_SLOTS; i++)
        {
            pChunk[i].nGeneration = 1;
            g_table.pFree[g_table.nFree++] = iBase + CHUNK_SLOTS - 1 - i;
        }
    }
    *pi = g_table.pFree[--g_table.nFree];
    return true;
}

// ConsumeFault: counts one call against an armed fault counter; true when this call must fail.
bool
ConsumeFault(int32_t *pnCounter)
{
    if (*pnCounter <= 0)
        return false;
    return --*pnCounter == 0;
}

} // namespace

extern "C"
{

    // GlobalAlloc: a new block of dwBytes (0 allowed), zero-filled with GMEM_ZEROINIT; 0 when
    // memory is short or a fault is armed.
    LUMOPLATFORM_API HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes)
    {
        std::lock_guard<std::mutex> guard(g_table.mutex);
        AgeCache();
        if (ConsumeFault(&g_table.nAllocFault))
            return nullptr;
        uint32_t iSlot = 0;
        if (!TakeSlotIndex(&iSlot))
            return nullptr;
        size_t nCapacity = 0;
        bool bMapped = false;
        BYTE *p = AllocMemory(dwBytes, (uFlags & GMEM_ZEROINIT) != 0, &nCapacity, &bMapped);
        if (!p)
        {
            g_table.pFree[g_table.nFree++] = iSlot;
            return nullptr;
        }
        MEMSLOT *pSlot = SlotAt(iSlot);
        pSlot->pMem = p;
        pSlot->nSize = dwBytes;
        pSlot->nCapacity = nCapacity;
        pSlot->nLocks = 0;
        pSlot->bLive = true;
        pSlot->bMapped = bMapped;
        g_table.nLive++;
        return MakeHandle(iSlot);
    }

    // GlobalReAlloc: resizes hMem to dwBytes keeping its first bytes (new bytes zero with
    // GMEM_ZEROINIT); returns hMem, or 0 (block unchanged) on failure. A locked block is resized
    // only where it can stay at its address.
    LUMOPLATFORM_API HGLOBAL GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags)
    {
        std::lock_guard<std::mutex> guard(g_table.mutex);
        AgeCache();
        MEMSLOT *pSlot = FindSlot(hMem);
        if (!pSlot)
            return nullptr;
        if (ConsumeFault(&g_table.nAllocFault))
            return nullptr;
        bool bZero = (uFlags & GMEM_ZEROINIT) != 0;
        if (dwBytes <= pSlot->nCapacity)
        {
            if (bZero && dwBytes > pSlot->nSize)
                memset(pSlot->pMem + pSlot->nSize, 0, dwBytes - pSlot->nSize);
            pSlot->nSize = dwBytes;
            return hMem;
        }
        if (pSlot->nLocks > 0)
            return nullptr;
        size_t nCapacity = 0;
        bool bMapped = false;
        BYTE *p = AllocMemory(dwBytes, false, &nCapacity, &bMapped);
        if (!p)
            return nullptr;
        memcpy(p, pSlot->pMem, pSlot->nSize);
        if (bZero)
            memset(p + pSlot->nSize, 0, dwBytes - pSlot->nSize);
        FreeMemory(pSlot->pMem, pSlot->nCapacity, pSlot->bMapped);
        pSlot->pMem = p;
        pSlot->nSize = dwBytes;
        pSlot->nCapacity = nCapacity;
        pSlot->bMapped = bMapped;
        return hMem;
    }

    // GlobalLock: the block's address, stable until its lock count returns to 0; NULL for a handle
    // that is not live or when a fault is armed.
    LUMOPLATFORM_API LPVOID GlobalLock(HGLOBAL hMem)
    {
        std::lock_guard<std::mutex> guard(g_table.mutex);
        MEMSLOT *pSlot = FindSlot(hMem);
        if (!pSlot)
            return nullptr;
        if (ConsumeFault(&g_table.nLockFault))
            return nullptr;
        if (pSlot->nLocks++ == 0)
            g_table.nLocked++;
        return pSlot->pMem;
    }

    // GlobalUnlock: decrements the lock count; TRUE while the block stays locked, FALSE once it is
    // unlocked or when the handle is not live or was not locked.
    LUMOPLATFORM_API BOOL GlobalUnlock(HGLOBAL hMem)
    {
        std::lock_guard<std::mutex> guard(g_table.mutex);
        MEMSLOT *pSlot = FindSlot(hMem);
        if (!pSlot || pSlot->nLocks == 0)
            return FALSE;
        if (--pSlot->nLocks == 0)
        {
            g_table.nLocked--;
            return FALSE;
        }
        return TRUE;
    }

    // GlobalFree: releases the block; NULL on success, hMem itself for a handle that is not live.
    LUMOPLATFORM_API HGLOBAL GlobalFree(HGLOBAL hMem)
    {
        std::lock_guard<std::mutex> guard(g_table.mutex);
        AgeCache();
        MEMSLOT *pSlot = FindSlot(hMem);
        if (!pSlot)
            return hMem;
        FreeMemory(pSlot->pMem, pSlot->nCapacity, pSlot->bMapped);
        if (pSlot->nLocks > 0)
            g_table.nLocked--;
        uint32_t iSlot = (uint32_t)(((uint64_t)(uintptr_t)hMem >> 4) & 0x0FFFFFFF);
        pSlot->pMem = nullptr;
        pSlot->nSize = pSlot->nCapacity = 0;
        pSlot->nLocks = 0;
        pSlot->bLive = false;
        pSlot->nGeneration = pSlot->nGeneration == 0x7FFFFFFF ? 1 : pSlot->nGeneration + 1;
        g_table.pFree[g_table.nFree++] = iSlot;
        g_table.nLive--;
        return nullptr;
    }

    // GlobalSize: the block's size in bytes, 0 for a handle that is not live.
    LUMOPLATFORM_API SIZE_T GlobalSize(HGLOBAL hMem)
    {
        std::lock_guard<std::mutex> guard(g_table.mutex);
        MEMSLOT *pSlot = FindSlot(hMem);
        return pSlot ? pSlot->nSize : 0;
    }

    // LumoGlobalLiveBlocks: blocks allocated and not yet freed.
    LUMOPLATFORM_API size_t LumoGlobalLiveBlocks(void)
    {
        std::lock_guard<std::mutex> guard(g_table.mutex);
        return g_table.nLive;
    }

    // LumoGlobalLockedBlocks: live blocks whose lock count is above 0.
    LUMOPLATFORM_API size_t LumoGlobalLockedBlocks(void)
    {
        std::lock_guard<std::mutex> guard(g_table.mutex);
        return g_table.nLocked;
    }

    // LumoGlobalTrim: unmaps every cached block, so that freed memory goes back to the system.
    LUMOPLATFORM_API void LumoGlobalTrim(void)
    {
        std::lock_guard<std::mutex> guard(g_table.mutex);
        DropIdleCached(0, true);
    }

    // LumoGlobalCachedBytes: bytes of freed large blocks kept mapped for reuse.
    LUMOPLATFORM_API size_t LumoGlobalCachedBytes(void)
    {
        std::lock_guard<std::mutex> guard(g_table.mutex);
        return g_table.nCachedBytes;
    }

    // LumoFaultAllocAfter: the n-th GlobalAlloc or GlobalReAlloc from now fails, once; 0 disarms.
    LUMOPLATFORM_API void LumoFaultAllocAfter(int32_t n)
    {
        std::lock_guard<std::mutex> guard(g_table.mutex);
        g_table.nAllocFault = n > 0 ? n : 0;
    }

    // LumoFaultLockAfter: the n-th GlobalLock from now fails, once; 0 disarms.
    LUMOPLATFORM_API void LumoFaultLockAfter(int32_t n)
    {
        std::lock_guard<std::mutex> guard(g_table.mutex);
        g_table.nLockFault = n > 0 ? n : 0;
    }

} // extern "C"
