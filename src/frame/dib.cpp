// The packed-DIB checks and work-block helpers that every export uses.

#include "dib.h"
#include "lasterror.h"
#include "pool.h"

// DescribeDib: fills *pView from a block that CheckDibBlock accepted.
void
DescribeDib(BYTE *pBlock, SIZE_T nBlockBytes, DIBVIEW *pView)
{
    BITMAPINFOHEADER *pbi = (BITMAPINFOHEADER *)pBlock;
    pView->pBlock = pBlock;
    pView->pHeader = pbi;
    pView->nBlockBytes = nBlockBytes;
    pView->nWidth = pbi->biWidth;
    pView->nHeight = pbi->biHeight;
    pView->nBitCount = pbi->biBitCount;
    pView->nColors = DibNumColors(pBlock);
    pView->nStride = DibStride(pView->nBitCount, pView->nWidth);
    int32_t nMasks = DibMaskBytes(pbi);
    pView->pColors = (RGBQUAD *)(pBlock + DIB_HEADER_BYTES + nMasks);
    pView->nHeaderBytes = DIB_HEADER_BYTES + nMasks + 4 * pView->nColors;
    pView->pBits = pBlock + pView->nHeaderBytes;
    pView->nImageBytes = (int64_t)pView->nHeight * pView->nStride;
}

// LockCallerBlock: see dib.h.
BYTE *
LockCallerBlock(HGLOBAL hDib)
{
    if (!hDib)
    {
        RecordError(LUMO_ERR_HANDLE, "the handle is 0");
        return nullptr;
    }
    BYTE *pBlock = (BYTE *)GlobalLock(hDib);
    // A freed or foreign handle has no size; a live block whose lock failed has one.
    if (!pBlock && GlobalSize(hDib) == 0)
        RecordError(LUMO_ERR_HANDLE, "the handle is not a live memory block (freed, or never "
                                     "allocated)");
    else if (!pBlock)
        RecordError(LUMO_ERR_LOCK, "the image's block could not be locked");
    return pBlock;
}

// LockDib: locks and checks a caller's image; see dib.h for the three results. A failure is
// recorded as the calling thread's last error: LUMO_ERR_HANDLE for a handle that is not a live
// block, LUMO_ERR_LOCK when a live block's lock fails, LUMO_ERR_IMAGE with the rule broken.
int32_t
LockDib(HGLOBAL hDib, DIBVIEW *pView)
{
    memset(pView, 0, sizeof(*pView));
    BYTE *pBlock = LockCallerBlock(hDib);
    if (!pBlock)
        return DIB_NOT_LOCKABLE;
    SIZE_T nBlockBytes = GlobalSize(hDib);
    const char *pszRule = DibBlockFault(pBlock, nBlockBytes);
    if (pszRule)
    {
        RecordErrorF(LUMO_ERR_IMAGE, "the block does not hold an image the library takes: %s",
                     pszRule);
        GlobalUnlock(hDib);
        return DIB_REFUSED;
    }
    DescribeDib(pBlock, nBlockBytes, pView);
    return DIB_LOCKED;
}

// UnlockDib: unlocks a block that LockDib locked.
void
UnlockDib(HGLOBAL hDib)
{
    GlobalUnlock(hDib);
}

// AllocRawWorkBlock: a movable block of nBytes whose bytes are left as the allocator gives them,
// locked; 0 on any failure (recorded as LUMO_ERR_MEMORY).
HGLOBAL
AllocRawWorkBlock(int64_t nBytes, BYTE **ppMem)
{
    *ppMem = nullptr;
    if (nBytes < 0 || nBytes > DIB_MAX_BYTES)
    {
        RecordErrorF(LUMO_ERR_MEMORY, "a block of %lld bytes is past the limit of %lld bytes",
                     (long long)nBytes, (long long)DIB_MAX_BYTES);
        return nullptr;
    }
    HGLOBAL hBlock = GlobalAlloc(GMEM_MOVEABLE, (SIZE_T)nBytes);
    if (!hBlock)
    {
        RecordErrorF(LUMO_ERR_MEMORY, "not enough memory for a block of %lld bytes",
                     (long long)nBytes);
        return nullptr;
    }
    BYTE *pMem = (BYTE *)GlobalLock(hBlock);
    if (!pMem)
    {
        RecordErrorF(LUMO_ERR_MEMORY, "a new block of %lld bytes could not be locked",
                     (long long)nBytes);
        GlobalFree(hBlock);
        return nullptr;
    }
    *ppMem = pMem;
    return hBlock;
}

// AllocWorkBlock: a zero-filled movable block of nBytes, locked; 0 on any failure. The zeroing
// (of a block the allocator reuses, or the first touch of fresh pages) is split over the threads
// in force when the block is large, instead of running on the calling thread alone.
HGLOBAL
AllocWorkBlock(int64_t nBytes, BYTE **ppMem)
{
    HGLOBAL hBlock = AllocRawWorkBlock(nBytes, ppMem);
    if (hBlock)
        ZeroBytesSplit(*ppMem, (size_t)nBytes);
    return hBlock;
}

// FreeWorkBlock: unlocks and frees a block from AllocWorkBlock.
void
FreeWorkBlock(HGLOBAL hBlock)
{
    if (!hBlock)
        return;
    GlobalUnlock(hBlock);
    GlobalFree(hBlock);
}

// LoadColorTable: the image's colour table, padded to 256 entries with black.
void
LoadColorTable(const DIBVIEW *pView, RGBQUAD aTable[256])
{
    int32_t nColors = pView->nColors > 256 ? 256 : (pView->nColors < 0 ? 0 : pView->nColors);
    memset(aTable, 0, 256 * sizeof(RGBQUAD));
    memcpy(aTable, pView->pColors, (size_t)nColors * sizeof(RGBQUAD));
}
