// The counting layer of the Windows test builds: the real global-memory functions, with the blocks
// this program allocated counted (live, and locked with their lock counts) and the faults of
// LumoFaultAllocAfter and LumoFaultLockAfter injected. A handle the layer did not issue, or has
// seen freed, goes to the real function uncounted, so the real Windows checks decide what happens
// to it. The graphics-device objects made through it are counted too.

#include "lumoplatform.h"

#include <stdint.h>

// This file calls the real functions.
#undef GlobalAlloc
#undef GlobalReAlloc
#undef GlobalLock
#undef GlobalUnlock
#undef GlobalFree
#undef GlobalSize
#undef SetClipboardData
#undef GetDC
#undef ReleaseDC
#undef CreateCompatibleDC
#undef DeleteDC
#undef CreateDIBSection
#undef CreateDIBitmap
#undef CreatePalette
#undef DeleteObject

namespace
{

// HANDLETABLE: live handles and a count of each, in a fixed table of static storage (open
// addressing, linear probing), so that the layer neither allocates nor has anything to destroy:
// it stays sound however many threads allocate and free at once, and while static objects are
// destroyed at exit with threads still running. Every use holds the table's lock.
const size_t HANDLE_SLOTS = 1 << 16; // a power of two, far above the live handles of any test

struct HANDLESLOT
{
    const void *h; // NULL: empty
    uint32_t nCount;
};

struct HANDLETABLE
{
    HANDLESLOT aSlots[HANDLE_SLOTS];
    size_t nUsed;
    bool bOverflow; // a handle found no slot: the counts are no longer right
};

// Home: the first slot at which h is looked for.
size_t
Home(const void *h)
{
    uintptr_t n = (uintptr_t)h;
    n ^= n >> 15;
    n *= 0x2c1b3c6dU;
    n ^= n >> 12;
    return (size_t)n & (HANDLE_SLOTS - 1);
}

// Find: the slot holding h, or NULL (always for a handle of 0, which marks the empty slots).
HANDLESLOT *
Find(HANDLETABLE &t, const void *h)
{
    if (!h)
        return nullptr;
    for (size_t i = Home(h), nProbes = 0; nProbes < HANDLE_SLOTS;
         i = (i + 1) & (HANDLE_SLOTS - 1), nProbes++)
    {
        if (t.aSlots[i].h == h)
            return &t.aSlots[i];
        if (!t.aSlots[i].h)
            return nullptr;
    }
    return nullptr;
}

// Insert: the slot of h, made with a count of 0 when h is not there yet; NULL (and the table
// marked overflowed) when it is full.
HANDLESLOT *
Insert(HANDLETABLE &t, const void *h)
{
    if (HANDLESLOT *pSlot = Find(t, h))
        return pSlot;
    if (!h)
        return nullptr;
    if (t.nUsed + 1 >= HANDLE_SLOTS / 2)
    {
        t.bOverflow = true;
        return nullptr;
    }
    size_t i = Home(h);
    while (t.aSlots[i].h)
        i = (i + 1) & (HANDLE_SLOTS - 1);
    t.aSlots[i].h = h;
    t.aSlots[i].nCount = 0;
    t.nUsed++;
    return &t.aSlots[i];
}

// Remove: empties pSlot, moving back the entries after it that would no longer be found.
void
Remove(HANDLETABLE &t, HANDLESLOT *pSlot)
{
    size_t iHole = (size_t)(pSlot - t.aSlots);
    t.aSlots[iHole].h = nullptr;
    t.nUsed--;
    for (size_t i = (iHole + 1) & (HANDLE_SLOTS - 1); t.aSlots[i].h;
         i = (i + 1) & (HANDLE_SLOTS - 1))
    {
        size_t iHome = Home(t.aSlots[i].h);
        // Moved back when its home is not in (iHole, i], cyclically.
        bool bStays = iHole < i ? (iHome > iHole && iHome <= i) : (iHome > iHole || iHome <= i);
        if (bStays)
            continue;
        t.aSlots[iHole] = t.aSlots[i];
        t.aSlots[i].h = nullptr;
        iHole = i;
    }
}

struct COUNTTABLE
{
    SRWLOCK lock;
    HANDLETABLE blocks; // live handle -> lock count
    size_t nLocked;
    int32_t nAllocFault;
    int32_t nLockFault;
    HANDLETABLE gdiObjects; // live device object -> times made (GetDC may repeat)
    size_t nGdiLive;
};

// Zero-initialised (SRWLOCK_INIT is 0): nothing runs to make it and nothing to destroy it.
COUNTTABLE g_table;

COUNTTABLE &
Table()
{
    return g_table;
}

// Guard: the table's lock for one scope.
struct GUARD
{
    GUARD()
    {
        AcquireSRWLockExclusive(&Table().lock);
    }
    ~GUARD()
    {
        ReleaseSRWLockExclusive(&Table().lock);
    }
};

// AllocFaultDue: counts one allocation; true when it is the one that must fail.
bool
AllocFaultDue(COUNTTABLE &t)
{
    return t.nAllocFault > 0 && --t.nAllocFault == 0;
}

// IsRealBlock: whether the system knows h as a live block (one of ours, or one the clipboard
// owns); a fault is counted only against those, as the native layer counts only live handles.
bool
IsRealBlock(COUNTTABLE &t, HGLOBAL h)
{
    return Find(t.blocks, h) != nullptr || (h && GlobalFlags(h) != GMEM_INVALID_HANDLE);
}

// Forget: drops a handle from the table.
void
Forget(COUNTTABLE &t, HGLOBAL h)
{
    HANDLESLOT *pSlot = Find(t.blocks, h);
    if (!pSlot)
        return;
    if (pSlot->nCount > 0)
        t.nLocked--;
    Remove(t.blocks, pSlot);
}

// MadeGdi, ReleasedGdi: count a device object made, and released.
void
MadeGdi(void *h)
{
    if (!h)
        return;
    GUARD guard;
    if (HANDLESLOT *pSlot = Insert(Table().gdiObjects, h))
    {
        pSlot->nCount++;
        Table().nGdiLive++;
    }
}

void
ReleasedGdi(void *h)
{
    GUARD guard;
    COUNTTABLE &t = Table();
    HANDLESLOT *pSlot = Find(t.gdiObjects, h);
    if (!pSlot)
        return;
    t.nGdiLive--;
    if (--pSlot->nCount == 0)
        Remove(t.gdiObjects, pSlot);
}

} // namespace

extern "C"
{

    HGLOBAL WINAPI LumoCountGlobalAlloc(UINT uFlags, SIZE_T dwBytes)
    {
        GUARD guard;
        COUNTTABLE &t = Table();
        if (AllocFaultDue(t))
            return NULL;
        HGLOBAL h = GlobalAlloc(uFlags, dwBytes);
        if (h)
        {
            Forget(t, h); // a handle value the system reused after a free we did not see
            Insert(t.blocks, h);
        }
        return h;
    }

    HGLOBAL WINAPI LumoCountGlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags)
    {
        GUARD guard;
        COUNTTABLE &t = Table();
        if (IsRealBlock(t, hMem) && AllocFaultDue(t))
            return NULL;
        HGLOBAL hNew = GlobalReAlloc(hMem, dwBytes, uFlags);
        if (hNew && hNew != hMem)
        {
            if (HANDLESLOT *pSlot = Find(t.blocks, hMem))
            {
                uint32_t nLocks = pSlot->nCount;
                Remove(t.blocks, pSlot);
                Forget(t, hNew);
                if (HANDLESLOT *pNew = Insert(t.blocks, hNew))
                    pNew->nCount = nLocks;
                else if (nLocks > 0)
                    t.nLocked--;
            }
        }
        return hNew;
    }

    LPVOID WINAPI LumoCountGlobalLock(HGLOBAL hMem)
    {
        GUARD guard;
        COUNTTABLE &t = Table();
        if (t.nLockFault > 0 && IsRealBlock(t, hMem) && --t.nLockFault == 0)
            return NULL;
        LPVOID p = GlobalLock(hMem);
        HANDLESLOT *pSlot = Find(t.blocks, hMem);
        if (p && pSlot && pSlot->nCount++ == 0)
            t.nLocked++;
        return p;
    }

    BOOL WINAPI LumoCountGlobalUnlock(HGLOBAL hMem)
    {
        GUARD guard;
        COUNTTABLE &t = Table();
        HANDLESLOT *pSlot = Find(t.blocks, hMem);
        if (pSlot && pSlot->nCount > 0 && --pSlot->nCount == 0)
            t.nLocked--;
        return GlobalUnlock(hMem);
    }

    HGLOBAL WINAPI LumoCountGlobalFree(HGLOBAL hMem)
    {
        GUARD guard;
        COUNTTABLE &t = Table();
        HGLOBAL hResult = GlobalFree(hMem);
        if (!hResult)
            Forget(t, hMem);
        return hResult;
    }

    SIZE_T WINAPI LumoCountGlobalSize(HGLOBAL hMem)
    {
        return GlobalSize(hMem);
    }

    // The clipboard owns a block it has accepted: from then on it is not the program's.
    HANDLE WINAPI LumoCountSetClipboardData(UINT uFormat, HANDLE hMem)
    {
        HANDLE hResult = SetClipboardData(uFormat, hMem);
        if (hResult && hMem)
        {
            GUARD guard;
            Forget(Table(), (HGLOBAL)hMem);
        }
        return hResult;
    }

    HDC WINAPI LumoCountGetDC(HWND hWnd)
    {
        HDC hDC = GetDC(hWnd);
        MadeGdi(hDC);
        return hDC;
    }

    int WINAPI LumoCountReleaseDC(HWND hWnd, HDC hDC)
    {
        int nResult = ReleaseDC(hWnd, hDC);
        if (nResult)
            ReleasedGdi(hDC);
        return nResult;
    }

    HDC WINAPI LumoCountCreateCompatibleDC(HDC hDC)
    {
        HDC hNew = CreateCompatibleDC(hDC);
        MadeGdi(hNew);
        return hNew;
    }

    BOOL WINAPI LumoCountDeleteDC(HDC hDC)
    {
        BOOL bResult = DeleteDC(hDC);
        if (bResult)
            ReleasedGdi(hDC);
        return bResult;
    }

    HBITMAP WINAPI LumoCountCreateDIBSection(HDC hDC, const BITMAPINFO *pbmi, UINT usage,
                                             void **ppvBits, HANDLE hSection, DWORD offset)
    {
        HBITMAP hbm = CreateDIBSection(hDC, pbmi, usage, ppvBits, hSection, offset);
        MadeGdi(hbm);
        return hbm;
    }

    HBITMAP WINAPI LumoCountCreateDIBitmap(HDC hdc, const BITMAPINFOHEADER *pbmih, DWORD flInit,
                                           const void *pjBits, const BITMAPINFO *pbmi, UINT iUsage)
    {
        HBITMAP hbm = CreateDIBitmap(hdc, pbmih, flInit, pjBits, pbmi, iUsage);
        MadeGdi(hbm);
        return hbm;
    }

    HPALETTE WINAPI LumoCountCreatePalette(const LOGPALETTE *plpal)
    {
        HPALETTE hPal = CreatePalette(plpal);
        MadeGdi(hPal);
        return hPal;
    }

    BOOL WINAPI LumoCountDeleteObject(HGDIOBJ ho)
    {
        BOOL bResult = DeleteObject(ho);
        if (bResult)
            ReleasedGdi(ho);
        return bResult;
    }

    size_t LumoGdiLiveObjects(void)
    {
        GUARD guard;
        return Table().nGdiLive;
    }

    // LumoScreenSetBitsPerPixel: asks the display for nBits per pixel (32: its registered mode
    // back). Where the display has no such mode (Wine in Xvfb has one depth only) nothing changes.
    void LumoScreenSetBitsPerPixel(int32_t nBits)
    {
        if (nBits == 32)
        {
            ChangeDisplaySettingsA(NULL, 0);
            return;
        }
        DEVMODEA dm = {};
        dm.dmSize = sizeof(dm);
        dm.dmBitsPerPel = (DWORD)nBits;
        dm.dmFields = DM_BITSPERPEL;
        ChangeDisplaySettingsA(&dm, CDS_FULLSCREEN);
    }

    size_t LumoGlobalLiveBlocks(void)
    {
        GUARD guard;
        // An overflowed table no longer counts right: a figure no test can take for flat.
        return Table().blocks.bOverflow ? SIZE_MAX : Table().blocks.nUsed;
    }

    size_t LumoGlobalLockedBlocks(void)
    {
        GUARD guard;
        return Table().nLocked;
    }

    void LumoFaultAllocAfter(int32_t n)
    {
        GUARD guard;
        Table().nAllocFault = n > 0 ? n : 0;
    }

    void LumoFaultLockAfter(int32_t n)
    {
        GUARD guard;
        Table().nLockFault = n > 0 ? n : 0;
    }

} // extern "C"
