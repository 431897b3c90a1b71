// LumoBright: a brightness curve, in place. One 256-entry tone table, a blend of the identity
// with a square-root curve by the level, maps every pixel byte of a 24-bit image or the blue,
// green and red of each colour-table entry of a palette image. The result is built in a work
// copy and written over the caller's image only once it is complete.

#include "adjust.h"

#include <math.h>

#if LUMO_CPU_X86
#include <immintrin.h>
#endif

// PrepareToneLut: the table as it is, and its sixteen 16-entry slices, each XORed with the next
// one within its half of the table, for the vector lookup.
void
PrepareToneLut(const BYTE *pTable, TONELUT *pLut)
{
    memcpy(pLut->aTable, pTable, 256);
    for (int32_t k = 0; k < 16; k++)
    {
        for (int32_t l = 0; l < 16; l++)
        {
            BYTE v = pTable[16 * k + l];
            if ((k & 7) != 7)
                v ^= pTable[16 * (k + 1) + l];
            pLut->aLanes[k][l] = v;
            pLut->aLanes[k][16 + l] = v;
        }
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

#if LUMO_CPU_X86
// MapBytesAvx2: 32 bytes at a time. A 16-entry vector lookup uses the low nibble of each index and
// gives 0 where the index has bit 7 set. Adding 112 - 16k to the index with unsigned saturation
// therefore keeps only the bytes below 16(k + 1) in play for slice k; since slice k holds table
// block k XOR block k + 1 (block 7 alone), the lookups of slices h ... 7 XORed together telescope
// to block h for a byte whose high nibble h is below 8, and every byte of 128 and above gets 0. The
// upper half does the same with bit 7 of the index flipped. Four independent XOR chains keep the
// vector unit busy.
// With bStream the stores bypass the cache: for a work copy too large to stay in it, this saves
// reading each destination line before it is overwritten.
template <bool bStream>
__attribute__((target("avx2"))) void
MapBytesAvx2(const BYTE *pSrc, BYTE *pDst, size_t nBytes, const TONELUT *pLut)
{
    __m256i aSlice[16];
    __m256i aBias[7];
    for (int32_t k = 0; k < 16; k++)
        aSlice[k] = _mm256_load_si256((const __m256i *)pLut->aLanes[k]);
    for (int32_t k = 0; k < 7; k++)
        aBias[k] = _mm256_set1_epi8((char)(112 - 16 * k));
    const __m256i vHighBit = _mm256_set1_epi8((char)0x80);
    size_t i = 0;
    if (bStream)
    {
        // Streaming stores need 32-byte aligned addresses.
        i = (size_t)(-(uintptr_t)pDst & 31);
        i = i < nBytes ? i : nBytes;
        MapBytesPlain(pSrc, pDst, i, pLut);
    }
    for (; i + 32 <= nBytes; i += 32)
    {
        __m256i v = _mm256_loadu_si256((const __m256i *)(pSrc + i));
        __m256i w = _mm256_xor_si256(v, vHighBit);
        __m256i vLow0 = _mm256_shuffle_epi8(aSlice[7], v);
        __m256i vHigh0 = _mm256_shuffle_epi8(aSlice[15], w);
        __m256i vLow1 = _mm256_shuffle_epi8(aSlice[6], _mm256_adds_epu8(v, aBias[6]));
        __m256i vHigh1 = _mm256_shuffle_epi8(aSlice[14], _mm256_adds_epu8(w, aBias[6]));
        for (int32_t k = 0; k < 6; k += 2)
        {
            vLow0 = _mm256_xor_si256(vLow0,
                                     _mm256_shuffle_epi8(aSlice[k], _mm256_adds_epu8(v, aBias[k])));
            vHigh0 = _mm256_xor_si256(
                vHigh0, _mm256_shuffle_epi8(aSlice[8 + k], _mm256_adds_epu8(w, aBias[k])));
            vLow1 = _mm256_xor_si256(
                vLow1, _mm256_shuffle_epi8(aSlice[k + 1], _mm256_adds_epu8(v, aBias[k + 1])));
            vHigh1 = _mm256_xor_si256(
                vHigh1, _mm256_shuffle_epi8(aSlice[9 + k], _mm256_adds_epu8(w, aBias[k + 1])));
        }
        __m256i vOut =
            _mm256_xor_si256(_mm256_xor_si256(vLow0, vLow1), _mm256_xor_si256(vHigh0, vHigh1));
        if (bStream)
            _mm256_stream_si256((__m256i *)(pDst + i), vOut);
        else
            _mm256_storeu_si256((__m256i *)(pDst + i), vOut);
    }
    MapBytesPlain(pSrc + i, pDst + i, nBytes - i, pLut);
    if (bStream)
        _mm_sfence();
}

// MapBytes64: the 64 indices of v looked up in the four 64-entry quarters of the table. One
// two-register byte permute looks up the low seven bits of each index in entries 0 ... 127, a
// second in 128 ... 255, and bit 7 of the index picks between them.
__attribute__((target("avx512f,avx512bw,avx512vbmi"), always_inline)) inline __m512i
MapBytes64(__m512i v, const __m512i aTable[4])
{
    __m512i vLow = _mm512_permutex2var_epi8(aTable[0], v, aTable[1]);
    __m512i vHigh = _mm512_permutex2var_epi8(aTable[2], v, aTable[3]);
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(v), vLow, vHigh);
}

// MapBytesPart64: the n (1 ... 63) bytes at pSrc mapped to pDst through masked loads and stores.
__attribute__((target("avx512f,avx512bw,avx512vbmi"), always_inline)) inline void
MapBytesPart64(const BYTE *pSrc, BYTE *pDst, size_t n, const __m512i aTable[4])
{
    __mmask64 m = (__mmask64)(~0ULL >> (64 - n));
    _mm512_mask_storeu_epi8(pDst, m, MapBytes64(_mm512_maskz_loadu_epi8(m, pSrc), aTable));
}

// MapBytesVbmi: 64 bytes at a time (MapBytes64). The bytes before the first 64-byte
// boundary of pDst (when streaming) and after the last whole step go through masked loads and
// stores.
template <bool bStream>
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void
MapBytesVbmi(const BYTE *pSrc, BYTE *pDst, size_t nBytes, const TONELUT *pLut)
{
    __m512i aTable[4];
    for (int32_t k = 0; k < 4; k++)
        aTable[k] = _mm512_loadu_si512((const void *)(pLut->aTable + 64 * k));
    size_t i = 0;
    if (bStream)
    {
        // Streaming stores need 64-byte aligned addresses.
        i = (size_t)(-(uintptr_t)pDst & 63);
        i = i < nBytes ? i : nBytes;
        if (i > 0)
            MapBytesPart64(pSrc, pDst, i, aTable);
    }
    for (; i + 64 <= nBytes; i += 64)
    {
        __m512i vOut = MapBytes64(_mm512_loadu_si512((const void *)(pSrc + i)), aTable);
        if (bStream)
            _mm512_stream_si512((__m512i *)(pDst + i), vOut);
        else
            _mm512_storeu_si512((void *)(pDst + i), vOut);
    }
    if (i < nBytes)
        MapBytesPart64(pSrc + i, pDst + i, nBytes - i, aTable);
    if (bStream)
        _mm_sfence();
}

// The kernels the chooser (adjust.h) and the tests call, with and without streaming stores.
template void MapBytesAvx2<false>(const BYTE *, BYTE *, size_t, const TONELUT *);
template void MapBytesAvx2<true>(const BYTE *, BYTE *, size_t, const TONELUT *);
template void MapBytesVbmi<false>(const BYTE *, BYTE *, size_t, const TONELUT *);
template void MapBytesVbmi<true>(const BYTE *, BYTE *, size_t, const TONELUT *);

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

// BrightenWork: the tone curve of dLevel applied to the image dib into its work copy pWork.
// FRAME_OK when the work copy holds the result.
FRAMESTATUS
BrightenWork(const DIBVIEW &dib, BYTE *pWork, double dLevel)
{
    WORKBLOCK table;
    if (!table.Alloc(256))
        return FRAME_MEMORY;
    FillToneTable(table.pMem, dLevel);
    return ApplyToneTable(dib, pWork, table.pMem);
}

} // namespace

// ApplyToneTable: see adjust.h.
FRAMESTATUS
ApplyToneTable(const DIBVIEW &dib, BYTE *pWork, const BYTE *pTable)
{
    TONELUT lut;
    return ToneByDepth(
        dib.nBitCount,
        [&] {
            return MapColorTable(dib.pColors, (RGBQUAD *)(pWork + DIB_HEADER_BYTES), dib.nColors,
                                 pTable);
        },
        [&]
        {
            PrepareToneLut(pTable, &lut);
            return ToneRows(dib.pBits, pWork + dib.nHeaderBytes, dib.nHeight, dib.nStride,
                            3 * (size_t)dib.nWidth,
                            [&](const BYTE *pSrcRow, BYTE *pWorkRow, bool bStream) {
                                MapBytes(pSrcRow, pWorkRow, 3 * (size_t)dib.nWidth, &lut, bStream);
                            });
        });
}

// LumoBright: lightens (level above 0) or darkens (below 0) hDib in place; 1 when done, 0 on
// refusal, failure or cancel, the image then as before. A level that is not a finite number
// has no curve and is refused before the dialog opens.
int32_t LUMOFX_CALL
LumoBright(HGLOBAL hDib, LUMOPROGARG nProg1, LUMOPROGARG nProg2, double dLevel)
{
    FRAMEPLAN plan = {FRAME_CHECK_THEN_DIALOG, true, isfinite(dLevel) ? FRAME_OK : FRAME_ARGUMENT,
                      "1-, 4-, 8- and 24-bit", "dLevel must be a finite number"};
    return RunInPlaceWithRawCopy(
        plan, hDib, nProg1, nProg2, AcceptAny, ToneWorkBytes,
        [dLevel](const DIBVIEW &dib, BYTE *pWork) { return BrightenWork(dib, pWork, dLevel); },
        CommitWorkCopy);
}
