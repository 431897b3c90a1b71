// The counting layer of the Windows test builds: the real global-memory functions, with the blocks
// this program allocated counted (live, and locked with their lock counts) and the faults of
// LumoFaultAllocAfter and LumoFaultLockAfter injected. A handle the layer did not issue, or has
// seen freed, goes to the real function uncounted, so the real Windows checks decide what happens
// to it. The graphics-device objects made through it are counted too.

#include "lumoplatform.h"

#include <map>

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

struct COUNTTABLE
{
    SRWLOCK lock = SRWLOCK_INIT;
    std::map<HGLOBAL, uint32_t> blocks; // live handle -> lock count
    size_t nLocked = 0;
    int32_t nAllocFault = 0;
    int32_t nLockFault = 0;
    std::map<void *, uint32_t> gdiObjects; // live device object -> times made (GetDC may repeat)
    size_t nGdiLive = 0;
};

COUNTTABLE &
Table()
{
    static COUNTTABLE table;
    return table;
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
    return t.blocks.count(h) != 0 || (h && GlobalFlags(h) != GMEM_INVALID_HANDLE);
}

// Forget: drops a handle from the table.
void
Forget(COUNTTABLE &t, HGLOBAL h)
{
    auto it = t.blocks.find(h);
    if (it == t.blocks.end())
        return;
    if (it->second > 0)
        t.nLocked--;
    t.blocks.erase(it);
}

// MadeGdi, ReleasedGdi: count a device object made, and released.
void
MadeGdi(void *h)
{
    if (!h)
        return;
    GUARD guard;
    Table().gdiObjects[h]++;
    Table().nGdiLive++;
}

void
ReleasedGdi(void *h)
{
    GUARD guard;
    COUNTTABLE &t = Table();
    auto it = t.gdiObjects.find(h);
    if (it == t.gdiObjects.end())
        return;
    t.nGdiLive--;
    if (--it->second == 0)
        t.gdiObjects.erase(it);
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
            t.blocks[h] = 0;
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
            auto it = t.blocks.find(hMem);
            if (it != t.blocks.end())
            {
                uint32_t nLocks = it->second;
                t.blocks.erase(it);
                Forget(t, hNew);
                t.blocks[hNew] = nLocks;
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
        auto it = t.blocks.find(hMem);
        if (p && it != t.blocks.end() && it->second++ == 0)
            t.nLocked++;
        return p;
    }

    BOOL WINAPI LumoCountGlobalUnlock(HGLOBAL hMem)
    {
        GUARD guard;
        COUNTTABLE &t = Table();
        auto it = t.blocks.find(hMem);
        if (it != t.blocks.end() && it->second > 0 && --it->second == 0)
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
        return Table().blocks.size();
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
