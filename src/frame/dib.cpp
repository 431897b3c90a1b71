// The packed-DIB checks and work-block helpers that every export uses.

#include "dib.h"
#include "lasterror.h"
#include "pool.h"

// DibBlockFault: the rule that the nBlockBytes at pBlock break, as a short phrase, or nullptr
// when they hold a whole image of the data model (see dib.h). The operations trust the header, so
// this is where a short block or a lying header is stopped. Every size is bounded before it is
// multiplied, so that no header can make the arithmetic wrap.
const char *
DibBlockFault(const BYTE *pBlock, SIZE_T nBlockBytes)
{
    if (!pBlock || nBlockBytes < (SIZE_T)DIB_HEADER_BYTES)
        return "the block is shorter than a 40-byte header";
    const BITMAPINFOHEADER *pbi = (const BITMAPINFOHEADER *)pBlock;
    if (pbi->biSize != (DWORD)DIB_HEADER_BYTES)
        return "biSize is not 40 (only 40-byte headers are taken)";
    if (pbi->biWidth < 1 || pbi->biHeight < 1)
        return "biWidth or biHeight is below 1 (top-down rows are not taken)";
    int32_t nBitCount = pbi->biBitCount;
    if (!IsDibDepth(nBitCount))
        return "biBitCount is not 1, 4, 8, 16, 24 or 32";
    bool bMaskDepth = nBitCount == 16 || nBitCount == 32;
    if (pbi->biCompression != BI_RGB && !(pbi->biCompression == BI_BITFIELDS && bMaskDepth))
        return "biCompression is not BI_RGB (or BI_BITFIELDS at 16 and 32 bits)";
    int64_t nColors = pbi->biClrUsed != 0 ? (int64_t)pbi->biClrUsed : DibTableEntries(pbi);
    int64_t nMaxColors = 256;
    if (nBitCount == 1 || nBitCount == 4 || nBitCount == 8)
        nMaxColors = (int64_t)1 << nBitCount;
    else if (nBitCount == 24)
        nMaxColors = 0;
    if (nColors > nMaxColors)
        return "biClrUsed is more than the depth's colour table holds";
    // At most 32 x (2^31 - 1) bits a row: the stride fits 64 bits; the rows are bounded by
    // division before the one product is formed.
    int64_t nHeadBytes = DIB_HEADER_BYTES + DibMaskBytes(pbi) + 4 * nColors;
    int64_t nStride = DibStride64(nBitCount, pbi->biWidth);
    if (nStride > DIB_MAX_BYTES - nHeadBytes ||
        pbi->biHeight > (DIB_MAX_BYTES - nHeadBytes) / nStride)
        return "the image is larger than 2147483647 bytes";
    if ((uint64_t)(nHeadBytes + (int64_t)pbi->biHeight * nStride) > (uint64_t)nBlockBytes)
        return "the block is shorter than the image its header describes";
    return nullptr;
}

// CheckDibBlock: true when the block holds a whole image of the data model (see dib.h).
bool
CheckDibBlock(const BYTE *pBlock, SIZE_T nBlockBytes)
{
    return DibBlockFault(pBlock, nBlockBytes) == nullptr;
}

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

// LockDib: locks and checks a caller's image; see dib.h for the three results. A failure is
// recorded as the calling thread's last error: LUMO_ERR_HANDLE for a handle that is not a live
// block, LUMO_ERR_LOCK when a live block's lock fails, LUMO_ERR_IMAGE with the rule broken.
int32_t
LockDib(HGLOBAL hDib, DIBVIEW *pView)
{
    memset(pView, 0, sizeof(*pView));
    if (!hDib)
    {
        RecordError(LUMO_ERR_HANDLE, "the handle is 0");
        return DIB_NOT_LOCKABLE;
    }
    BYTE *pBlock = (BYTE *)GlobalLock(hDib);
    if (!pBlock)
    {
        // A freed or foreign handle has no size; a live block whose lock failed has one.
        if (GlobalSize(hDib) == 0)
            RecordError(LUMO_ERR_HANDLE, "the handle is not a live memory block (freed, or never "
                                         "allocated)");
        else
            RecordError(LUMO_ERR_LOCK, "the image's block could not be locked");
        return DIB_NOT_LOCKABLE;
    }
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
