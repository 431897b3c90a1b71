// LumoBright: a brightness curve, in place. One 256-entry tone table, a blend of the identity
// with a square-root curve by the level, maps every pixel byte of a 24-bit image or the blue,
// green and red of each colour-table entry of a palette image. The rows of a 24-bit image change
// in place, each saved first so that a cancel restores them; a palette image's table is built in
// a work copy and written over the caller's only once it is complete.

#include "adjust.h"
#include "pool.h"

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
__attribute__((target("avx2"))) inline void
MapBytesAvx2Kernel(const BYTE *pSrc, BYTE *pDst, size_t nBytes, const TONELUT *pLut)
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

__attribute__((target("avx2"))) void
MapBytesAvx2(const BYTE *pSrc, BYTE *pDst, size_t nBytes, const TONELUT *pLut)
{
    MapBytesAvx2Kernel<false>(pSrc, pDst, nBytes, pLut);
}

__attribute__((target("avx2"))) void
MapBytesAvx2Stream(const BYTE *pSrc, BYTE *pDst, size_t nBytes, const TONELUT *pLut)
{
    MapBytesAvx2Kernel<true>(pSrc, pDst, nBytes, pLut);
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

// MapRows: each row's 3 x nWidth pixel bytes through the table, in place, and the row's padding
// set to 0, as building the rows in a zero-filled copy left it; each row is first saved in
// pBackup (nHeight x nStride bytes), and a cancel puts every row done back. The rows go in bands
// over the threads in force. Reports after each row; 1 when done, 0 on cancel (the image then as
// before).
int32_t
MapRows(const DIBVIEW &dib, BYTE *pBackup, const TONELUT *pLut)
{
    size_t nBytes = 3 * (size_t)dib.nWidth;
    size_t nPadding = (size_t)dib.nStride - nBytes;
    int32_t nThreads = PlanLoopThreads(dib.nHeight, 1, dib.nImageBytes);
    return ChangeRowsWithBackup(dib, pBackup, nThreads,
                                [&](BYTE *pRow, int32_t)
                                {
                                    MapBytes(pRow, pRow, nBytes, pLut, false);
                                    memset(pRow + nBytes, 0, nPadding);
                                }) == LOOP_DONE;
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

// BrightenWork: the tone curve of dLevel applied to the locked image dib in place: a 24-bit
// image's rows with a backup of each (MapRows), a palette image's colour table built in a work
// copy of header and table and written over the caller's only once complete. FRAME_OK when done;
// on any other result the image is as it was.
FRAMESTATUS
BrightenWork(DIBVIEW &dib, double dLevel)
{
    WORKBLOCK table, work;
    TONELUT lut;
    if (!table.Alloc(256))
        return FRAME_MEMORY;
    FillToneTable(table.pMem, dLevel);
    switch (dib.nBitCount)
    {
    case 1:
    case 4:
    case 8:
        if (!work.Alloc(ToneWorkBytes(dib)))
            return FRAME_MEMORY;
        memcpy(work.pMem, dib.pBlock, (size_t)dib.nHeaderBytes);
        if (!MapColorTable(dib.pColors, (RGBQUAD *)(work.pMem + DIB_HEADER_BYTES), dib.nColors,
                           table.pMem))
            return FRAME_CANCELLED;
        memcpy(dib.pBlock, work.pMem, (size_t)dib.nHeaderBytes);
        return FRAME_OK;
    case 24:
        // The backup is read only for the rows it has saved.
        if (!work.AllocRaw(dib.nImageBytes))
            return FRAME_MEMORY;
        PrepareToneLut(table.pMem, &lut);
        return MapRows(dib, work.pMem, &lut) ? FRAME_OK : FRAME_CANCELLED;
    default:
        return FRAME_DEPTH;
    }
}

} // namespace

// LumoBright: lightens (level above 0) or darkens (below 0) hDib in place; 1 when done, 0 on
// refusal, failure or cancel, the image then as before. A level that is not a finite number
// has no curve and is refused before the dialog opens.
int32_t LUMOFX_CALL
LumoBright(HGLOBAL hDib, int32_t nProg1, int32_t nProg2, double dLevel)
{
    FRAMEPLAN plan = {FRAME_CHECK_THEN_DIALOG, true, isfinite(dLevel) ? FRAME_OK : FRAME_ARGUMENT,
                      "1-, 4-, 8- and 24-bit", "dLevel must be a finite number"};
    return RunInPlace(plan, hDib, nProg1, nProg2, AcceptAny,
                      [dLevel](DIBVIEW &dib) { return BrightenWork(dib, dLevel); });
}
