// The resampling's AVX-512 kernels: the integer sums of the plain kernels of resamplerows.cpp, so
// the bytes are the same: the 24-bit rows pass with up to five outputs in one vector (their three
// channels in 15 of its 16 32-bit lanes), and the columns pass 32 bytes a step.
//
// Index:
//   HorizontalRow24Avx512                      the rows pass, a vector of outputs at a time
//   VerticalRowAvx512                          the columns pass, 32 bytes a step

#include "geometry.h"

#if LUMO_CPU_X86
#include <immintrin.h>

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
#endif
