// LumoRGB: per-channel offsets, in place. Red, green and blue are shifted by three signed amounts
// and clamped to 0 ... 255: the pixel bytes of a 24-bit image, the colour table of a palette
// image. The result is built in a work copy and written over the caller's image only once it is
// complete.

#include "adjust.h"

#if LUMO_CPU_SSE2
#include <emmintrin.h>
#endif

namespace
{

// ShiftChannel: v + nOffset clamped to 0 ... 255. The sum is formed in 64 bits, so that an
// offset near the 32-bit limits still clamps instead of wrapping round.
inline BYTE
ShiftChannel(BYTE v, int64_t nOffset)
{
    int64_t n = (int64_t)v + nOffset;
    return n < 0 ? 0 : (n > 255 ? 255 : (BYTE)n);
}

} // namespace

// PrepareShiftPattern: the clamped offsets and their 48-byte add and subtract patterns.
void
PrepareShiftPattern(int64_t nBlue, int64_t nGreen, int64_t nRed, SHIFTPATTERN *pPattern)
{
    int64_t aOffset[3] = {nBlue, nGreen, nRed};
    for (int32_t c = 0; c < 3; c++)
    {
        int64_t n = aOffset[c];
        pPattern->aOffset[c] = (int32_t)(n < -255 ? -255 : (n > 255 ? 255 : n));
    }
    for (int32_t j = 0; j < 48; j++)
    {
        int32_t n = pPattern->aOffset[j % 3];
        pPattern->aAdd[j] = (BYTE)(n > 0 ? n : 0);
        pPattern->aSub[j] = (BYTE)(n < 0 ? -n : 0);
    }
}

// ShiftRowPlain: the channel rule, pixel by pixel.
void
ShiftRowPlain(const BYTE *pSrc, BYTE *pDst, int32_t nWidth, const SHIFTPATTERN *pPattern)
{
    int32_t nBlue = pPattern->aOffset[0];
    int32_t nGreen = pPattern->aOffset[1];
    int32_t nRed = pPattern->aOffset[2];
    for (int32_t x = 0; x < nWidth; x++)
    {
        pDst[3 * x] = ShiftChannel(pSrc[3 * x], nBlue);
        pDst[3 * x + 1] = ShiftChannel(pSrc[3 * x + 1], nGreen);
        pDst[3 * x + 2] = ShiftChannel(pSrc[3 * x + 2], nRed);
    }
}

#if LUMO_CPU_SSE2
// ShiftRowSse2: 16 pixels (48 bytes) at a time with saturating byte arithmetic: a clamped sum is
// a saturating add of the positive offsets followed by a saturating subtract of the negative ones
// (only one of the two is nonzero for any channel). Streaming, the pixels before the first
// 16-byte boundary of pDst go one by one so that the steps store aligned.
void
ShiftRowSse2(const BYTE *pSrc, BYTE *pDst, int32_t nWidth, const SHIFTPATTERN *pPattern,
             bool bStream)
{
    __m128i aAdd[3], aSub[3];
    for (int32_t k = 0; k < 3; k++)
    {
        aAdd[k] = _mm_loadu_si128((const __m128i *)(pPattern->aAdd + 16 * k));
        aSub[k] = _mm_loadu_si128((const __m128i *)(pPattern->aSub + 16 * k));
    }
    int32_t x = 0;
    if (bStream)
    {
        while (x < nWidth && ((uintptr_t)(pDst + 3 * (size_t)x) & 15) != 0)
            x++;
        ShiftRowPlain(pSrc, pDst, x, pPattern);
    }
    for (; x + 16 <= nWidth; x += 16)
    {
        const BYTE *p = pSrc + 3 * (size_t)x;
        __m128i v[3];
        for (int32_t k = 0; k < 3; k++)
        {
            v[k] = _mm_loadu_si128((const __m128i *)(p + 16 * k));
            v[k] = _mm_subs_epu8(_mm_adds_epu8(v[k], aAdd[k]), aSub[k]);
        }
        Store48((__m128i *)(pDst + 3 * (size_t)x), v[0], v[1], v[2], bStream);
    }
    ShiftRowPlain(pSrc + 3 * (size_t)x, pDst + 3 * (size_t)x, nWidth - x, pPattern);
}
#endif

namespace
{

// ShiftColorTable: the blue, green and red of each of the nColors source entries by the channel
// rule into the work entries (rgbReserved stays as copied). Reports after each entry; 1 when
// done, 0 on cancel.
int32_t
ShiftColorTable(const RGBQUAD *pSrc, RGBQUAD *pWork, int32_t nColors, int64_t nRed, int64_t nGreen,
                int64_t nBlue)
{
    for (int32_t i = 0; i < nColors; i++)
    {
        pWork[i].rgbBlue = ShiftChannel(pSrc[i].rgbBlue, nBlue);
        pWork[i].rgbGreen = ShiftChannel(pSrc[i].rgbGreen, nGreen);
        pWork[i].rgbRed = ShiftChannel(pSrc[i].rgbRed, nRed);
        if (!PercentDlgProcess(ProgressPercent(i, nColors)))
            return 0;
    }
    return 1;
}

// ShiftWork: the three offsets added to the image dib into its work copy pWork. FRAME_OK when the
// work copy holds the result.
FRAMESTATUS
ShiftWork(const DIBVIEW &dib, BYTE *pWork, int32_t nRed, int32_t nGreen, int32_t nBlue)
{
    SHIFTPATTERN pattern;
    return ToneByDepth(
        dib.nBitCount,
        [&]
        {
            return ShiftColorTable(dib.pColors, (RGBQUAD *)(pWork + DIB_HEADER_BYTES), dib.nColors,
                                   nRed, nGreen, nBlue);
        },
        [&]
        {
            PrepareShiftPattern(nBlue, nGreen, nRed, &pattern);
            return ToneRows(dib.pBits, pWork + dib.nHeaderBytes, dib.nHeight, dib.nStride,
                            3 * (size_t)dib.nWidth,
                            [&](const BYTE *pSrcRow, BYTE *pWorkRow, bool bStream)
                            { ShiftRow(pSrcRow, pWorkRow, dib.nWidth, &pattern, bStream); });
        });
}

} // namespace

// LumoRGB: shifts red, green and blue of hDib by nRed, nGreen and nBlue in place, clamping to
// 0 ... 255; 1 when done, 0 on refusal, failure or cancel, the image then as before.
int32_t LUMOFX_CALL
LumoRGB(HGLOBAL hDib, LUMOPROGARG nProg1, LUMOPROGARG nProg2, int32_t nRed, int32_t nGreen,
        int32_t nBlue)
{
    FRAMEPLAN plan = {FRAME_CHECK_THEN_DIALOG, true, FRAME_OK, "1-, 4-, 8- and 24-bit"};
    return RunInPlaceWithRawCopy(
        plan, hDib, nProg1, nProg2, AcceptAny, ToneWorkBytes,
        [=](const DIBVIEW &dib, BYTE *pWork) { return ShiftWork(dib, pWork, nRed, nGreen, nBlue); },
        CommitWorkCopy);
}
