// Graphics-device stand-in, its object table: every device context, bitmap and palette lives in
// a movable global block of its own, locked while the object lives; handles index a slot table
// with a generation, so a stale or garbage handle is recognised without being dereferenced. Also
// the cursors that LoadCursorA knows.

#include "gdiprivate.h"

namespace lumogdi
{

GDITABLE g_gdi;
std::atomic<int32_t> g_nScreenBits{32};

// Cursors that LoadCursorA knows, by their IDC_ numbers.
const uint32_t CURSOR_IDS[] = {32512, 32513, 32514, 32515, 32516, 32640, 32641, 32642,
                               32643, 32644, 32645, 32646, 32648, 32649, 32650, 32651};

HCURSOR
CursorHandle(uint32_t nId)
{
    return (HCURSOR)(uintptr_t)(((uintptr_t)nId << 4) | CURSOR_TAG);
}

bool
IsCursorHandle(HCURSOR h)
{
    uintptr_t v = (uintptr_t)h;
    if ((v & 0xF) != CURSOR_TAG)
        return false;
    for (uint32_t nId : CURSOR_IDS)
        if ((v >> 4) == nId)
            return true;
    return false;
}

std::atomic<uintptr_t> g_nCursor{((uintptr_t)32512 << 4) | CURSOR_TAG};

// ---- Objects ------------------------------------------------------------------------------

size_t
RoundUp(size_t n, size_t nTo)
{
    return (n + nTo - 1) & ~(nTo - 1);
}

const size_t OBJECT_BYTES = (sizeof(GDIOBJECT) + 63) & ~(size_t)63;

// TakeSlot: a free slot index, growing the table when none is free. Caller holds the lock.
bool
TakeSlot(uint32_t *pi)
{
    if (g_gdi.nFree == 0)
    {
        if (g_gdi.nCapacity >= MAX_SLOTS)
            return false;
        uint32_t nNew = g_gdi.nCapacity ? 2 * g_gdi.nCapacity : 64;
        GDISLOT *pSlots = (GDISLOT *)realloc(g_gdi.pSlots, nNew * sizeof(GDISLOT));
        if (!pSlots)
            return false;
        g_gdi.pSlots = pSlots;
        uint32_t *pFree = (uint32_t *)realloc(g_gdi.pFree, nNew * sizeof(uint32_t));
        if (!pFree)
            return false;
        g_gdi.pFree = pFree;
        for (uint32_t i = g_gdi.nCapacity; i < nNew; i++)
        {
            g_gdi.pSlots[i].pObject = nullptr;
            g_gdi.pSlots[i].nGeneration = 1;
        }
        for (uint32_t i = nNew; i > g_gdi.nCapacity; i--)
            g_gdi.pFree[g_gdi.nFree++] = i - 1;
        g_gdi.nCapacity = nNew;
    }
    *pi = g_gdi.pFree[--g_gdi.nFree];
    return true;
}

// NewObject: a zeroed object of nKind with nPayload bytes of memory after it (zeroed when
// bZero), registered under a new handle; NULL when memory is short or a fault is armed. Caller
// holds the lock.
GDIOBJECT *
NewObject(int32_t nKind, size_t nPayload, bool bZero, BYTE **ppPayload)
{
    if (ppPayload)
        *ppPayload = nullptr;
    uint32_t iSlot = 0;
    if (!TakeSlot(&iSlot))
        return nullptr;
    UINT uFlags = GMEM_MOVEABLE | (bZero ? GMEM_ZEROINIT : 0);
    HGLOBAL hMem = GlobalAlloc(uFlags, OBJECT_BYTES + nPayload);
    BYTE *pMem = hMem ? (BYTE *)GlobalLock(hMem) : nullptr;
    if (!pMem)
    {
        if (hMem)
            GlobalFree(hMem);
        g_gdi.pFree[g_gdi.nFree++] = iSlot;
        return nullptr;
    }
    GDIOBJECT *pObj = (GDIOBJECT *)pMem;
    memset(pObj, 0, sizeof(GDIOBJECT));
    pObj->nKind = nKind;
    pObj->hMem = hMem;
    GDISLOT *pSlot = &g_gdi.pSlots[iSlot];
    pSlot->pObject = pObj;
    uint64_t v = ((uint64_t)pSlot->nGeneration << 32) | ((uint64_t)iSlot << 4) | OBJECT_TAG;
    pObj->hSelf = (HGDIOBJ)(uintptr_t)v;
    g_gdi.nLive++;
    if (ppPayload)
        *ppPayload = pMem + OBJECT_BYTES;
    return pObj;
}

// FindObject: the live object that h names, or NULL. Never dereferences h. Caller holds the lock.
GDIOBJECT *
FindObject(HGDIOBJ h)
{
    uint64_t v = (uint64_t)(uintptr_t)h;
    if ((v & 0xF) != OBJECT_TAG)
        return nullptr;
    uint32_t iSlot = (uint32_t)((v >> 4) & 0x0FFFFFFF);
    uint32_t nGeneration = (uint32_t)(v >> 32);
    if (iSlot >= g_gdi.nCapacity)
        return nullptr;
    GDISLOT *pSlot = &g_gdi.pSlots[iSlot];
    if (!pSlot->pObject || pSlot->nGeneration != nGeneration)
        return nullptr;
    return pSlot->pObject;
}

GDIOBJECT *
FindKind(HGDIOBJ h, int32_t nKind)
{
    GDIOBJECT *pObj = FindObject(h);
    return pObj && pObj->nKind == nKind ? pObj : nullptr;
}

GDIOBJECT *
FindDC(HDC h)
{
    GDIOBJECT *pObj = FindObject(h);
    return pObj && (pObj->nKind == KIND_SCREENDC || pObj->nKind == KIND_MEMDC) ? pObj : nullptr;
}

GDIOBJECT *
FindBitmap(HGDIOBJ h)
{
    GDIOBJECT *pObj = FindObject(h);
    return pObj && (pObj->nKind == KIND_SECTION || pObj->nKind == KIND_DDB) ? pObj : nullptr;
}

// FreeObject: unregisters the object and releases its block. Caller holds the lock.
void
FreeObject(GDIOBJECT *pObj)
{
    uint64_t v = (uint64_t)(uintptr_t)pObj->hSelf;
    uint32_t iSlot = (uint32_t)((v >> 4) & 0x0FFFFFFF);
    GDISLOT *pSlot = &g_gdi.pSlots[iSlot];
    pSlot->pObject = nullptr;
    pSlot->nGeneration = pSlot->nGeneration == 0x7FFFFFFF ? 1 : pSlot->nGeneration + 1;
    g_gdi.pFree[g_gdi.nFree++] = iSlot;
    g_gdi.nLive--;
    HGLOBAL hMem = pObj->hMem;
    GlobalUnlock(hMem);
    GlobalFree(hMem);
}

// PaletteColors: the entries of a palette handle (the stock palette included); NULL for
// anything else. Caller holds the lock.
const PALETTEENTRY *
PaletteColors(HPALETTE h, int32_t *pnEntries)
{
    if (h == STOCK_PALETTE)
    {
        *pnEntries = 20;
        return STOCK_COLORS;
    }
    GDIOBJECT *pPal = FindKind(h, KIND_PALETTE);
    if (!pPal)
        return nullptr;
    *pnEntries = pPal->nEntries;
    return pPal->aEntries;
}

// ReleaseSelections: what a context gives up when it goes: its bitmap and its palette.
void
ReleaseSelections(GDIOBJECT *pDC)
{
    GDIOBJECT *pBitmap = FindBitmap(pDC->hBitmap);
    if (pBitmap && pBitmap->hSelectedIn == pDC->hSelf)
        pBitmap->hSelectedIn = nullptr;
    GDIOBJECT *pPal = FindKind(pDC->hPalette, KIND_PALETTE);
    if (pPal && pPal->nSelections > 0)
        pPal->nSelections--;
}

GDIOBJECT *
NewDC(int32_t nKind)
{
    GDIOBJECT *pDC = NewObject(nKind, 0, false, nullptr);
    if (!pDC)
        return nullptr;
    pDC->hBitmap = nKind == KIND_MEMDC ? STOCK_BITMAP : nullptr;
    pDC->hPalette = (HPALETTE)STOCK_PALETTE;
    return pDC;
}

} // namespace lumogdi
