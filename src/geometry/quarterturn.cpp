// Quarter turns at 1, 4, 8 and 24 bits: every column of the source becomes a row of the work
// area. The source is walked in bands of columns that fit the cache, the rows ahead fetched
// into it; within a band, blocks of 16 rows x 16 bytes (x 8 bytes at 1 bit) are transposed in
// registers where SSE2 is available, and 24-bit pixels move 8 source rows at a time. Progress is
// still reported once per source byte column (per pixel column at 24 bits), in order, after the
// band holding that column is done.
//
// Index:
//   TRANSPOSEFN, TURNDEPTH, UsedUnits  a band transposer and how a depth's rows are walked
//   TurnBands                          the band walk and the reports of one quarter turn
//   Transpose8x8Bits, VectorBlocksEnd, Transpose16x8Bytes, Transpose16x16Bytes,
//   LoadTransposed16x16                register transposes
//   Transpose1Scalar, SwapBitRound, Transpose1Block128, Transpose1Blocks16x8   1 bit
//   StoreColumns4, StoreColumns8, Transpose4Scalar, Transpose8Scalar   4 and 8 bits
//   TransposeRows                      16-row blocks and the rest at 1, 4 and 8 bits
//   TransposeBand1, TransposeBand24    the transposers of 1 and 24 bits
//   TURN_DEPTHS, TurnDepthOf           the per-depth table of the quarter turns
//   QuarterTurnCcw, QuarterTurnCw      the kernels of LumoRotation

#include "geometry.h"
#include "pool.h"
#include "unaligned.h"

#if LUMO_CPU_SSE2
#include <emmintrin.h>
#endif

namespace
{

// TRANSPOSEFN: a band transposer. Source row q (q = q0 to nRows - 1, in the order the result
// columns run) is at pSrcRow0 + q x nSrcStep; destination row d at pDstRow0 + d x nDstStep (steps
// may be negative). For the source columns c = c0 to c1 - 1, destination row d = c receives column
// c of every source row, source row q becoming the pixel q of the destination row:
//   1 bit:  c counts bytes; rows 8c to 8c + 7 receive the bits of byte c, 8 rows per byte, row q
//           in bit 7 - (q mod 8) of byte q / 8; a partial last byte has 0 below its pixels;
//   4 bits: c counts bytes; rows 2c and 2c + 1 receive its high and low nibbles, row q in the
//           high nibble of byte q / 2 when q is even, in the low one when odd; a partial last
//           byte has a 0 low nibble;
//   8 bits: byte q of row c is byte c of source row q;
//   24 bits: c counts pixels; bytes 3q to 3q + 2 of row c are pixel c of source row q.
// Only the bytes of the destination rows that hold pixels are written.
typedef void (*TRANSPOSEFN)(BYTE *pDstRow0, ptrdiff_t nDstStep, const BYTE *pSrcRow0,
                            ptrdiff_t nSrcStep, int32_t c0, int32_t c1, int32_t q0, int32_t nRows);

// TURNDEPTH: how the quarter turns walk a source row of one depth. The units of a row are its
// bytes (at 24 bits its pixels): the transposer moves nPixelsPerUnit pixels of each, and progress
// is reported once per unit of the stride (per pixel at 24 bits).
struct TURNDEPTH
{
    int32_t nBitCount;
    TRANSPOSEFN pfnTranspose;
    int32_t nBand; // units per band: its source bytes and the work rows it writes stay in the L1
                   // and L2 caches while the band is walked from the first source row to the last
    int32_t nPixelsPerUnit;
    bool bPixelUnits;
};

// UsedUnits: the units of a source row of nWidth pixels that hold pixels.
inline int32_t
UsedUnits(const TURNDEPTH &depth, int32_t nWidth)
{
    return (int32_t)(((int64_t)nWidth + depth.nPixelsPerUnit - 1) / depth.nPixelsPerUnit);
}

// TurnBands: transposes the used units 0 to nWorkUnits - 1 of the nRows source rows of nWidth
// pixels and stride nSrcStride band by band with the transposer of depth, and reports
// (100 x (u + 1)) / nUnits after each unit u = 0 to nUnits - 1 of the stride (of the pixels at
// 24 bits), the units past nWorkUnits (padding bytes) only reported. The bands go in groups over
// the threads in force; each band is transposed as on one thread. Returns 1 after the final
// report of 100, 0 at once on cancel.
int32_t
TurnBands(const TURNDEPTH &depth, BYTE *pDstRow0, ptrdiff_t nDstStep, const BYTE *pSrcRow0,
          ptrdiff_t nSrcStep, int32_t nWidth, int32_t nSrcStride, int32_t nRows)
{
    TRANSPOSEFN pfnTranspose = depth.pfnTranspose;
    int32_t nBand = depth.nBand;
    int32_t nWorkUnits = UsedUnits(depth, nWidth);
    int32_t nUnits = depth.bPixelUnits ? nWidth : nSrcStride;
    int32_t nThreads = PlanLoopThreads(nUnits, nBand, (int64_t)nWorkUnits * nRows);
    int32_t nDone = ForEachBand(
        nUnits, nBand, nThreads,
        [&](int32_t nBegin, int32_t nEnd, int32_t)
        {
            for (int32_t c0 = nBegin; c0 < nEnd; c0 += nBand)
            {
                int32_t c1 = nEnd - c0 > nBand ? c0 + nBand : nEnd;
                int32_t cWork = c1 < nWorkUnits ? c1 : nWorkUnits;
                if (c0 < cWork)
                    pfnTranspose(pDstRow0, nDstStep, pSrcRow0, nSrcStep, c0, cWork, 0, nRows);
            }
            return true;
        },
        [nUnits](int32_t c) { return ProgressPercent((int64_t)c + 1, nUnits); });
    if (nDone != LOOP_DONE)
        return 0;
    PercentDlgProcess(100);
    return 1;
}

// Transpose8x8Bits: x holds 8 rows of 8 pixels, row k in byte 7 - k (the most significant byte
// first), pixel p in bit 7 - p; returns the transposed matrix in the same layout.
inline uint64_t
Transpose8x8Bits(uint64_t x)
{
    uint64_t t;
    t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x = x ^ t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x = x ^ t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    x = x ^ t ^ (t << 28);
    return x;
}

#if LUMO_CPU_SSE2
// Rows ahead of the block being transposed whose band bytes are fetched into the cache: the
// walk down a band of columns moves by whole rows, which the hardware does not foresee.
const int32_t PREFETCH_ROWS = 32;

// PrefetchRows: asks for the cache lines of bytes c0 to c1 - 1 of the nCount source rows from q.
inline void
PrefetchRows(const BYTE *pSrcRow0, ptrdiff_t nSrcStep, int32_t c0, int32_t c1, int32_t q,
             int32_t nCount, int32_t nRows)
{
    int32_t qEnd = q + nCount < nRows ? q + nCount : nRows;
    for (; q < qEnd; q++)
    {
        const BYTE *pRow = pSrcRow0 + (ptrdiff_t)q * nSrcStep;
        for (int32_t c = c0; c < c1; c += 64)
            _mm_prefetch((const char *)(pRow + c), _MM_HINT_T0);
        _mm_prefetch((const char *)(pRow + c1 - 1), _MM_HINT_T0);
    }
}

// VectorBlocksEnd: where the whole blocks of nBlock bytes (a power of 2) from c0 end below c1
// when the processor has SSE2; c0 (no block at all) when it has not.
inline int32_t
VectorBlocksEnd(int32_t c0, int32_t c1, int32_t nBlock)
{
    return CpuHasSse2() ? c0 + ((c1 - c0) & ~(nBlock - 1)) : c0;
}

// Transpose16x8Bytes: loads bytes c to c + 7 of the 16 rows apRow[n] and returns in r[j] byte
// c + j of every row, row n in byte n.
inline void
Transpose16x8Bytes(const BYTE *const apRow[16], int32_t c, __m128i r[8])
{
    __m128i a[8], b[8], d[8];
#pragma GCC unroll 8
    for (int32_t k = 0; k < 8; k++)
        a[k] = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)(apRow[2 * k] + c)),
                                 _mm_loadl_epi64((const __m128i *)(apRow[2 * k + 1] + c)));
#pragma GCC unroll 4
    for (int32_t k = 0; k < 4; k++)
    {
        b[k] = _mm_unpacklo_epi16(a[2 * k], a[2 * k + 1]);     // bytes 0-3, rows 4k to 4k + 3
        b[k + 4] = _mm_unpackhi_epi16(a[2 * k], a[2 * k + 1]); // bytes 4-7
    }
#pragma GCC unroll 2
    for (int32_t h = 0; h < 2; h++)
    {
        const __m128i *pb = b + 4 * h;
        d[4 * h] = _mm_unpacklo_epi32(pb[0], pb[1]);     // bytes 0, 1 of rows 0-7
        d[4 * h + 1] = _mm_unpackhi_epi32(pb[0], pb[1]); // bytes 2, 3 of rows 0-7
        d[4 * h + 2] = _mm_unpacklo_epi32(pb[2], pb[3]); // bytes 0, 1 of rows 8-15
        d[4 * h + 3] = _mm_unpackhi_epi32(pb[2], pb[3]); // bytes 2, 3 of rows 8-15
        r[4 * h] = _mm_unpacklo_epi64(d[4 * h], d[4 * h + 2]);
        r[4 * h + 1] = _mm_unpackhi_epi64(d[4 * h], d[4 * h + 2]);
        r[4 * h + 2] = _mm_unpacklo_epi64(d[4 * h + 1], d[4 * h + 3]);
        r[4 * h + 3] = _mm_unpackhi_epi64(d[4 * h + 1], d[4 * h + 3]);
    }
}

// Transpose16x16Bytes: r[n] byte m becomes r[m] byte n (four rounds of the perfect shuffle).
inline void
Transpose16x16Bytes(__m128i r[16])
{
#pragma GCC unroll 16
    for (int32_t nRound = 0; nRound < 4; nRound++)
    {
        __m128i t[16];
#pragma GCC unroll 16
        for (int32_t k = 0; k < 8; k++)
        {
            t[2 * k] = _mm_unpacklo_epi8(r[k], r[k + 8]);
            t[2 * k + 1] = _mm_unpackhi_epi8(r[k], r[k + 8]);
        }
#pragma GCC unroll 16
        for (int32_t k = 0; k < 16; k++)
            r[k] = t[k];
    }
}

// LoadTransposed16x16: bytes c to c + 15 of the 16 rows from pRow, nSrcStep apart, transposed:
// r[m] holds byte c + m of every row, row n in byte n.
inline void
LoadTransposed16x16(const BYTE *pRow, ptrdiff_t nSrcStep, int32_t c, __m128i r[16])
{
#pragma GCC unroll 16
    for (int32_t n = 0; n < 16; n++)
        r[n] = _mm_loadu_si128((const __m128i *)(pRow + (ptrdiff_t)n * nSrcStep + c));
    Transpose16x16Bytes(r);
}
#endif

// Transpose1Scalar: the 1-bit band transpose for source bytes c0 to c1 - 1 and source rows
// q0 to nRows - 1, 8 rows (one result byte) at a time. Rows past nRows read as 0, so the bits
// below the last pixel of a result row are 0.
void
Transpose1Scalar(BYTE *pDstRow0, ptrdiff_t nDstStep, const BYTE *pSrcRow0, ptrdiff_t nSrcStep,
                 int32_t c0, int32_t c1, int32_t q0, int32_t nRows)
{
    for (int32_t q = q0; q < nRows; q += 8)
    {
        int32_t nGroup = nRows - q < 8 ? nRows - q : 8;
        const BYTE *pRow = pSrcRow0 + (ptrdiff_t)q * nSrcStep;
        ptrdiff_t nOut = q >> 3;
        for (int32_t c = c0; c < c1; c++)
        {
            // The gather starts from 0 for every group: nothing of another group or image is
            // left in the bits past the last row.
            uint64_t x = 0;
            for (int32_t k = 0; k < nGroup; k++)
                x |= (uint64_t)pRow[(ptrdiff_t)k * nSrcStep + c] << (56 - 8 * k);
            x = Transpose8x8Bits(x);
            BYTE *pDst = pDstRow0 + (ptrdiff_t)8 * c * nDstStep + nOut;
            for (int32_t p = 0; p < 8; p++)
                pDst[(ptrdiff_t)p * nDstStep] = (BYTE)(x >> (56 - 8 * p));
        }
    }
}

} // namespace

#if LUMO_CPU_SSE2
namespace
{

// SwapBitBlocks: one round of the 8 x 8 bit transpose, done in each byte of the 16: the bits of
// a under mask m exchange with the bits of b that lie D places higher.
template <int D>
inline void
SwapBitBlocks(__m128i &a, __m128i &b, __m128i m)
{
    __m128i t = _mm_and_si128(_mm_xor_si128(a, _mm_srli_epi16(b, D)), m);
    a = _mm_xor_si128(a, t);
    b = _mm_xor_si128(b, _mm_slli_epi16(t, D));
}

// SwapBitRound: the round of the 8 x 8 bit transpose that exchanges the bit blocks of r[k] and
// r[k + D] for each k without bit D.
template <int D>
inline void
SwapBitRound(__m128i r[8], __m128i m)
{
#pragma GCC unroll 8
    for (int32_t k = 0; k < 8; k++)
        if ((k & D) == 0)
            SwapBitBlocks<D>(r[k], r[k + D], m);
}

// Transpose1Block128: source bytes c to c + 15 of the 128 rows from q0. Each group of 8 rows is
// bit-transposed in place, byte for byte (register p then holds, in byte j, result byte q0 / 8
// + g of destination row 8(c + j) + p); the 16 groups' registers of one p are then
// byte-transposed, so that each destination row receives 16 result bytes in one store.
void
Transpose1Block128(BYTE *pDstRow0, ptrdiff_t nDstStep, const BYTE *pSrcRow0, ptrdiff_t nSrcStep,
                   int32_t c, int32_t q0)
{
    __m128i aPlane[8][16];
    const __m128i m1 = _mm_set1_epi8(0x55);
    const __m128i m2 = _mm_set1_epi8(0x33);
    const __m128i m4 = _mm_set1_epi8(0x0F);
    for (int32_t g = 0; g < 16; g++)
    {
        const BYTE *pRow = pSrcRow0 + (ptrdiff_t)(q0 + 8 * g) * nSrcStep + c;
        __m128i r[8];
#pragma GCC unroll 8
        for (int32_t k = 0; k < 8; k++)
            r[k] = _mm_loadu_si128((const __m128i *)(pRow + (ptrdiff_t)k * nSrcStep));
        SwapBitRound<1>(r, m1);
        SwapBitRound<2>(r, m2);
        SwapBitRound<4>(r, m4);
#pragma GCC unroll 8
        for (int32_t p = 0; p < 8; p++)
            aPlane[p][g] = r[p];
    }
    ptrdiff_t nOut = q0 >> 3;
    for (int32_t p = 0; p < 8; p++)
    {
        Transpose16x16Bytes(aPlane[p]);
        BYTE *pDst = pDstRow0 + (ptrdiff_t)(8 * c + p) * nDstStep + nOut;
#pragma GCC unroll 16
        for (int32_t j = 0; j < 16; j++)
            _mm_storeu_si128((__m128i *)(pDst + (ptrdiff_t)8 * j * nDstStep), aPlane[p][j]);
    }
}

} // namespace
#endif

namespace
{

#if LUMO_CPU_SSE2
// Transpose1Blocks16x8: the 1-bit band transpose of source bytes c0 to cFull - 1 (a multiple of 8
// bytes) for the 16 rows from q0, pRow. After the byte transpose, register j holds byte c + j of
// the 16 rows; the sign bits of its bytes are pixel 8(c + j) + p of the 16 rows. The rows are
// loaded so that movemask puts row q0 + k of each half in bit 7 - k of its result byte.
inline void
Transpose1Blocks16x8(BYTE *pDstRow0, ptrdiff_t nDstStep, const BYTE *pRow, ptrdiff_t nSrcStep,
                     int32_t c0, int32_t cFull, int32_t q0)
{
    const BYTE *apRow[16];
    for (int32_t n = 0; n < 16; n++)
        apRow[n] = pRow + (ptrdiff_t)(n < 8 ? 7 - n : 23 - n) * nSrcStep;
    ptrdiff_t nOut = q0 >> 3;
    for (int32_t c = c0; c < cFull; c += 8)
    {
        __m128i r[8];
        Transpose16x8Bytes(apRow, c, r);
#pragma GCC unroll 8
        for (int32_t j = 0; j < 8; j++)
        {
            BYTE *pDst = pDstRow0 + (ptrdiff_t)8 * (c + j) * nDstStep + nOut;
            __m128i v = r[j];
#pragma GCC unroll 8
            for (int32_t p = 0; p < 8; p++)
            {
                uint16_t nBits = (uint16_t)_mm_movemask_epi8(v);
                memcpy(pDst + (ptrdiff_t)p * nDstStep, &nBits, 2);
                v = _mm_add_epi8(v, v);
            }
        }
    }
}

// StoreColumns4: the transposed block r of source bytes c to c + 15 of rows q0 to q0 + 15 at
// 4 bits. Each 16-bit lane of r[m] pairs rows 2k and 2k + 1, whose high nibbles (and low
// nibbles) make result byte k of rows 2(c + m) and 2(c + m) + 1.
inline void
StoreColumns4(BYTE *pDstRow0, ptrdiff_t nDstStep, const __m128i r[16], int32_t c, int32_t q0)
{
    const __m128i nHigh = _mm_set1_epi16(0x00F0);
    const __m128i nLow = _mm_set1_epi16(0x000F);
    ptrdiff_t nOut = q0 >> 1;
#pragma GCC unroll 16
    for (int32_t m = 0; m < 16; m++)
    {
        __m128i v = r[m];
        __m128i vHigh =
            _mm_or_si128(_mm_and_si128(v, nHigh), _mm_and_si128(_mm_srli_epi16(v, 12), nLow));
        __m128i vLow = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(v, 4), nHigh),
                                    _mm_and_si128(_mm_srli_epi16(v, 8), nLow));
        BYTE *pDst = pDstRow0 + (ptrdiff_t)2 * (c + m) * nDstStep + nOut;
        _mm_storel_epi64((__m128i *)pDst, _mm_packus_epi16(vHigh, vHigh));
        _mm_storel_epi64((__m128i *)(pDst + nDstStep), _mm_packus_epi16(vLow, vLow));
    }
}

// StoreColumns8: the transposed block r of source bytes c to c + 15 of rows q0 to q0 + 15 at
// 8 bits: r[m] is bytes q0 to q0 + 15 of result row c + m.
inline void
StoreColumns8(BYTE *pDstRow0, ptrdiff_t nDstStep, const __m128i r[16], int32_t c, int32_t q0)
{
#pragma GCC unroll 16
    for (int32_t m = 0; m < 16; m++)
        _mm_storeu_si128((__m128i *)(pDstRow0 + (ptrdiff_t)(c + m) * nDstStep + q0), r[m]);
}
#endif

// Transpose4Scalar: the 4-bit band transpose for source bytes c0 to c1 - 1 and source rows q0
// to nRows - 1, a pair of rows (one result byte) at a time; a missing second row reads as 0.
void
Transpose4Scalar(BYTE *pDstRow0, ptrdiff_t nDstStep, const BYTE *pSrcRow0, ptrdiff_t nSrcStep,
                 int32_t c0, int32_t c1, int32_t q0, int32_t nRows)
{
    for (int32_t q = q0; q < nRows; q += 2)
    {
        const BYTE *pFirst = pSrcRow0 + (ptrdiff_t)q * nSrcStep;
        const BYTE *pSecond = q + 1 < nRows ? pFirst + nSrcStep : nullptr;
        ptrdiff_t nOut = q >> 1;
        for (int32_t c = c0; c < c1; c++)
        {
            BYTE a = pFirst[c];
            BYTE b = pSecond ? pSecond[c] : 0;
            BYTE *pDst = pDstRow0 + (ptrdiff_t)2 * c * nDstStep + nOut;
            pDst[0] = (BYTE)((a & 0xF0) | (b >> 4));
            pDst[nDstStep] = (BYTE)((a << 4) | (b & 0x0F));
        }
    }
}

// Transpose8Scalar: the 8-bit band transpose for source bytes c0 to c1 - 1 and source rows q0
// to nRows - 1, a row at a time. Kept out of line: inlined into TransposeRows<8> it takes
// registers from the block loop, which then spills (3 % slower).
__attribute__((noinline)) void
Transpose8Scalar(BYTE *pDstRow0, ptrdiff_t nDstStep, const BYTE *pSrcRow0, ptrdiff_t nSrcStep,
                 int32_t c0, int32_t c1, int32_t q0, int32_t nRows)
{
    const BYTE *pFrom = pSrcRow0 + (ptrdiff_t)q0 * nSrcStep;
    for (int32_t q = q0; q < nRows; q++, pFrom += nSrcStep)
        for (int32_t c = c0; c < c1; c++)
            pDstRow0[(ptrdiff_t)c * nDstStep + q] = pFrom[c];
}

// TransposeRows: the band transpose at 1, 4 or 8 bits (BITS) of source bytes c0 to c1 - 1 for
// rows q0 to nRows - 1. Where SSE2 is available, blocks of 16 rows x 16 bytes (x 8 bytes at
// 1 bit) are transposed in registers; the columns and rows past the whole blocks go through the
// scalar routine of the depth.
template <int BITS>
void
TransposeRows(BYTE *pDstRow0, ptrdiff_t nDstStep, const BYTE *pSrcRow0, ptrdiff_t nSrcStep,
              int32_t c0, int32_t c1, int32_t q0, int32_t nRows)
{
    constexpr auto scalar = BITS == 1   ? Transpose1Scalar
                            : BITS == 4 ? Transpose4Scalar
                                        : Transpose8Scalar;
#if LUMO_CPU_SSE2
    int32_t cFull = VectorBlocksEnd(c0, c1, BITS == 1 ? 8 : 16);
    for (; q0 + 16 <= nRows && cFull > c0; q0 += 16)
    {
        const BYTE *pRow = pSrcRow0 + (ptrdiff_t)q0 * nSrcStep;
        if (BITS == 8)
            PrefetchRows(pSrcRow0, nSrcStep, c0, c1, q0 + PREFETCH_ROWS, 16, nRows);
        if (BITS == 1)
            Transpose1Blocks16x8(pDstRow0, nDstStep, pRow, nSrcStep, c0, cFull, q0);
        for (int32_t c = c0; BITS != 1 && c < cFull; c += 16)
        {
            __m128i r[16];
            LoadTransposed16x16(pRow, nSrcStep, c, r);
            if (BITS == 4)
                StoreColumns4(pDstRow0, nDstStep, r, c, q0);
            else
                StoreColumns8(pDstRow0, nDstStep, r, c, q0);
        }
        if (cFull < c1)
            scalar(pDstRow0, nDstStep, pSrcRow0, nSrcStep, cFull, c1, q0, q0 + 16);
    }
#endif
    scalar(pDstRow0, nDstStep, pSrcRow0, nSrcStep, c0, c1, q0, nRows);
}

// TransposeBand1: the TRANSPOSEFN of 1 bit. Blocks of 128 rows x 16 bytes go through the bit-plane
// transpose where SSE2 is available; the rest through TransposeRows.
void
TransposeBand1(BYTE *pDstRow0, ptrdiff_t nDstStep, const BYTE *pSrcRow0, ptrdiff_t nSrcStep,
               int32_t c0, int32_t c1, int32_t q0, int32_t nRows)
{
#if LUMO_CPU_SSE2
    int32_t cFull = VectorBlocksEnd(c0, c1, 16);
    int32_t qBlocksEnd = cFull > c0 ? q0 + ((nRows - q0) & ~127) : q0;
    for (; q0 < qBlocksEnd; q0 += 128)
    {
        PrefetchRows(pSrcRow0, nSrcStep, c0, c1, q0 + 128, 128, nRows);
        for (int32_t c = c0; c < cFull; c += 16)
            Transpose1Block128(pDstRow0, nDstStep, pSrcRow0, nSrcStep, c, q0);
        if (cFull < c1)
            TransposeRows<1>(pDstRow0, nDstStep, pSrcRow0, nSrcStep, cFull, c1, q0, q0 + 128);
    }
#endif
    TransposeRows<1>(pDstRow0, nDstStep, pSrcRow0, nSrcStep, c0, c1, q0, nRows);
}

// CopyPixel24: the 3 bytes of one pixel.
inline void
CopyPixel24(BYTE *pTo, const BYTE *pFrom)
{
    pTo[0] = pFrom[0];
    pTo[1] = pFrom[1];
    pTo[2] = pFrom[2];
}

// TransposeBand24: the TRANSPOSEFN of 24 bits. The source is taken 8 rows at a time, so that each
// destination row receives 24 consecutive bytes per visit. Pixels move as 4-byte words where the
// fourth byte read is still inside the source row (it belongs to the next column) and the fourth
// byte written is overwritten afterwards (by the next source row's pixel); the last column and
// the last row go byte by byte.
void
TransposeBand24(BYTE *pDstRow0, ptrdiff_t nDstStep, const BYTE *pSrcRow0, ptrdiff_t nSrcStep,
                int32_t c0, int32_t c1, int32_t q0, int32_t nRows)
{
    int32_t cWords = c1 - 1; // columns c0 to cWords - 1 may be read as words
    int32_t q = q0;
    for (; q + 8 < nRows; q += 8)
    {
        const BYTE *pFrom = pSrcRow0 + (ptrdiff_t)q * nSrcStep;
        BYTE *pTo = pDstRow0 + (ptrdiff_t)c0 * nDstStep + 3 * (ptrdiff_t)q;
        int32_t c = c0;
#if LUMO_CPU_SSE2
        PrefetchRows(pSrcRow0, nSrcStep, 3 * c0, 3 * c1, q + PREFETCH_ROWS, 8, nRows);
#endif
        for (; c < cWords; c++, pTo += nDstStep)
        {
            const BYTE *pPixel = pFrom + 3 * (ptrdiff_t)c;
#pragma GCC unroll 8
            for (int32_t k = 0; k < 8; k++)
                StoreWord(pTo + 3 * k, LoadWord<uint32_t>(pPixel + (ptrdiff_t)k * nSrcStep));
        }
        for (; c < c1; c++, pTo += nDstStep)
        {
            for (int32_t k = 0; k < 8; k++)
                CopyPixel24(pTo + 3 * k, pFrom + (ptrdiff_t)k * nSrcStep + 3 * (ptrdiff_t)c);
        }
    }
    for (; q < nRows; q++)
    {
        const BYTE *pFrom = pSrcRow0 + (ptrdiff_t)q * nSrcStep;
        BYTE *pTo = pDstRow0 + (ptrdiff_t)c0 * nDstStep + 3 * (ptrdiff_t)q;
        for (int32_t c = c0; c < c1; c++, pTo += nDstStep)
            CopyPixel24(pTo, pFrom + 3 * (ptrdiff_t)c);
    }
}

// TURN_DEPTHS: the entries of 1, 4, 8 and 24 bits.
const TURNDEPTH TURN_DEPTHS[] = {
    {1, TransposeBand1, 32, 8, false},
    {4, TransposeRows<4>, 256, 2, false},
    {8, TransposeRows<8>, 512, 1, false},
    {24, TransposeBand24, 512, 1, true},
};

// TurnDepthOf: the entry of nBitCount (the last, 24 bits, for any other: the frame has refused
// other depths before).
const TURNDEPTH &
TurnDepthOf(int32_t nBitCount)
{
    for (const TURNDEPTH &depth : TURN_DEPTHS)
        if (depth.nBitCount == nBitCount)
            return depth;
    return TURN_DEPTHS[3];
}

} // namespace

// QuarterTurnCcw, QuarterTurnCw: see geometry.h. Counter-clockwise, work row d is source column d
// read from the top of the picture down; clockwise, work row P - 1 - d is source column d read
// from the bottom up, P being the pixel positions of the used units of a source row:
// 8 x ceil(w / 8) at 1 bit, 2 x ceil(w / 2) at 4 bits, w at 8 and 24 bits.
int32_t
QuarterTurnCcw(int32_t nBitCount, BYTE *pWork, const BYTE *pSrc, int32_t nWidth, int32_t nHeight,
               int32_t nSrcStride, int32_t nTurnStride)
{
    return TurnBands(TurnDepthOf(nBitCount), pWork, nTurnStride,
                     pSrc + (ptrdiff_t)(nHeight - 1) * nSrcStride, -(ptrdiff_t)nSrcStride, nWidth,
                     nSrcStride, nHeight);
}

int32_t
QuarterTurnCw(int32_t nBitCount, BYTE *pWork, const BYTE *pSrc, int32_t nWidth, int32_t nHeight,
              int32_t nSrcStride, int32_t nTurnStride)
{
    const TURNDEPTH &depth = TurnDepthOf(nBitCount);
    ptrdiff_t nTurnRows = (ptrdiff_t)depth.nPixelsPerUnit * UsedUnits(depth, nWidth);
    return TurnBands(depth, pWork + (nTurnRows - 1) * nTurnStride, -(ptrdiff_t)nTurnStride, pSrc,
                     nSrcStride, nWidth, nSrcStride, nHeight);
}
