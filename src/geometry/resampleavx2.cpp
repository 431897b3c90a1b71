// The resampling's AVX2 row kernels: the same integer sums as the plain kernels of
// resamplerows.cpp, in 16-bit multiply-adds (weights of more than 15 bits split into a signed high
// and an unsigned 11-bit low half, whose sums are joined), so the bytes are the same.
//
// Index:
//   JoinSplitSums, SplitWeightPair, StoreSums16, StoreSplitSums16   shared pieces
//   HorizontalRow24Avx2, HorizontalRow8Avx2    the rows pass, per output pixel
//   VerticalRowAvx2                            the columns pass, 16 bytes a step
//   SymmetricSumAvx2                           either pass for symmetric weights, pairs added first
//   SpanRowSplitAvx2                           the rows pass of a sliding window (the blur)

#include "geometry.h"

#if LUMO_CPU_X86
#include <immintrin.h>

namespace
{

// JoinSplitSums: the sum of a weight x sample products from the sums of their high and low
// halves' products, rounded and shifted to bytes as ClampByte does, in each 32-bit lane.
__attribute__((target("avx2"))) inline __m128i
JoinSplitSums(__m128i hi, __m128i lo, int32_t nBits)
{
    __m128i s = _mm_add_epi32(_mm_slli_epi32(hi, SPLIT_BITS), lo);
    s = _mm_add_epi32(s, _mm_set1_epi32(1 << (nBits - 1)));
    return _mm_sra_epi32(s, _mm_cvtsi32_si128(nBits));
}

// SplitWeightPair: the weights w0 and w1 (of more than 15 bits) as 16-bit pairs of their high
// halves (w >> SPLIT_BITS) in *pHi and of their SPLIT_BITS low halves in *pLo, in every lane.
__attribute__((target("avx2"), always_inline)) inline void
SplitWeightPair(int32_t w0, int32_t w1, __m256i *pHi, __m256i *pLo)
{
    *pHi = _mm256_set1_epi32(
        (int32_t)(((uint32_t)(uint16_t)(w1 >> SPLIT_BITS) << 16) | (uint16_t)(w0 >> SPLIT_BITS)));
    *pLo = _mm256_set1_epi32(
        (int32_t)(((uint32_t)(w1 & SPLIT_MASK) << 16) | (uint32_t)(w0 & SPLIT_MASK)));
}

// StoreSums16: 16 bytes at pDst from the 32-bit sums of the unpacked low (lo) and high (hi)
// 16-bit halves, already shifted, saturated to bytes in order.
__attribute__((target("avx2"), always_inline)) inline void
StoreSums16(__m256i lo, __m256i hi, BYTE *pDst)
{
    __m256i v = _mm256_packs_epi32(lo, hi); // samples 0-7 | 8-15 in order
    v = _mm256_packus_epi16(v, v);
    v = _mm256_permute4x64_epi64(v, 0x08);
    _mm_storeu_si128((__m128i *)pDst, _mm256_castsi256_si128(v));
}

// StoreSplitSums16: StoreSums16 of the sums joined from their high-half (hiLo, hiHi) and
// low-half (loLo, loHi) products, rounded by kRound and shifted by kShift.
__attribute__((target("avx2"), always_inline)) inline void
StoreSplitSums16(__m256i hiLo, __m256i hiHi, __m256i loLo, __m256i loHi, __m256i kRound,
                 __m128i kShift, BYTE *pDst)
{
    __m256i lo =
        _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(hiLo, SPLIT_BITS), loLo), kRound);
    __m256i hi =
        _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(hiHi, SPLIT_BITS), loHi), kRound);
    StoreSums16(_mm256_sra_epi32(lo, kShift), _mm256_sra_epi32(hi, kShift), pDst);
}

} // namespace

// HorizontalRow24Avx2: the 24-bit rows pass, four taps a step: the 16 bytes from the step's first
// tap go to both lanes, the low lane takes taps 0 and 1 and the high lane taps 2 and 3 as 16-bit
// pairs of each channel, multiplied by the pairs of the weights' high and low halves of pGroups
// (zero past the window) and added. Reads up to ROW_SLACK bytes past the last window.
__attribute__((target("avx2"))) void
HorizontalRow24Avx2(const RESAMPLETAPS *pTaps, const BYTE *pSrc, BYTE *pDst, int32_t nFrom,
                    int32_t nTo)
{
    const __m256i kPairs =
        _mm256_setr_epi8(0, -1, 3, -1, 1, -1, 4, -1, 2, -1, 5, -1, -1, -1, -1, -1, 6, -1, 9, -1, 7,
                         -1, 10, -1, 8, -1, 11, -1, -1, -1, -1, -1);
    int32_t nGroups = pTaps->nGroups;
    for (int32_t x = nFrom; x < nTo; x++)
    {
        const __m256i *pW =
            (const __m256i *)pTaps->pGroups + (ptrdiff_t)pTaps->pGroupOf[x] * nGroups * 2;
        const BYTE *p = pSrc + 3 * (ptrdiff_t)pTaps->pStart[x];
        __m256i hi = _mm256_setzero_si256(), lo = _mm256_setzero_si256();
        for (int32_t g = 0; g < nGroups; g++)
        {
            __m256i v = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)(p + 12 * g)));
            v = _mm256_shuffle_epi8(v, kPairs);
            hi = _mm256_add_epi32(hi, _mm256_madd_epi16(v, _mm256_loadu_si256(pW + 2 * g)));
            lo = _mm256_add_epi32(lo, _mm256_madd_epi16(v, _mm256_loadu_si256(pW + 2 * g + 1)));
        }
        __m128i s = JoinSplitSums(
            _mm_add_epi32(_mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1)),
            _mm_add_epi32(_mm256_castsi256_si128(lo), _mm256_extracti128_si256(lo, 1)),
            pTaps->nBits);
        s = _mm_packus_epi16(_mm_packs_epi32(s, s), s);
        uint32_t nPixel = (uint32_t)_mm_cvtsi128_si32(s);
        pDst[3 * x] = (BYTE)nPixel;
        pDst[3 * x + 1] = (BYTE)(nPixel >> 8);
        pDst[3 * x + 2] = (BYTE)(nPixel >> 16);
    }
}

// HorizontalRow8Avx2: the 8-bit rows pass, eight taps a step in 16-bit lanes against the high and
// low halves of the weights of pGroups (eight a step, zero past the window), the lanes added at
// the end.
__attribute__((target("avx2"))) void
HorizontalRow8Avx2(const RESAMPLETAPS *pTaps, const BYTE *pSrc, BYTE *pDst, int32_t nFrom,
                   int32_t nTo)
{
    int32_t nGroups = pTaps->nGroups;
    for (int32_t x = nFrom; x < nTo; x++)
    {
        const __m128i *pW =
            (const __m128i *)pTaps->pGroups + (ptrdiff_t)pTaps->pGroupOf[x] * nGroups * 2;
        const BYTE *p = pSrc + (ptrdiff_t)pTaps->pStart[x];
        __m128i hi = _mm_setzero_si128(), lo = _mm_setzero_si128();
        for (int32_t g = 0; g < nGroups; g++)
        {
            __m128i v = _mm_cvtepu8_epi16(_mm_loadl_epi64((const __m128i *)(p + 8 * g)));
            hi = _mm_add_epi32(hi, _mm_madd_epi16(v, _mm_loadu_si128(pW + 2 * g)));
            lo = _mm_add_epi32(lo, _mm_madd_epi16(v, _mm_loadu_si128(pW + 2 * g + 1)));
        }
        hi = _mm_add_epi32(hi, _mm_shuffle_epi32(hi, 0x4E));
        hi = _mm_add_epi32(hi, _mm_shuffle_epi32(hi, 0xB1));
        lo = _mm_add_epi32(lo, _mm_shuffle_epi32(lo, 0x4E));
        lo = _mm_add_epi32(lo, _mm_shuffle_epi32(lo, 0xB1));
        int32_t v = _mm_cvtsi128_si32(JoinSplitSums(hi, lo, pTaps->nBits));
        pDst[x] = (BYTE)(v < 0 ? 0 : v > 255 ? 255 : v);
    }
}

// VerticalRowAvx2: the columns pass over bytes [nFrom, nTo), 16 bytes a step: each pair of rows
// interleaved as 16-bit pairs and multiplied by the pair of their weights; the last bytes by the
// plain kernel.
__attribute__((target("avx2"))) void
VerticalRowAvx2(const int32_t *pW, int32_t nTaps, int32_t nBits, const BYTE *pRow0, ptrdiff_t nStep,
                BYTE *pDst, int32_t nFrom, int32_t nTo)
{
    const __m256i kRound = _mm256_set1_epi32(1 << (nBits - 1));
    const __m128i kShift = _mm_cvtsi32_si128(nBits);
    int32_t j = nFrom;
    for (; j + 16 <= nTo; j += 16)
    {
        __m256i lo = kRound, hi = kRound;
        int32_t k = 0;
        const BYTE *p = pRow0 + j;
        for (; k + 1 < nTaps; k += 2, p += 2 * nStep)
        {
            __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)p));
            __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(p + nStep)));
            __m256i w = _mm256_set1_epi32(
                (int32_t)(((uint32_t)(uint16_t)pW[k + 1] << 16) | (uint16_t)pW[k]));
            lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), w));
            hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), w));
        }
        if (k < nTaps)
        {
            __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)p));
            __m256i z = _mm256_setzero_si256();
            __m256i w = _mm256_set1_epi32((int32_t)(uint16_t)pW[k]);
            lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, z), w));
            hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, z), w));
        }
        StoreSums16(_mm256_sra_epi32(lo, kShift), _mm256_sra_epi32(hi, kShift), pDst + j);
    }
    VerticalRowPlain(pW, nTaps, nBits, pRow0, nStep, pDst, j, nTo);
}

namespace
{

// SymmetricTerm: term t of a symmetric sum over 16 bytes from p (rows or samples nStep apart):
// for t below nTaps / 2 the sum of the samples of taps t and nTaps - 1 - t in 16-bit lanes (they
// share a weight), then the centre tap of an odd count; zero past the terms.
__attribute__((target("avx2"))) inline __m256i
SymmetricTerm(const BYTE *p, ptrdiff_t nStep, int32_t nTaps, int32_t t)
{
    int32_t nPairs = nTaps / 2;
    if (t < nPairs)
        return _mm256_add_epi16(
            _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(p + t * nStep))),
            _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(p + (nTaps - 1 - t) * nStep))));
    if (t == nPairs && (nTaps & 1))
        return _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(p + t * nStep)));
    return _mm256_setzero_si256();
}

// SymmetricSumAvx2: bytes [nFrom, nTo) of the sum over k of pW[k] x pSrc[j + k x nStep] for
// symmetric weights: each pair of taps that share a weight is added first (at most 510 in a
// 16-bit lane) and multiplied once, the terms two at a time; weights of more than 15 bits are
// split into high and low halves as SpanRowSplitAvx2 does (bSplit). The same integer sums as the
// plain kernel, with half the multiplies. The last bytes by the plain kernel.
//
// SymmetricSumBody is its body: for a tap count N (0: nTapsAny) and bSplit fixed at compile time
// the terms' loop unrolls and its weights are hoisted out of the loop over bytes.
template <int32_t N, bool bSplit>
__attribute__((target("avx2"), always_inline)) inline void
SymmetricSumBody(const int32_t *pW, int32_t nTapsAny, int32_t nBits, const BYTE *pSrc,
                 ptrdiff_t nStep, BYTE *pDst, int32_t nFrom, int32_t nTo)
{
    const int32_t nTaps = N ? N : nTapsAny;
    const __m256i kRound = _mm256_set1_epi32(1 << (nBits - 1));
    const __m128i kShift = _mm_cvtsi32_si128(nBits);
    int32_t nTerms = nTaps / 2 + (nTaps & 1);
    int32_t j = nFrom;
    for (; j + 16 <= nTo; j += 16)
    {
        __m256i hiLo = _mm256_setzero_si256(), hiHi = hiLo, loLo = hiLo, loHi = hiLo;
        const BYTE *p = pSrc + j;
        for (int32_t t = 0; t < nTerms; t += 2)
        {
            __m256i a = SymmetricTerm(p, nStep, nTaps, t),
                    b = SymmetricTerm(p, nStep, nTaps, t + 1);
            int32_t w0 = pW[t], w1 = t + 1 < nTerms ? pW[t + 1] : 0;
            __m256i vLo = _mm256_unpacklo_epi16(a, b), vHi = _mm256_unpackhi_epi16(a, b);
            if (bSplit)
            {
                __m256i wHi, wLo;
                SplitWeightPair(w0, w1, &wHi, &wLo);
                hiLo = _mm256_add_epi32(hiLo, _mm256_madd_epi16(vLo, wHi));
                hiHi = _mm256_add_epi32(hiHi, _mm256_madd_epi16(vHi, wHi));
                loLo = _mm256_add_epi32(loLo, _mm256_madd_epi16(vLo, wLo));
                loHi = _mm256_add_epi32(loHi, _mm256_madd_epi16(vHi, wLo));
            }
            else
            {
                __m256i w =
                    _mm256_set1_epi32((int32_t)(((uint32_t)(uint16_t)w1 << 16) | (uint16_t)w0));
                loLo = _mm256_add_epi32(loLo, _mm256_madd_epi16(vLo, w));
                loHi = _mm256_add_epi32(loHi, _mm256_madd_epi16(vHi, w));
            }
        }
        StoreSplitSums16(hiLo, hiHi, loLo, loHi, kRound, kShift, pDst + j);
    }
    VerticalRowPlain(pW, nTaps, nBits, pSrc, nStep, pDst, j, nTo);
}

} // namespace

// SymmetricSumAvx2: see SymmetricSumBody; the blur's usual tap counts by their own instances.
__attribute__((target("avx2"))) void
SymmetricSumAvx2(const int32_t *pW, int32_t nTaps, int32_t nBits, bool bSplit, const BYTE *pSrc,
                 ptrdiff_t nStep, BYTE *pDst, int32_t nFrom, int32_t nTo)
{
#define LUMO_SYMMETRIC_CASE(n)                                                                     \
    case n:                                                                                        \
        if (bSplit)                                                                                \
            SymmetricSumBody<n, true>(pW, nTaps, nBits, pSrc, nStep, pDst, nFrom, nTo);            \
        else                                                                                       \
            SymmetricSumBody<n, false>(pW, nTaps, nBits, pSrc, nStep, pDst, nFrom, nTo);           \
        return;
    switch (nTaps)
    {
        LUMO_SYMMETRIC_CASE(3)
        LUMO_SYMMETRIC_CASE(5)
        LUMO_SYMMETRIC_CASE(7)
        LUMO_SYMMETRIC_CASE(9)
        LUMO_SYMMETRIC_CASE(11)
        LUMO_SYMMETRIC_CASE(13)
        LUMO_SYMMETRIC_CASE(15)
        LUMO_SYMMETRIC_CASE(17)
        LUMO_SYMMETRIC_CASE(19)
        LUMO_SYMMETRIC_CASE(21)
        LUMO_SYMMETRIC_CASE(25)
    default:
        if (bSplit)
            SymmetricSumBody<0, true>(pW, nTaps, nBits, pSrc, nStep, pDst, nFrom, nTo);
        else
            SymmetricSumBody<0, false>(pW, nTaps, nBits, pSrc, nStep, pDst, nFrom, nTo);
    }
#undef LUMO_SYMMETRIC_CASE
}

// SpanRowSplitAvx2: nBytes output bytes, byte j the sum over k of pW[k] x pSrc[j + k x nStep]
// rounded to a byte, for weights of more than 15 bits: each split into its high half (w >> 11)
// and its 11-bit low half, whose products are summed apart and joined; 16 bytes a step, the last
// bytes by the plain kernel. The rows pass of a filter whose windows slide one sample an output
// with the same weights (a blur's inner outputs), nStep the bytes of a sample.
__attribute__((target("avx2"))) void
SpanRowSplitAvx2(const int32_t *pW, int32_t nTaps, int32_t nBits, const BYTE *pSrc, ptrdiff_t nStep,
                 BYTE *pDst, int32_t nBytes)
{
    const __m256i kRound = _mm256_set1_epi32(1 << (nBits - 1));
    const __m128i kShift = _mm_cvtsi32_si128(nBits);
    int32_t j = 0;
    for (; j + 16 <= nBytes; j += 16)
    {
        __m256i hiLo = _mm256_setzero_si256(), hiHi = hiLo, loLo = hiLo, loHi = hiLo;
        const BYTE *p = pSrc + j;
        for (int32_t k = 0; k < nTaps; k += 2, p += 2 * nStep)
        {
            __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)p));
            __m256i b = k + 1 < nTaps
                            ? _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(p + nStep)))
                            : _mm256_setzero_si256();
            int32_t w0 = pW[k], w1 = k + 1 < nTaps ? pW[k + 1] : 0;
            __m256i wHi, wLo;
            SplitWeightPair(w0, w1, &wHi, &wLo);
            __m256i vLo = _mm256_unpacklo_epi16(a, b), vHi = _mm256_unpackhi_epi16(a, b);
            hiLo = _mm256_add_epi32(hiLo, _mm256_madd_epi16(vLo, wHi));
            hiHi = _mm256_add_epi32(hiHi, _mm256_madd_epi16(vHi, wHi));
            loLo = _mm256_add_epi32(loLo, _mm256_madd_epi16(vLo, wLo));
            loHi = _mm256_add_epi32(loHi, _mm256_madd_epi16(vHi, wLo));
        }
        StoreSplitSums16(hiLo, hiHi, loLo, loHi, kRound, kShift, pDst + j);
    }
    VerticalRowPlain(pW, nTaps, nBits, pSrc, nStep, pDst, j, nBytes);
}
#endif
