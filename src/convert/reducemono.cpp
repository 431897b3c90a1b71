// The reduction to black and white with error diffusion on the AVX2 split row loop: the row
// loop that carries each pixel's choice, and the vector passes that work out the next row's
// errors, the colours and the output bits (MapRowsMonoAvx2, which MapRows of reduce.cpp chooses
// where the processor has AVX2).
//
// Index:
//   MONOTABLE, BITREVERSE        the clamp and share table, the bit order of the output bytes
//   PickWhiteEntries, DiffuseMonoRow   the serial row loop
//   MonoErrorsAvx2, MonoBaseOne, MonoNextBaseAvx2   the vector passes
//   MapRowsMonoAvx2              the rows, bands and reports (convert.h)

#include "convert.h"
#include "pool.h"

#if LUMO_CPU_X86
#include <immintrin.h>

namespace
{

// MapRowMonoDiffused split into a serial row loop and vector passes (MapRowsMonoAvx2). The row
// loop keeps only what one pixel's choice depends on, in general registers, with table reads for
// the clamp and the 7/16 share: the sum of the three channels, one compare, and conditional
// moves that pick between the next pixel's two possible table entries, both read before the
// choice is known. The next row's errors, the colours and the output bits are worked out a row
// at a time, four pixels a vector register, outside that loop.
//
// The rows, in groups of four lanes (blue, green, red, a fourth) a position:
//   base    32-bit lanes: 16 x (colour + error pushed into the position by the row before + 256)
//           (MONOTABLE), positions -1 to width; the margins, read by the row loop and never
//           used, hold 16 x 256.
//   pixel   16-bit lanes: 7v for each pixel's clamped colour v, written by the row loop; the
//           fourth lane and the positions from width up to the next multiple of 8 stay 0
//           (black).
//   share1, share5, share3   16-bit lanes: the 1/16, 5/16 and 3/16 shares of each pixel's error
//           e = v - (0 or 255), positions -1 to that multiple of 8 and one past it, the margins
//           0; fourth lanes unused.

const int32_t MONO_LANES = 4;
const int32_t MONO_BIAS = 256;      // the value 0 is at 16 x 256
const int32_t MONO_ENTRIES = 12288; // 16 x 768
const int32_t MONO_WHITE_OFFSET = 1770;

// MONOTABLE: 7v by 16 x (t + 256) + k, k from 0 to 15 (t from -256 to 511; a pixel's value stays
// within -254 to 509), with v = t clamped to 0..255. With the pixel's base b = 16 x (c + 256)
// (c its colour plus pushed error), b + 7v is the index of the next value when the pixel is black
// (e = v >= 0: the next value is c + floor(7v / 16), and the table's floor is that division),
// and b - 1770 + 7v when it is white (e = v - 255 <= 0, and truncation toward zero of 7e / 16 is
// the floor of (7e + 15) / 16 = (7v - 1770) / 16). Three entries sum to 7 x (b + g + r), white
// when that passes 7 x 382.
struct MONOTABLE
{
    uint16_t a[MONO_ENTRIES];
};

constexpr MONOTABLE
MakeMonoTable()
{
    MONOTABLE t = {};
    for (int32_t i = 0; i < MONO_ENTRIES; i++)
    {
        int32_t v = i / 16 - MONO_BIAS;
        v = v < 0 ? 0 : (v > 255 ? 255 : v);
        t.a[i] = (uint16_t)(7 * v);
    }
    return t;
}

constexpr MONOTABLE MONO_TABLE = MakeMonoTable();

// Bits 0 to 7 of a byte in reverse order: the 8 pixels of a 1-bit byte come out of the pixel row
// with the first pixel in bit 0, and the image holds it in bit 7.
struct BITREVERSE
{
    BYTE a[256];
};

constexpr BITREVERSE
MakeBitReverse()
{
    BITREVERSE t = {};
    for (int32_t i = 0; i < 256; i++)
        for (int32_t b = 0; b < 8; b++)
            if (i & (1 << b))
                t.a[i] |= (BYTE)(0x80 >> b);
    return t;
}

constexpr BITREVERSE BIT_REVERSE = MakeBitReverse();

// MONOROWS: the rows of MapRowsMonoAvx2, each pointer at position 0.
struct MONOROWS
{
    uint32_t *pBase;
    int16_t *pPixel, *pShare1, *pShare5, *pShare3;
};

// PickWhiteEntries: each entry e(ch) becomes w(ch) when nSum passes 7 x 382, by
// conditional moves: the choice is as good as random, and a branch the compiler might make of
// it would be mispredicted every other pixel.
inline void
PickWhiteEntries(uint32_t &e0, uint32_t &e1, uint32_t &e2, uint32_t nSum, uint32_t w0, uint32_t w1,
                 uint32_t w2)
{
#if defined(__x86_64__)
    __asm__("cmpl $2674, %k[sum]\n\t"
            "cmovg %k[w0], %k[e0]\n\t"
            "cmovg %k[w1], %k[e1]\n\t"
            "cmovg %k[w2], %k[e2]"
            : [e0] "+r"(e0), [e1] "+r"(e1), [e2] "+r"(e2)
            : [sum] "r"(nSum), [w0] "r"(w0), [w1] "r"(w1), [w2] "r"(w2)
            : "cc");
#else
    // Fewer registers: one channel at a time.
    __asm__("cmpl $2674, %k[sum]\n\tcmovg %k[w], %k[e]"
            : [e] "+r"(e0)
            : [sum] "r"(nSum), [w] "r"(w0)
            : "cc");
    __asm__("cmpl $2674, %k[sum]\n\tcmovg %k[w], %k[e]"
            : [e] "+r"(e1)
            : [sum] "r"(nSum), [w] "r"(w1)
            : "cc");
    __asm__("cmpl $2674, %k[sum]\n\tcmovg %k[w], %k[e]"
            : [e] "+r"(e2)
            : [sum] "r"(nSum), [w] "r"(w2)
            : "cc");
#endif
}

// DiffuseMonoRow: visits one row in direction nStep and writes 7v for each pixel's clamped colour
// v into the pixel row. The first pixel's value is its base's own; each next one's adds the 7/16
// share of the error before it (MONOTABLE).
template <int32_t nStep>
void
DiffuseMonoRow(const MONOROWS &rows, int32_t nWidth)
{
    const uint16_t *pTable = MONO_TABLE.a;
    const uint32_t *pBase = rows.pBase;
    int16_t *pPixel = rows.pPixel;
    int32_t x = nStep > 0 ? 0 : nWidth - 1;
    const uint32_t *pFirst = pBase + MONO_LANES * x;
    uint32_t e0 = pTable[pFirst[0]], e1 = pTable[pFirst[1]], e2 = pTable[pFirst[2]];
    for (int32_t n = 0; n < nWidth; n++, x += nStep)
    {
        // The last pixel reads the margin after the row; its entries go unused.
        const uint32_t *pNext = pBase + MONO_LANES * (x + nStep);
        int16_t *pHere = pPixel + MONO_LANES * x;
        pHere[0] = (int16_t)e0;
        pHere[1] = (int16_t)e1;
        pHere[2] = (int16_t)e2;
        uint32_t nSum = e0 + e1 + e2;
        // One index a channel serves both choices: the white one is 1770 entries lower.
        intptr_t i0 = (uint32_t)(pNext[0] + e0), i1 = (uint32_t)(pNext[1] + e1),
                 i2 = (uint32_t)(pNext[2] + e2);
        uint32_t w0 = pTable[i0 - MONO_WHITE_OFFSET], w1 = pTable[i1 - MONO_WHITE_OFFSET],
                 w2 = pTable[i2 - MONO_WHITE_OFFSET];
        e0 = pTable[i0];
        e1 = pTable[i1];
        e2 = pTable[i2];
        PickWhiteEntries(e0, e1, e2, nSum, w0, w1, w2);
    }
}

// MonoErrorsAvx2: the output bits of the row just visited into pDst, and the shares of each
// pixel's error into the share rows.
__attribute__((target("avx2"))) void
MonoErrorsAvx2(const MONOROWS &rows, BYTE *pDst, int32_t nWidth)
{
    // b + g and r + 0 of each group as 32-bit lanes, then the pair's total in both.
    const __m256i vOnes = _mm256_set1_epi16(1);
    const __m256i vSeventh = _mm256_set1_epi16((int16_t)9363);
    const __m256i v382 = _mm256_set1_epi32(382);
    const __m256i v255 = _mm256_set1_epi16(255);
    // k x |e| / 16 as the high half of |e| x k x 4096.
    const __m256i vFive = _mm256_set1_epi16(5 * 4096), vThree = _mm256_set1_epi16(3 * 4096);
    // The positions past the row hold 0, so a last partial byte gets 0 bits there.
    for (int32_t x = 0; x < nWidth; x += 8)
    {
        int32_t nBits = 0;
        for (int32_t h = 0; h < 2; h++)
        {
            int32_t nAt = MONO_LANES * (x + 4 * h);
            // v from 7v: 7v x 9363 / 65536 = v + 5v / 65536, below v + 1 for v <= 255.
            __m256i v = _mm256_mulhi_epu16(_mm256_loadu_si256((const __m256i *)(rows.pPixel + nAt)),
                                           vSeventh);
            __m256i vPairs = _mm256_madd_epi16(v, vOnes);
            __m256i vWhite = _mm256_cmpgt_epi32(
                _mm256_add_epi32(vPairs, _mm256_shuffle_epi32(vPairs, 0xB1)), v382);
            __m256i e = _mm256_sub_epi16(v, _mm256_and_si256(vWhite, v255));
            // The fourth lane of e is -255 for white and 0 for black: the bit in its sign.
            nBits |= _mm256_movemask_pd(_mm256_castsi256_pd(e)) << (4 * h);
            // Truncation toward zero: the share of |e|, given e's sign.
            __m256i vAbs = _mm256_abs_epi16(e);
            _mm256_storeu_si256((__m256i *)(rows.pShare1 + nAt),
                                _mm256_sign_epi16(_mm256_srli_epi16(vAbs, 4), e));
            _mm256_storeu_si256((__m256i *)(rows.pShare5 + nAt),
                                _mm256_sign_epi16(_mm256_mulhi_epu16(vAbs, vFive), e));
            _mm256_storeu_si256((__m256i *)(rows.pShare3 + nAt),
                                _mm256_sign_epi16(_mm256_mulhi_epu16(vAbs, vThree), e));
        }
        pDst[x >> 3] = BIT_REVERSE.a[nBits];
    }
}

// MonoBaseOne: the base group of position x from the colour row and, with bErr, the
// shares of the row just visited in direction nStep: 1/16 of the error of the pixel visited
// before x, 5/16 of x's own and 3/16 of the one after.
template <int32_t nStep>
inline void
MonoBaseOne(const MONOROWS &rows, bool bErr, const BYTE *pColor, int32_t x)
{
    for (int32_t ch = 0; ch < 3; ch++)
    {
        int32_t nErr = 0;
        if (bErr)
            nErr = rows.pShare1[MONO_LANES * (x - nStep) + ch] + rows.pShare5[MONO_LANES * x + ch] +
                   rows.pShare3[MONO_LANES * (x + nStep) + ch];
        uint32_t nBase = (uint32_t)(16 * (pColor[3 * x + ch] + nErr + MONO_BIAS));
        rows.pBase[MONO_LANES * x + ch] = nBase;
    }
}

// MonoNextBaseAvx2: the base row of the next row from its colour row pColor and the
// shares of the row just visited in direction nStep.
template <int32_t nStep>
__attribute__((target("avx2"))) void
MonoNextBaseAvx2(const MONOROWS &rows, const BYTE *pColor, int32_t nWidth)
{
    // Four pixels of colour bytes (12 of the 16 loaded) into four groups; the fourth lanes of
    // the base are not read.
    const __m128i vSpread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m256i vBias = _mm256_set1_epi16(MONO_BIAS);
    const __m256i vZero = _mm256_setzero_si256();
    const int16_t *pBefore = rows.pShare1 - MONO_LANES * nStep;
    const int16_t *pAfter = rows.pShare3 + MONO_LANES * nStep;
    int32_t x = 0;
    // The 16-byte colour load of four pixels stays inside the row while 3x + 16 <= 3 x width.
    for (; x + 6 <= nWidth; x += 4)
    {
        int32_t nAt = MONO_LANES * x;
        __m256i vErr = _mm256_add_epi16(_mm256_loadu_si256((const __m256i *)(pBefore + nAt)),
                                        _mm256_loadu_si256((const __m256i *)(rows.pShare5 + nAt)));
        vErr = _mm256_add_epi16(vErr, _mm256_loadu_si256((const __m256i *)(pAfter + nAt)));
        __m128i vBytes =
            _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(pColor + 3 * x)), vSpread);
        // 16 x (colour + error + 256), from 1808 to 10464, then widened to 32-bit lanes
        // (positions x and x + 1 from the low unpack once the middle quarters are swapped).
        __m256i v = _mm256_slli_epi16(
            _mm256_add_epi16(_mm256_add_epi16(_mm256_cvtepu8_epi16(vBytes), vErr), vBias), 4);
        v = _mm256_permute4x64_epi64(v, 0xD8);
        __m256i vLow = _mm256_unpacklo_epi16(v, vZero), vHigh = _mm256_unpackhi_epi16(v, vZero);
        _mm256_storeu_si256((__m256i *)(rows.pBase + nAt), vLow);
        _mm256_storeu_si256((__m256i *)(rows.pBase + nAt + 8), vHigh);
    }
    for (; x < nWidth; x++)
        MonoBaseOne<nStep>(rows, true, pColor, x);
}

} // namespace

// MapRowsMonoAvx2: see convert.h.
int32_t
MapRowsMonoAvx2(CONVSTATE *pcs, int32_t nWidth, int32_t nHeight, int32_t nBase, float f)
{
    int32_t nResult = 0;
    HGLOBAL hColor = nullptr, hBase = nullptr, hPixel = nullptr;
    BYTE *pBaseBlock = nullptr, *pPixelBlock = nullptr;
    MONOROWS rows = {};
    // Base row: positions -1 to width. Pixel and share rows: position -1 to the next
    // multiple of 8 and one past it.
    int64_t nBaseRow = MONO_LANES * ((int64_t)nWidth + 2);
    int64_t nPixelRow = MONO_LANES * ((((int64_t)nWidth + 7) & ~(int64_t)7) + 2);
    uint32_t aSrcPacked[256];
    const BYTE *pColor = nullptr;

    // The colour of row y: the source row itself at 24 bits, else filled into the colour row.
    auto colorRow = [&](int32_t y) -> const BYTE *
    {
        const BYTE *pSrc = pcs->pSrcBits + (size_t)y * pcs->nSrcStride;
        if (pcs->wSrcBitCount == 24)
            return pSrc;
        FillColorRow(pcs->wSrcBitCount, aSrcPacked, pSrc, pcs->pRowBuf, nWidth);
        return pcs->pRowBuf;
    };

    hColor = AllocWorkBlock(3 * (int64_t)nWidth, &pcs->pRowBuf);
    if (!hColor)
        goto cleanup;
    hBase = AllocWorkBlock(nBaseRow * (int64_t)sizeof(uint32_t), &pBaseBlock);
    if (!hBase)
        goto cleanup;
    hPixel = AllocWorkBlock(4 * nPixelRow * (int64_t)sizeof(int16_t), &pPixelBlock);
    if (!hPixel)
        goto cleanup;
    rows.pBase = (uint32_t *)pBaseBlock + MONO_LANES;
    rows.pPixel = (int16_t *)pPixelBlock + MONO_LANES;
    rows.pShare1 = rows.pPixel + nPixelRow;
    rows.pShare5 = rows.pShare1 + nPixelRow;
    rows.pShare3 = rows.pShare5 + nPixelRow;
    PackColors(pcs->aSrcColors, aSrcPacked);
    // The margins hold the value 0, so that the table reads the row loop makes at the end of a
    // row, whose entries go unused, stay inside the table.
    for (int32_t ch = 0; ch < MONO_LANES; ch++)
        rows.pBase[ch - MONO_LANES] = rows.pBase[MONO_LANES * nWidth + ch] = 16 * MONO_BIAS;

    // Row 0 receives no error.
    pColor = colorRow(0);
    for (int32_t x = 0; x < nWidth; x++)
        MonoBaseOne<1>(rows, false, pColor, x);
    for (int32_t y = 0; y < nHeight; y++)
    {
        if (y & 1)
            DiffuseMonoRow<-1>(rows, nWidth);
        else
            DiffuseMonoRow<1>(rows, nWidth);
        MonoErrorsAvx2(rows, pcs->pWorkBits + (size_t)y * pcs->nDstStride, nWidth);
        if (y + 1 < nHeight)
        {
            pColor = colorRow(y + 1);
            if (y & 1)
                MonoNextBaseAvx2<-1>(rows, pColor, nWidth);
            else
                MonoNextBaseAvx2<1>(rows, pColor, nWidth);
        }
        if (!PercentDlgProcess(ProgressScaled(nBase, y, nHeight, f, 100 - nBase)))
            goto cleanup;
    }
    nResult = 1;

cleanup:
    FreeWorkBlocks({hColor, hBase, hPixel});
    pcs->pRowBuf = nullptr;
    return nResult;
}
#endif
