// LumoBright: a brightness curve, in place. One 256-entry tone table, a blend of the identity
// with a square-root curve by the level, maps every pixel byte of a 24-bit image or the blue,
// green and red of each colour-table entry of a palette image. The result is built in a work
// copy and written over the caller's image only once it is complete.

#include "adjust.h"

#include <math.h>

#if ADJUST_X86
#include <immintrin.h>
#endif

// PrepareToneLut: the table as it is, and in sixteen 16-entry slices for the vector lookup.
void
PrepareToneLut(const BYTE *pTable, TONELUT *pLut)
{
    memcpy(pLut->aTable, pTable, 256);
    for (int32_t h = 0; h < 16; h++)
    {
        memcpy(pLut->aLanes[h], pTable + 16 * h, 16);
        memcpy(pLut->aLanes[h] + 16, pTable + 16 * h, 16);
    }
}

// MapBytesPlain: one table lookup per byte.
void
MapBytesPlain(const BYTE *pSrc, BYTE *pDst, size_t nBytes, const TONELUT *pLut)
{
    const BYTE *pTable = pLut->aTable;
    for (size_t i = 0; i < nBytes; i++)
        pDst[i] = pTable[pSrc[i]];
}

#if ADJUST_X86
// MapBytesAvx2: 32 bytes at a time. The low nibble of each byte looks up all sixteen slices of
// the table; bits 4, 5, 6 and 7 then choose among the sixteen candidates in a tree of blends
// (a blend takes bit 7 of each mask byte, so the index is shifted to bring each bit there).
__attribute__((target("avx2"))) void
MapBytesAvx2(const BYTE *pSrc, BYTE *pDst, size_t nBytes, const TONELUT *pLut)
{
    __m256i aSlice[16];
    for (int32_t h = 0; h < 16; h++)
        aSlice[h] = _mm256_load_si256((const __m256i *)pLut->aLanes[h]);
    const __m256i vLowNibble = _mm256_set1_epi8(0x0F);
    size_t i = 0;
    for (; i + 32 <= nBytes; i += 32)
    {
        __m256i v = _mm256_loadu_si256((const __m256i *)(pSrc + i));
        __m256i vLow = _mm256_and_si256(v, vLowNibble);
        __m256i vBit4 = _mm256_slli_epi16(v, 3);
        __m256i vBit5 = _mm256_slli_epi16(v, 2);
        __m256i vBit6 = _mm256_slli_epi16(v, 1);
        __m256i a[8];
        for (int32_t k = 0; k < 8; k++)
            a[k] = _mm256_blendv_epi8(_mm256_shuffle_epi8(aSlice[2 * k], vLow),
                                      _mm256_shuffle_epi8(aSlice[2 * k + 1], vLow), vBit4);
        __m256i b[4];
        for (int32_t k = 0; k < 4; k++)
            b[k] = _mm256_blendv_epi8(a[2 * k], a[2 * k + 1], vBit5);
        __m256i c0 = _mm256_blendv_epi8(b[0], b[1], vBit6);
        __m256i c1 = _mm256_blendv_epi8(b[2], b[3], vBit6);
        _mm256_storeu_si256((__m256i *)(pDst + i), _mm256_blendv_epi8(c0, c1, v));
    }
    MapBytesPlain(pSrc + i, pDst + i, nBytes - i, pLut);
}
#else
void
MapBytesAvx2(const BYTE *pSrc, BYTE *pDst, size_t nBytes, const TONELUT *pLut)
{
    MapBytesPlain(pSrc, pDst, nBytes, pLut);
}
#endif

namespace
{

// FillToneTable: entry v = (x + (sqrt(x) - x) k) x 255 with x = v x (1 / 255), every step a
// double, truncated toward zero and clamped to 0 ... 255. Because each step is rounded to a
// double, level 0 gives 24 entries one below their input (33, 37, 41, ...).
void
FillToneTable(BYTE *pTable, double dLevel)
{
    const double dStep = 1.0 / 255.0;
    for (int32_t v = 0; v < 256; v++)
    {
        double x = v * dStep;
        double t = (x + (sqrt(x) - x) * dLevel) * 255.0;
        if (t < 0.0)
            pTable[v] = 0;
        else if (t > 255.0)
            pTable[v] = 255;
        else
            pTable[v] = (BYTE)(int32_t)t;
    }
}

// MapRows: each row's 3 x nWidth pixel bytes through the table into the work row; the work
// rows' padding stays 0. Reports after each row; 1 when done, 0 on cancel.
int32_t
MapRows(const BYTE *pSrcBits, BYTE *pWorkBits, int32_t nWidth, int32_t nHeight, int32_t nStride,
        const TONELUT *pLut)
{
    size_t nBytes = 3 * (size_t)nWidth;
    bool bAvx2 = HasAvx2();
    for (int32_t r = 0; r < nHeight; r++)
    {
        const BYTE *pSrc = pSrcBits + (size_t)r * nStride;
        BYTE *pDst = pWorkBits + (size_t)r * nStride;
        if (bAvx2)
            MapBytesAvx2(pSrc, pDst, nBytes, pLut);
        else
            MapBytesPlain(pSrc, pDst, nBytes, pLut);
        if (!PercentDlgProcess(ProgressPercent(r, nHeight)))
            return 0;
    }
    return 1;
}

// MapColorTable: the blue, green and red of each of the nColors source entries through the
// table into the work entries (rgbReserved stays as copied). Reports after each entry; 1 when
// done, 0 on cancel.
int32_t
MapColorTable(const RGBQUAD *pSrc, RGBQUAD *pWork, int32_t nColors, const BYTE *pTable)
{
    for (int32_t i = 0; i < nColors; i++)
    {
        pWork[i].rgbBlue = pTable[pSrc[i].rgbBlue];
        pWork[i].rgbGreen = pTable[pSrc[i].rgbGreen];
        pWork[i].rgbRed = pTable[pSrc[i].rgbRed];
        if (!PercentDlgProcess(ProgressPercent(i, nColors)))
            return 0;
    }
    return 1;
}

// BrightenDib: applies the tone curve of dLevel to hDib through a work copy. Returns 1 when the
// caller's image holds the result, 0 on refusal, failure or cancel (the image then untouched).
int32_t
BrightenDib(HGLOBAL hDib, double dLevel)
{
    DIBVIEW dib;
    HGLOBAL hTable = nullptr;
    HGLOBAL hWork = nullptr;
    BYTE *pTable = nullptr;
    BYTE *pWork = nullptr;
    bool bLocked = false;
    int32_t nResult = 0;
    TONELUT lut;

    hTable = AllocWorkBlock(256, &pTable);
    if (!hTable)
        goto cleanup;
    if (LockDib(hDib, &dib) != DIB_LOCKED)
        goto cleanup;
    bLocked = true;
    // Only a 24-bit image has rows to build; a palette image's work copy is its header and table.
    hWork = AllocWorkBlock(dib.nHeaderBytes + (dib.nBitCount == 24 ? dib.nImageBytes : 0), &pWork);
    if (!hWork)
        goto cleanup;

    FillToneTable(pTable, dLevel);
    memcpy(pWork, dib.pBlock, (size_t)dib.nHeaderBytes);
    switch (dib.nBitCount)
    {
    case 1:
    case 4:
    case 8:
        nResult =
            MapColorTable(dib.pColors, (RGBQUAD *)(pWork + DIB_HEADER_BYTES), dib.nColors, pTable);
        break;
    case 24:
        PrepareToneLut(pTable, &lut);
        nResult = MapRows(dib.pBits, pWork + dib.nHeaderBytes, dib.nWidth, dib.nHeight, dib.nStride,
                          &lut);
        break;
    default:
        break;
    }
    if (nResult)
    {
        memcpy(dib.pBlock, pWork, (size_t)dib.nHeaderBytes);
        if (dib.nBitCount == 24)
            memcpy(dib.pBits, pWork + dib.nHeaderBytes, (size_t)dib.nImageBytes);
    }

cleanup:
    FreeWorkBlock(hWork);
    FreeWorkBlock(hTable);
    if (bLocked)
        UnlockDib(hDib);
    return nResult;
}

} // namespace

// LumoBright: lightens (level above 0) or darkens (below 0) hDib in place; 1 when done, 0 on
// refusal, failure or cancel, the image then as before. A level that is not a finite number
// has no curve and is refused before the dialog opens.
int32_t LUMOFX_CALL
LumoBright(HGLOBAL hDib, int32_t nProg1, int32_t nProg2, double dLevel)
{
    DIBVIEW dib;
    if (!isfinite(dLevel))
        return 0;
    if (LockDib(hDib, &dib) != DIB_LOCKED)
        return 0;
    UnlockDib(hDib);
    if (!PercentDlgOpen(nProg1, nProg2))
        return 0;
    int32_t nResult = BrightenDib(hDib, dLevel);
    PercentDlgClose();
    return nResult;
}
