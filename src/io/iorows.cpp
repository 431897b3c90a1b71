// Rows of a packed DIB in the layouts the encoders of other formats take, the readers' one
// clean-up, and the small EXIF reader that the codecs share, with the EXIF orientation applied to
// an image by the library's own turns and mirrors.

#include "iocodec.h"

#include <cstring>

// IndexAt: the colour-table index of pixel x of a 1-, 4- or 8-bit row.
static inline uint32_t
IndexAt(const BYTE *pRow, int32_t nBitCount, int64_t x)
{
    if (nBitCount == 8)
        return pRow[x];
    // Pixels are packed from the high bits down: at 4 bits an even x is the upper nibble, and at 1
    // bit x = 10 is bit 5 of byte 1 (7 - 10 % 8).
    if (nBitCount == 4)
        return (pRow[x / 2] >> (x % 2 ? 0 : 4)) & 15;
    return (pRow[x / 8] >> (7 - x % 8)) & 1;
}

// FinishRead: see iocodec.h.
bool
FinishRead(bool bOk, HGLOBAL hDib, const BYTE *pDib, HGLOBAL hAlpha, const BYTE *pAlpha,
           IOREADRESULT *pResult)
{
    // A non-null pointer stands for a lock still held, so both blocks are unlocked before they are
    // either freed or handed on.
    if (pDib)
        GlobalUnlock(hDib);
    if (pAlpha)
        GlobalUnlock(hAlpha);
    if (!bOk)
    {
        if (hDib)
            GlobalFree(hDib);
        if (hAlpha)
            GlobalFree(hAlpha);
        return false;
    }
    // From here the handles belong to pResult; hAlpha may be null, which leaves the result without
    // an alpha plane.
    pResult->hDib = hDib;
    pResult->hAlpha = hAlpha;
    return true;
}

// GetBgrRowAnyDepth: see iocodec.h.
void
GetBgrRowAnyDepth(const BYTE *pDib, const DIBSHAPE &shape, int32_t y, BYTE *pBgr)
{
    if (shape.nBitCount > 8)
    {
        GetBgrRow(pDib, shape, y, pBgr);
        return;
    }
    const BYTE *pRow = pDib + shape.nBitsOffset + (int64_t)y * shape.nStride;
    const RGBQUAD *pTable = (const RGBQUAD *)(pDib + shape.nTableOffset);
    for (int64_t x = 0; x < shape.nWidth; x++)
    {
        uint32_t i = IndexAt(pRow, shape.nBitCount, x);
        // An index past the colour table gives black instead of reading into the pixel bits: with
        // 10 colours at 4 bits, index 12 becomes 0, 0, 0.
        RGBQUAD c = i < (uint32_t)shape.nColors ? pTable[i] : RGBQUAD{0, 0, 0, 0};
        pBgr[3 * x] = c.rgbBlue;
        pBgr[3 * x + 1] = c.rgbGreen;
        pBgr[3 * x + 2] = c.rgbRed;
    }
}

// GetIndexRow: see iocodec.h.
void
GetIndexRow(const BYTE *pDib, const DIBSHAPE &shape, int32_t y, BYTE *pIndices)
{
    const BYTE *pRow = pDib + shape.nBitsOffset + (int64_t)y * shape.nStride;
    for (int64_t x = 0; x < shape.nWidth; x++)
        pIndices[x] = (BYTE)IndexAt(pRow, shape.nBitCount, x);
}

// AddAlphaInPlace: see iocodec.h.
void
AddAlphaInPlace(BYTE *pPixels, int64_t nWidth, const BYTE *pAlpha, bool bRgb)
{
    // Goes from right to left because the 4-byte pixels grow over the 3-byte ones in the same
    // buffer, which must hold 4 * nWidth bytes. Pixel 1 is written to bytes 4-7 while pixel 2 is
    // still read from bytes 6-8, so going forward would destroy pixel 2 first.
    for (int64_t x = nWidth - 1; x >= 0; x--)
    {
        // All three samples are taken before any write, since at x = 0 the output covers its own
        // input.
        BYTE nBlue = pPixels[3 * x], nGreen = pPixels[3 * x + 1], nRed = pPixels[3 * x + 2];
        pPixels[4 * x] = bRgb ? nRed : nBlue;
        pPixels[4 * x + 1] = nGreen;
        pPixels[4 * x + 2] = bRgb ? nBlue : nRed;
        pPixels[4 * x + 3] = pAlpha[x];
    }
}

// IsGreyDib: see iocodec.h.
bool
IsGreyDib(const BYTE *pDib, const DIBSHAPE &shape)
{
    // Only a full ramp where entry i is the grey i passes, so that an index is itself the grey
    // level; a shorter or inverted ramp fails.
    if (shape.nBitCount != 8 || shape.nColors != 256)
        return false;
    const RGBQUAD *pTable = (const RGBQUAD *)(pDib + shape.nTableOffset);
    for (int i = 0; i < 256; i++)
    {
        if (pTable[i].rgbRed != i || pTable[i].rgbGreen != i || pTable[i].rgbBlue != i)
            return false;
    }
    return true;
}

// ExifFind: see iocodec.h.
bool
ExifFind(const std::vector<BYTE> &exif, uint32_t nTag, bool bInExifDirectory, EXIFENTRY *pEntry)
{
    const BYTE *p = exif.data();
    size_t n = exif.size();
    if (n < 8)
        return false;
    bool bLittle = p[0] == 'I' && p[1] == 'I';
    if (!bLittle && !(p[0] == 'M' && p[1] == 'M'))
        return false;
    auto U16 = [&](size_t o) { return GetU16(p + o, bLittle); };
    auto U32 = [&](size_t o) { return GetU32(p + o, bLittle); };
    if (U16(2) != 42)
        return false;
    size_t nIfd = U32(4);
    // The first directory, then (when asked) the EXIF directory it points to.
    for (int nLevel = 0; nLevel <= (bInExifDirectory ? 1 : 0); nLevel++)
    {
        if (nIfd > n || n - nIfd < 2)
            return false;
        // The last pass looks for nTag; when the EXIF directory is asked for, the pass before it
        // looks for the pointer tag 0x8769 instead.
        uint32_t nWanted = nLevel == (bInExifDirectory ? 1 : 0) ? nTag : 0x8769;
        // nNext stays 0 until the pointer is found, so a missing pointer and a pointer of 0 both
        // end the search below.
        size_t nEntries = U16(nIfd), nNext = 0;
        for (size_t i = 0; i < nEntries && !nNext; i++)
        {
            size_t o = nIfd + 2 + 12 * i;
            if (o > n || n - o < 12)
                return false;
            if (U16(o) != nWanted)
                continue;
            if (nWanted == 0x8769)
            {
                nNext = U32(o + 8);
                break;
            }
            pEntry->nType = U16(o + 2);
            pEntry->nCount = U32(o + 4);
            pEntry->bLittle = bLittle;
            // A value of more than 4 bytes lies where the entry's last field points.
            static const uint32_t aTypeBytes[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
            // Multiplied in 64 bits so that a huge count cannot wrap. One type 3 value takes 2
            // bytes and sits in the entry itself at o + 8; one type 5 value takes 8, so that field
            // holds its offset instead.
            uint64_t nBytes =
                (uint64_t)pEntry->nCount * (pEntry->nType < 13 ? aTypeBytes[pEntry->nType] : 1);
            pEntry->nValueOffset = nBytes <= 4 ? o + 8 : U32(o + 8);
            // Subtracting from n avoids an overflowing sum. True means that the whole value lies
            // inside the block, which the callers rely on when they read it; on false *pEntry is
            // filled in but must not be used.
            return pEntry->nValueOffset <= n && nBytes <= n - pEntry->nValueOffset;
        }
        if (!nNext)
            return false;
        nIfd = nNext;
    }
    return false;
}

// ExifOrientation: see iocodec.h.
int32_t
ExifOrientation(const std::vector<BYTE> &exif, size_t *pnValueOffset)
{
    EXIFENTRY entry;
    // Type 3 with a count of at least 1 means that ExifFind has checked the two bytes read below.
    if (!ExifFind(exif, 0x0112, false, &entry) || entry.nType != 3 || entry.nCount < 1)
        return 0;
    const BYTE *p = exif.data() + entry.nValueOffset;
    uint32_t v = GetU16(p, entry.bLittle);
    // The offset is set even when the value is outside 1 to 8 and the result is 0.
    if (pnValueOffset)
        *pnValueOffset = entry.nValueOffset;
    return v >= 1 && v <= 8 ? (int32_t)v : 0;
}

// SetExifOrientation: see iocodec.h.
void
SetExifOrientation(std::vector<BYTE> *pExif, int32_t nOrientation)
{
    size_t nAt = 0;
    // Only an existing, valid orientation is overwritten; an entry is never added.
    if (ExifOrientation(*pExif, &nAt) == 0)
        return;
    // ExifFind accepted the block, so it starts with II or MM and the first letter settles the
    // order: 6 is stored as 06 00 or 00 06.
    bool bLittle = (*pExif)[0] == 'I';
    (*pExif)[nAt] = (BYTE)(bLittle ? nOrientation : 0);
    (*pExif)[nAt + 1] = (BYTE)(bLittle ? 0 : nOrientation);
}

// ApplyExifOrientation: see iocodec.h.
bool
ApplyExifOrientation(IOSOURCE *pSource, HGLOBAL *phDib, int32_t nOrientation)
{
    // The operations that show the picture as meant, in order.
    static const int32_t aaSteps[9][2] = {
        {-1, -1},
        {-1, -1},
        {FLIP_HORIZONTAL, -1},
        {ROTATE_180, -1},
        {FLIP_VERTICAL, -1},
        {ROTATE_90_CW, FLIP_HORIZONTAL},
        {ROTATE_90_CW, -1},
        {ROTATE_90_CCW, FLIP_HORIZONTAL},
        {ROTATE_90_CCW, -1},
    };
    // nOrientation indexes the table unchecked, so it must be 0 to 8, as ExifOrientation returns
    // it. 0 and 1 do nothing, 6 is one clockwise turn, and 5 is that turn followed by a mirror, in
    // this order.
    for (int i = 0; i < 2 && aaSteps[nOrientation][i] >= 0; i++)
    {
        HGLOBAL h = LumoRotation(*phDib, 0, 0, aaSteps[nOrientation][i]);
        char szWhy[256];
        // The error code, not h, decides whether the step worked, and *phDib changes only after a
        // success; if the second step fails, it holds the first step's result.
        int32_t nCode = LumoFxLastError(szWhy, sizeof(szWhy));
        if (nCode != LUMO_ERR_NONE)
            return SourceFail(pSource, nCode,
                              std::string("its EXIF orientation could not be applied: ") + szWhy);
        *phDib = h;
    }
    return true;
}
