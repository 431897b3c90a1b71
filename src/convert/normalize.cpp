// LumoNormalizeDib: packed DIBs of the wider family (V2-V5 headers, top-down rows, alpha
// bitfields, 16/32 bits) brought into the library's model in the caller's block.

#include "device/device.h"
#include "dib.h"
#include "lasterror.h"

namespace
{

const DWORD BI_ALPHABITFIELDS_VALUE = 6;

// What a caller's header describes, widened to 64 bits, and where its parts lie in the block.
struct DIBFAMILY
{
    int64_t nHeaderBytes;    // biSize
    int64_t nWidth, nHeight; // nHeight > 0; bTopDown for a negative biHeight
    bool bTopDown;
    int32_t nBitCount;
    bool bMasks;                            // BI_BITFIELDS or BI_ALPHABITFIELDS
    uint32_t aMasks[3];                     // red, green, blue
    int64_t nTableAt, nColors, nKeptColors; // colour table in the block; entries the model keeps
    int64_t nBitsAt, nStride;
};

// Describe: checks the nBytes at p as a packed DIB that can be normalised and fills *pFamily.
// Returns false with the thread's last error set.
bool
Describe(const BYTE *p, SIZE_T nBytes, DIBFAMILY *pFamily)
{
    if (nBytes < (SIZE_T)DIB_HEADER_BYTES)
    {
        RecordError(LUMO_ERR_IMAGE, "the block is shorter than a 40-byte header");
        return false;
    }
    BITMAPINFOHEADER bi;
    memcpy(&bi, p, sizeof(bi));
    int64_t nSize = bi.biSize;
    if (nSize != 40 && nSize != 52 && nSize != 56 && nSize != 108 && nSize != 124)
    {
        RecordErrorF(LUMO_ERR_IMAGE,
                     "the header size %lld is not one that is normalised (40, 52, 56, 108 or "
                     "124 bytes)",
                     (long long)nSize);
        return false;
    }
    int32_t b = bi.biBitCount;
    if (b != 1 && b != 4 && b != 8 && b != 16 && b != 24 && b != 32)
    {
        RecordErrorF(LUMO_ERR_IMAGE, "%d bits per pixel is not a depth of the model", b);
        return false;
    }
    bool bMaskDepth = b == 16 || b == 32;
    bool bMasks = bi.biCompression == BI_BITFIELDS || bi.biCompression == BI_ALPHABITFIELDS_VALUE;
    if (!(bi.biCompression == BI_RGB || (bMasks && bMaskDepth)))
    {
        RecordErrorF(LUMO_ERR_IMAGE,
                     "compression %u at %d bits is not normalised (BI_RGB, or bitfields at 16 "
                     "and 32 bits)",
                     (unsigned)bi.biCompression, b);
        return false;
    }
    if (bi.biWidth < 1 || bi.biHeight == 0 || bi.biHeight == INT32_MIN)
    {
        RecordErrorF(LUMO_ERR_IMAGE, "its size %d x %d is not one of an image", (int)bi.biWidth,
                     (int)bi.biHeight);
        return false;
    }
    pFamily->nHeaderBytes = nSize;
    pFamily->nWidth = bi.biWidth;
    pFamily->bTopDown = bi.biHeight < 0;
    pFamily->nHeight = bi.biHeight < 0 ? -(int64_t)bi.biHeight : bi.biHeight;
    pFamily->nBitCount = b;
    pFamily->bMasks = bMasks;
    // The masks: in the header from 52 bytes on, else right after the 40-byte header (with an
    // alpha mask too for BI_ALPHABITFIELDS).
    int64_t nMasksAfter = 0;
    if (bMasks && nSize == 40)
        nMasksAfter = bi.biCompression == BI_ALPHABITFIELDS_VALUE ? 16 : 12;
    if (bMasks)
    {
        if ((int64_t)nBytes < 40 + 12)
        {
            RecordError(LUMO_ERR_IMAGE, "the block ends inside its colour masks");
            return false;
        }
        memcpy(pFamily->aMasks, p + 40, 12);
    }
    int64_t nColors = bi.biClrUsed;
    if (nColors == 0 && b <= 8)
        nColors = (int64_t)1 << b;
    int64_t nMax = b <= 8 ? (int64_t)1 << b : 256;
    if (nColors > nMax && b <= 8)
    {
        RecordErrorF(LUMO_ERR_IMAGE, "its colour table of %lld entries is too long for %d bits",
                     (long long)nColors, b);
        return false;
    }
    pFamily->nTableAt = nSize + nMasksAfter;
    pFamily->nColors = nColors;
    // A table of a 24-bit image, or a longer one than the model allows at 16 and 32 bits, is a
    // display hint only: dropped.
    pFamily->nKeptColors = b == 24 || nColors > nMax ? 0 : nColors;
    pFamily->nStride = DibStride64(b, bi.biWidth);
    pFamily->nBitsAt = pFamily->nTableAt + 4 * nColors;
    int64_t nTotal = pFamily->nBitsAt + pFamily->nHeight * pFamily->nStride;
    if (nTotal > DIB_MAX_BYTES || (uint64_t)nTotal > (uint64_t)nBytes)
    {
        RecordErrorF(LUMO_ERR_IMAGE, "the block of %llu bytes is shorter than its %lld bytes",
                     (unsigned long long)nBytes, (long long)nTotal);
        return false;
    }
    return true;
}

// BuildNormal: a new unlocked block holding the image of p in the model: 40-byte header, masks,
// the kept table, bottom-up rows. 0 with the last error set.
HGLOBAL
BuildNormal(const BYTE *p, const DIBFAMILY &f)
{
    int64_t nMaskBytes = f.bMasks ? DIB_MASK_BYTES : 0;
    int64_t nBitsAt = DIB_HEADER_BYTES + nMaskBytes + 4 * f.nKeptColors;
    int64_t nTotal = nBitsAt + f.nHeight * f.nStride;
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, (SIZE_T)nTotal);
    BYTE *q = h ? (BYTE *)GlobalLock(h) : nullptr;
    if (!q)
    {
        if (h)
            GlobalFree(h);
        RecordError(h ? LUMO_ERR_LOCK : LUMO_ERR_MEMORY, nullptr);
        return nullptr;
    }
    BITMAPINFOHEADER bi;
    memcpy(&bi, p, sizeof(bi));
    bi.biSize = DIB_HEADER_BYTES;
    bi.biHeight = (LONG)f.nHeight;
    bi.biCompression = f.bMasks ? BI_BITFIELDS : BI_RGB;
    bi.biSizeImage = (DWORD)(f.nHeight * f.nStride);
    bool bFull = f.nBitCount <= 8 && f.nKeptColors == ((int64_t)1 << f.nBitCount);
    bi.biClrUsed = bFull ? 0 : (DWORD)f.nKeptColors;
    bi.biClrImportant = 0;
    memcpy(q, &bi, sizeof(bi));
    if (f.bMasks)
        memcpy(q + DIB_HEADER_BYTES, f.aMasks, DIB_MASK_BYTES);
    memcpy(q + DIB_HEADER_BYTES + nMaskBytes, p + f.nTableAt, (size_t)(4 * f.nKeptColors));
    for (int64_t y = 0; y < f.nHeight; y++)
    {
        int64_t nFrom = f.bTopDown ? f.nHeight - 1 - y : y;
        memcpy(q + nBitsAt + y * f.nStride, p + f.nBitsAt + nFrom * f.nStride, (size_t)f.nStride);
    }
    GlobalUnlock(h);
    return h;
}

// CopyInto: the bytes of hFrom into the caller's block hDib, resized to them; hFrom is freed
// either way. False (hDib unchanged) when hDib cannot be resized.
bool
CopyInto(HGLOBAL hDib, HGLOBAL hFrom)
{
    SIZE_T nBytes = GlobalSize(hFrom);
    bool bOk = false;
    HGLOBAL hResized = GlobalReAlloc(hDib, nBytes, GMEM_MOVEABLE);
    if (hResized == hDib)
    {
        BYTE *pTo = (BYTE *)GlobalLock(hDib);
        const BYTE *pFrom = (const BYTE *)GlobalLock(hFrom);
        if (pTo && pFrom)
        {
            memcpy(pTo, pFrom, nBytes);
            bOk = true;
        }
        if (pTo)
            GlobalUnlock(hDib);
        if (pFrom)
            GlobalUnlock(hFrom);
    }
    GlobalFree(hFrom);
    if (!bOk)
        RecordError(LUMO_ERR_MEMORY, "the caller's block could not be resized");
    return bOk;
}

} // namespace

// LumoNormalizeDib: see lumofx.h. The normalised image is built in a new block and converted
// there, then copied into the caller's block, so that a failure leaves that block as it was.
HGLOBAL LUMOFX_CALL
LumoNormalizeDib(HGLOBAL hDib, int32_t fFlags)
{
    HGLOBAL hResult = nullptr;
    HGLOBAL hWork = nullptr;
    DIBFAMILY family;
    bool bNormal = false, bTo24 = false;
    if (!hDib)
    {
        RecordError(LUMO_ERR_HANDLE, "the handle is 0");
        return nullptr;
    }
    if (fFlags & ~LUMO_NORMALIZE_TO24)
    {
        RecordErrorF(LUMO_ERR_ARGUMENT, "fFlags %d: only LUMO_NORMALIZE_TO24 (1) is defined",
                     (int)fFlags);
        return nullptr;
    }
    const BYTE *p = (const BYTE *)GlobalLock(hDib);
    if (!p)
    {
        RecordError(LUMO_ERR_HANDLE, "the handle is freed or not a memory block");
        return nullptr;
    }
    if (!Describe(p, GlobalSize(hDib), &family))
        goto cleanup;
    bNormal = CheckDibBlock(p, GlobalSize(hDib));
    bTo24 = (fFlags & LUMO_NORMALIZE_TO24) && (family.nBitCount == 16 || family.nBitCount == 32);
    if (bNormal && !bTo24)
    {
        RecordSuccess();
        hResult = hDib;
        goto cleanup;
    }
    hWork = BuildNormal(p, family);
    if (!hWork)
        goto cleanup;
    if (bTo24)
    {
        HGLOBAL h24 = DeviceConvertDib(hWork);
        if (!h24)
        {
            GlobalFree(hWork);
            hWork = nullptr;
            RecordError(LUMO_ERR_DEVICE, "the device conversion to 24 bits failed");
            goto cleanup;
        }
        hWork = h24;
    }
    GlobalUnlock(hDib);
    p = nullptr;
    if (CopyInto(hDib, hWork))
    {
        RecordSuccess();
        hResult = hDib;
    }

cleanup:
    if (p)
        GlobalUnlock(hDib);
    return hResult;
}
