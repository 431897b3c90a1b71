// The resampling's AVX-512 kernels: the integer sums of the plain kernels of resamplerows.cpp, so
// the bytes are the same: the 24-bit rows pass with up to five outputs in one vector (their three
// channels in 15 of its 16 32-bit lanes), the columns pass 32 bytes a step, and the symmetric sums
// of SymmetricSumAvx2 on 64 bytes a step.
//
// Index:
//   HorizontalRow24Avx512                      the rows pass, a vector of outputs at a time
//   VerticalRowAvx512                          the columns pass, 32 bytes a step
//   SYMMETRICTERM512, SymmetricTerm512         one term of the sums, by the parity of the bytes
//   SUMS512, AddTerms512, ParityBytes512       one parity's sums, its products, its bytes
//   SymmetricSumBody512, SymmetricSumOf512     the sums for a tap count fixed at compile time
//   SymmetricSumAvx512                         the symmetric sums

#include "geometry.h"

#if LUMO_CPU_X86
#include <immintrin.h>

// GCC 12's AVX-512 shifts and narrowing start from an undefined vector that its own warnings then
// report as used uninitialized (fixed in later releases); the lanes are all written.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// HorizontalRow24Avx512: outputs [nFrom, nTo) of the 24-bit rows pass, nPerVector outputs a
// vector: for each pair of taps one 64-byte load from the vector's lowest start, one byte
// permute by the vector's indices into 16-bit pairs (each output's channel in its own 32-bit
// lane), and the multiply-adds of the pairs of the weights' high and low halves into two sums,
// joined at the end. Reads up to ROW_SLACK bytes past the last window; writes only the outputs'
// bytes.
__attribute__((target("avx2,avx512f,avx512bw,avx512vbmi,avx512vnni"))) void
HorizontalRow24Avx512(const RESAMPLETAPS *pTaps, const BYTE *pSrc, BYTE *pDst, int32_t nFrom,
                      int32_t nTo)
{
    const __m512i kRound = _mm512_set1_epi32(1 << (pTaps->nBits - 1));
    const __m128i kShift = _mm_cvtsi32_si128(pTaps->nBits);
    const __mmask64 kLowBytes = (__mmask64)0x5555555555555555ull;
    int32_t n = pTaps->nPerVector, nPairs = pTaps->nGroups;
    const int32_t *pRowOf = pTaps->pGroupOf, *pLowest = pRowOf + (pTaps->nOut + n - 1) / n;
    const __m512i *pRows = (const __m512i *)pTaps->pGroups;
    for (int32_t v = nFrom / n; v * n < nTo; v++)
    {
        int32_t o0 = v * n;
        const __m512i *pRow = pRows + (ptrdiff_t)pRowOf[v] * (1 + 2 * nPairs);
        const BYTE *p = pSrc + 3 * (ptrdiff_t)pLowest[v];
        __m512i kIndex = _mm512_loadu_si512(pRow);
        __m512i hi = _mm512_setzero_si512(), lo = _mm512_setzero_si512();
        for (int32_t k = 0; k < nPairs; k++)
        {
            __m512i x = _mm512_maskz_permutexvar_epi8(kLowBytes, kIndex,
                                                      _mm512_loadu_si512(p + 6 * (ptrdiff_t)k));
            hi = _mm512_dpwssd_epi32(hi, x, _mm512_loadu_si512(pRow + 1 + 2 * k));
            lo = _mm512_dpwssd_epi32(lo, x, _mm512_loadu_si512(pRow + 2 + 2 * k));
        }
        __m512i s =
            _mm512_add_epi32(_mm512_add_epi32(_mm512_slli_epi32(hi, SPLIT_BITS), lo), kRound);
        s = _mm512_max_epi32(_mm512_sra_epi32(s, kShift), _mm512_setzero_si512());
        __m128i b = _mm512_cvtusepi32_epi8(s);
        int32_t nFirst = (nFrom > o0 ? nFrom : o0) - o0, nEnd = (nTo < o0 + n ? nTo : o0 + n) - o0;
        __mmask64 kStore = (__mmask64)(((1u << (3 * nEnd)) - 1) & ~((1u << (3 * nFirst)) - 1));
        _mm512_mask_storeu_epi8(pDst + 3 * (ptrdiff_t)o0, kStore, _mm512_castsi128_si512(b));
    }
}

// VerticalRowAvx512: VerticalRowAvx2 32 bytes a step: each pair of rows interleaved as 16-bit
// pairs, multiplied by the pair of their weights (of at most 15 bits) and added into sums that
// start at the rounding; the last bytes by the AVX2 kernel.
__attribute__((target("avx2,avx512f,avx512bw,avx512vbmi,avx512vnni"))) void
VerticalRowAvx512(const int32_t *pW, int32_t nTaps, int32_t nBits, const BYTE *pRow0,
                  ptrdiff_t nStep, BYTE *pDst, int32_t nFrom, int32_t nTo)
{
    const __m512i kRound = _mm512_set1_epi32(1 << (nBits - 1));
    const __m128i kShift = _mm_cvtsi32_si128(nBits);
    const __m512i kOrder = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
    int32_t j = nFrom;
    for (; j + 32 <= nTo; j += 32)
    {
        __m512i lo = kRound, hi = kRound;
        const BYTE *p = pRow0 + j;
        for (int32_t k = 0; k < nTaps; k += 2, p += 2 * nStep)
        {
            __m512i a = _mm512_cvtepu8_epi16(_mm256_loadu_si256((const __m256i *)p));
            __m512i b = k + 1 < nTaps
                            ? _mm512_cvtepu8_epi16(_mm256_loadu_si256((const __m256i *)(p + nStep)))
                            : _mm512_setzero_si512();
            int32_t w1 = k + 1 < nTaps ? pW[k + 1] : 0;
            __m512i w =
                _mm512_set1_epi32((int32_t)(((uint32_t)(uint16_t)w1 << 16) | (uint16_t)pW[k]));
            lo = _mm512_dpwssd_epi32(lo, _mm512_unpacklo_epi16(a, b), w);
            hi = _mm512_dpwssd_epi32(hi, _mm512_unpackhi_epi16(a, b), w);
        }
        // Each 128-bit lane's words in order, its bytes twice: the even quadwords in order.
        __m512i v = _mm512_packs_epi32(_mm512_sra_epi32(lo, kShift), _mm512_sra_epi32(hi, kShift));
        v = _mm512_permutexvar_epi64(kOrder, _mm512_packus_epi16(v, v));
        _mm256_storeu_si256((__m256i *)(pDst + j), _mm512_castsi512_si256(v));
    }
    VerticalRowAvx2(pW, nTaps, nBits, pRow0, nStep, pDst, j, nTo);
}

namespace
{

// SYMMETRICTERM512: term t of a symmetric sum over 64 bytes, as SymmetricTerm: the sum of the
// samples of taps t and nTaps - 1 - t (the centre tap of an odd count alone, zero past the terms)
// in 16-bit lanes, the even bytes' in e and the odd bytes' in o.
struct SYMMETRICTERM512
{
    __m512i e, o;
};

__attribute__((target("avx512f,avx512bw,avx512vnni"), always_inline)) inline SYMMETRICTERM512
SymmetricTerm512(const BYTE *p, ptrdiff_t nStep, int32_t nTaps, int32_t t)
{
    const __m512i kEven = _mm512_set1_epi16(0x00FF);
    int32_t nPairs = nTaps / 2;
    SYMMETRICTERM512 term = {_mm512_setzero_si512(), _mm512_setzero_si512()};
    if (t > nPairs || (t == nPairs && !(nTaps & 1)))
        return term;
    __m512i a = _mm512_loadu_si512((const void *)(p + t * nStep));
    term.e = _mm512_and_si512(a, kEven);
    term.o = _mm512_srli_epi16(a, 8);
    if (t < nPairs)
    {
        __m512i b = _mm512_loadu_si512((const void *)(p + (nTaps - 1 - t) * nStep));
        term.e = _mm512_add_epi16(term.e, _mm512_and_si512(b, kEven));
        term.o = _mm512_add_epi16(term.o, _mm512_srli_epi16(b, 8));
    }
    return term;
}

// SUMS512: the 32-bit sums of one parity's 32 outputs: lo for the low and hi for the high four
// 16-bit lanes of each 128-bit lane, by the weights' high halves (h) and low halves (l, the whole
// weights when they are not split).
struct SUMS512
{
    __m512i hLo, hHi, lLo, lHi;
};

// AddTerms512: the products of the interleaved terms a and b of one parity with the weight pairs
// wHi and wLo added to *pSums (bSplit), or of wLo alone.
template <bool bSplit>
__attribute__((target("avx512f,avx512bw,avx512vnni"), always_inline)) inline void
AddTerms512(__m512i a, __m512i b, __m512i wHi, __m512i wLo, SUMS512 *pSums)
{
    __m512i vLo = _mm512_unpacklo_epi16(a, b), vHi = _mm512_unpackhi_epi16(a, b);
    if (bSplit)
    {
        pSums->hLo = _mm512_dpwssd_epi32(pSums->hLo, vLo, wHi);
        pSums->hHi = _mm512_dpwssd_epi32(pSums->hHi, vHi, wHi);
    }
    pSums->lLo = _mm512_dpwssd_epi32(pSums->lLo, vLo, wLo);
    pSums->lHi = _mm512_dpwssd_epi32(pSums->lHi, vHi, wLo);
}

// ParityBytes512: one parity's 32 sums rounded (kRound is already in them), shifted and clamped
// to 0 ... 255 in 16-bit lanes, in order: the pack works within 128-bit lanes and so undoes the
// unpacks.
template <bool bSplit>
__attribute__((target("avx512f,avx512bw,avx512vnni"), always_inline)) inline __m512i
ParityBytes512(SUMS512 sums, __m128i kShift)
{
    if (bSplit)
    {
        sums.lLo = _mm512_add_epi32(_mm512_slli_epi32(sums.hLo, SPLIT_BITS), sums.lLo);
        sums.lHi = _mm512_add_epi32(_mm512_slli_epi32(sums.hHi, SPLIT_BITS), sums.lHi);
    }
    __m512i v =
        _mm512_packus_epi32(_mm512_sra_epi32(sums.lLo, kShift), _mm512_sra_epi32(sums.lHi, kShift));
    return _mm512_min_epu16(v, _mm512_set1_epi16(255));
}

// SymmetricSumBody512: SymmetricSumAvx2's sums on 64 bytes a step without widening the samples:
// the even and the odd bytes of each row are taken apart in 16-bit lanes by a mask and a shift,
// summed by weight as the AVX2 kernel does, and put back together by a shift at the end. For a
// tap count N (0: nTapsAny) and bSplit fixed at compile time. The last bytes by the AVX2 kernel.
template <int32_t N, bool bSplit>
__attribute__((target("avx512f,avx512bw,avx512vnni"), always_inline)) inline void
SymmetricSumBody512(const int32_t *pW, int32_t nTapsAny, int32_t nBits, const BYTE *pSrc,
                    ptrdiff_t nStep, BYTE *pDst, int32_t nFrom, int32_t nTo)
{
    const int32_t nTaps = N ? N : nTapsAny;
    const __m512i kRound = _mm512_set1_epi32(1 << (nBits - 1)), kZero = _mm512_setzero_si512();
    const __m128i kShift = _mm_cvtsi32_si128(nBits);
    int32_t nTerms = nTaps / 2 + (nTaps & 1);
    int32_t j = nFrom;
    for (; j + 64 <= nTo; j += 64)
    {
        SUMS512 even = {kZero, kZero, kRound, kRound}, odd = even;
        const BYTE *p = pSrc + j;
        for (int32_t t = 0; t < nTerms; t += 2)
        {
            SYMMETRICTERM512 a = SymmetricTerm512(p, nStep, nTaps, t),
                             b = SymmetricTerm512(p, nStep, nTaps, t + 1);
            int32_t w0 = pW[t], w1 = t + 1 < nTerms ? pW[t + 1] : 0;
            __m512i wHi = kZero, wLo;
            if (bSplit)
            {
                wHi = _mm512_set1_epi32((int32_t)(((uint32_t)(uint16_t)(w1 >> SPLIT_BITS) << 16) |
                                                  (uint16_t)(w0 >> SPLIT_BITS)));
                wLo = _mm512_set1_epi32(
                    (int32_t)(((uint32_t)(w1 & SPLIT_MASK) << 16) | (uint32_t)(w0 & SPLIT_MASK)));
            }
            else
                wLo = _mm512_set1_epi32((int32_t)(((uint32_t)(uint16_t)w1 << 16) | (uint16_t)w0));
            AddTerms512<bSplit>(a.e, b.e, wHi, wLo, &even);
            AddTerms512<bSplit>(a.o, b.o, wHi, wLo, &odd);
        }
        __m512i v = _mm512_or_si512(ParityBytes512<bSplit>(even, kShift),
                                    _mm512_slli_epi16(ParityBytes512<bSplit>(odd, kShift), 8));
        _mm512_storeu_si512((void *)(pDst + j), v);
    }
    SymmetricSumAvx2(pW, nTaps, nBits, bSplit, pSrc, nStep, pDst, j, nTo);
}

// SymmetricSumOf512: SymmetricSumBody512 for N taps, split or not.
template <int32_t N>
__attribute__((target("avx512f,avx512bw,avx512vnni"), always_inline)) inline void
SymmetricSumOf512(const int32_t *pW, int32_t nTaps, int32_t nBits, bool bSplit, const BYTE *pSrc,
                  ptrdiff_t nStep, BYTE *pDst, int32_t nFrom, int32_t nTo)
{
    if (bSplit)
        SymmetricSumBody512<N, true>(pW, nTaps, nBits, pSrc, nStep, pDst, nFrom, nTo);
    else
        SymmetricSumBody512<N, false>(pW, nTaps, nBits, pSrc, nStep, pDst, nFrom, nTo);
}

} // namespace

// SymmetricSumAvx512: see geometry.h; the tap counts of sigma 1, 2 and 3 by their own instances.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void
SymmetricSumAvx512(const int32_t *pW, int32_t nTaps, int32_t nBits, bool bSplit, const BYTE *pSrc,
                   ptrdiff_t nStep, BYTE *pDst, int32_t nFrom, int32_t nTo)
{
    if (nTaps == 7)
        SymmetricSumOf512<7>(pW, nTaps, nBits, bSplit, pSrc, nStep, pDst, nFrom, nTo);
    else if (nTaps == 13)
        SymmetricSumOf512<13>(pW, nTaps, nBits, bSplit, pSrc, nStep, pDst, nFrom, nTo);
    else if (nTaps == 19)
        SymmetricSumOf512<19>(pW, nTaps, nBits, bSplit, pSrc, nStep, pDst, nFrom, nTo);
    else
        SymmetricSumOf512<0>(pW, nTaps, nBits, bSplit, pSrc, nStep, pDst, nFrom, nTo);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif
