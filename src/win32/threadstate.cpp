// The per-thread blocks of threadstate.h: every block of the module on one list, so that the
// unload can free the blocks of threads that are still alive.

#ifdef _WIN32

#include "threadstate.h"

// Frees the C++ runtime's emergency pool of exception objects (libstdc++, no public header).
namespace __gnu_cxx
{
void __freeres() noexcept;
}

namespace
{

// Ahead of each block's data; 16 bytes, so that the data is aligned as the heap aligns.
struct alignas(16) BLOCKHEAD
{
    BLOCKHEAD *pPrev;
    BLOCKHEAD *pNext;
};

SRWLOCK g_lock = SRWLOCK_INIT;  // guards the lists and g_bReleased
THREADSLOT *g_pSlots = nullptr; // slots whose index was taken
BLOCKHEAD *g_pBlocks = nullptr; // every thread's blocks
bool g_bReleased = false;       // the module is unloading

// TakeIndex: the INIT_ONCE routine of a slot: its TLS index, and the slot on the module's list.
BOOL CALLBACK
TakeIndex(PINIT_ONCE, PVOID pParam, PVOID *)
{
    THREADSLOT *pSlot = (THREADSLOT *)pParam;
    AcquireSRWLockExclusive(&g_lock);
    if (!g_bReleased)
    {
        pSlot->nIndex = TlsAlloc();
        if (pSlot->nIndex != TLS_OUT_OF_INDEXES)
        {
            pSlot->pNext = g_pSlots;
            g_pSlots = pSlot;
        }
    }
    ReleaseSRWLockExclusive(&g_lock);
    return TRUE;
}

// Unlink: takes pHead off the block list. Call with the lock held.
void
Unlink(BLOCKHEAD *pHead)
{
    if (pHead->pPrev)
        pHead->pPrev->pNext = pHead->pNext;
    else
        g_pBlocks = pHead->pNext;
    if (pHead->pNext)
        pHead->pNext->pPrev = pHead->pPrev;
}

} // namespace

void *
ThreadBlock(THREADSLOT *pSlot)
{
    InitOnceExecuteOnce(&pSlot->once, TakeIndex, pSlot, nullptr);
    if (pSlot->nIndex == TLS_OUT_OF_INDEXES)
        return nullptr;
    // TlsGetValue sets the last error on success too; a caller's last error stays as it was.
    DWORD dwError = GetLastError();
    void *pData = TlsGetValue(pSlot->nIndex);
    SetLastError(dwError);
    if (pData)
        return pData;
    BLOCKHEAD *pHead = (BLOCKHEAD *)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY,
                                              sizeof(BLOCKHEAD) + pSlot->nBytes);
    if (!pHead)
        return nullptr;
    AcquireSRWLockExclusive(&g_lock);
    bool bReleased = g_bReleased;
    if (!bReleased)
    {
        pHead->pNext = g_pBlocks;
        if (g_pBlocks)
            g_pBlocks->pPrev = pHead;
        g_pBlocks = pHead;
        TlsSetValue(pSlot->nIndex, pHead + 1);
    }
    ReleaseSRWLockExclusive(&g_lock);
    if (bReleased)
    {
        HeapFree(GetProcessHeap(), 0, pHead);
        return nullptr;
    }
    SetLastError(dwError);
    return pHead + 1;
}

void
ReleaseThreadBlocks()
{
    AcquireSRWLockExclusive(&g_lock);
    for (THREADSLOT *pSlot = g_pSlots; pSlot; pSlot = pSlot->pNext)
    {
        BLOCKHEAD *pData = (BLOCKHEAD *)TlsGetValue(pSlot->nIndex);
        if (!pData)
            continue;
        TlsSetValue(pSlot->nIndex, nullptr);
        Unlink(pData - 1);
        HeapFree(GetProcessHeap(), 0, pData - 1);
    }
    ReleaseSRWLockExclusive(&g_lock);
}

void
ReleaseThreadSlots()
{
    AcquireSRWLockExclusive(&g_lock);
    g_bReleased = true;
    while (g_pBlocks)
    {
        BLOCKHEAD *pHead = g_pBlocks;
        g_pBlocks = pHead->pNext;
        HeapFree(GetProcessHeap(), 0, pHead);
    }
    for (THREADSLOT *pSlot = g_pSlots; pSlot; pSlot = pSlot->pNext)
        TlsFree(pSlot->nIndex);
    g_pSlots = nullptr;
    ReleaseSRWLockExclusive(&g_lock);
}

void
ReleaseModuleMemory()
{
    ReleaseThreadSlots();
    __gnu_cxx::__freeres();
}

#endif // _WIN32
