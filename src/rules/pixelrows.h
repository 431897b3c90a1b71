// Rows of 8-bit colour pixels between the channel orders of packed DIBs (blue, green, red) and of
// the array and image libraries that hosts hand in (red, green, blue; Pillow's "RGB" rows of four
// bytes a pixel). Each kernel has a plain version, an SSSE3 one and an AVX-512 VBMI one where the
// build compiles vector kernels (cpu.h); ChosenRowKernel asks the processor probe, so
// LUMO_CPU_MASK=0 runs the plain ones. Header-only: the Python binding and the tests include it.
//
// Index:
//   SWAP_RED_BLUE_ROW   3-byte pixels, the first and third bytes swapped (RGB to BGR and back)
//   RGBX_TO_BGR_ROW     4-byte R, G, B, pad pixels to 3-byte B, G, R
//   BGR_TO_RGBX_ROW     3-byte B, G, R pixels to 4-byte R, G, B, 255
//   ReorderRowPlain, ShuffleRowSsse3, StreamRowSsse3, PermuteRowAvx512   the kernels of each
#ifndef LUMOFX_RULES_PIXELROWS_H
#define LUMOFX_RULES_PIXELROWS_H

#include "cpu.h"

#include <stdint.h>

#include <algorithm>

#if LUMO_CPU_X86
#include <immintrin.h>
#endif

// ROWKERNEL: converts nWidth pixels of the row pSrc into the row pDst (never the same row).
typedef void ROWKERNEL(const uint8_t *pSrc, int64_t nWidth, uint8_t *pDst);

// ReorderRowPlain: nWidth pixels of nSrcBytes (R, G, B[, pad]) of pSrc as pixels of nDstBytes
// into pDst: the first and third bytes exchanged, a fourth destination byte 255.
template <int nSrcBytes, int nDstBytes>
inline void
ReorderRowPlain(const uint8_t *pSrc, int64_t nWidth, uint8_t *pDst)
{
    for (int64_t x = 0; x < nWidth; x++, pSrc += nSrcBytes, pDst += nDstBytes)
    {
        uint8_t r = pSrc[0], g = pSrc[1], b = pSrc[2];
        pDst[0] = b;
        pDst[1] = g;
        pDst[2] = r;
        if (nDstBytes == 4)
            pDst[3] = 255;
    }
}

// The plain kernels: 3-byte pixels with red and blue exchanged (RGB to BGR and back); 4-byte
// R, G, B, pad pixels (Pillow's "RGB" rows) to 3-byte B, G, R; 3-byte B, G, R to R, G, B, 255.
inline constexpr ROWKERNEL *SwapRedBlueRowPlain = ReorderRowPlain<3, 3>;
inline constexpr ROWKERNEL *RgbxToBgrRowPlain = ReorderRowPlain<4, 3>;
inline constexpr ROWKERNEL *BgrToRgbxRowPlain = ReorderRowPlain<3, 4>;

#if LUMO_CPU_X86
// ShuffleRowSsse3: nWidth pixels of nSrcBytes into pixels of nDstBytes, nStep pixels a step
// through one 16-byte shuffle ORed with pad; the last pixels by pfnPlain, so that no step reads or
// writes past either row.
template <int nSrcBytes, int nDstBytes, int nStep>
__attribute__((target("ssse3"))) inline void
ShuffleRowSsse3(const uint8_t *pSrc, int64_t nWidth, uint8_t *pDst, __m128i shuffle, __m128i pad,
                ROWKERNEL *pfnPlain)
{
    int64_t x = 0;
    for (; x + 6 <= nWidth; x += nStep, pSrc += nStep * nSrcBytes, pDst += nStep * nDstBytes)
        _mm_storeu_si128(
            (__m128i *)pDst,
            _mm_or_si128(_mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)pSrc), shuffle), pad));
    pfnPlain(pSrc, nWidth - x, pDst);
}

// SwapRedBlueRowSsse3: SwapRedBlueRowPlain, 5 pixels a step.
__attribute__((target("ssse3"))) inline void
SwapRedBlueRowSsse3(const uint8_t *pSrc, int64_t nWidth, uint8_t *pDst)
{
    ShuffleRowSsse3<3, 3, 5>(pSrc, nWidth, pDst,
                             _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15),
                             _mm_setzero_si128(), SwapRedBlueRowPlain);
}

// RgbxToBgrRowSsse3: RgbxToBgrRowPlain, 4 pixels a step.
__attribute__((target("ssse3"))) inline void
RgbxToBgrRowSsse3(const uint8_t *pSrc, int64_t nWidth, uint8_t *pDst)
{
    ShuffleRowSsse3<4, 3, 4>(pSrc, nWidth, pDst,
                             _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1),
                             _mm_setzero_si128(), RgbxToBgrRowPlain);
}

// BgrToRgbxRowSsse3: BgrToRgbxRowPlain, 4 pixels a step, the fourth byte of each set by pad.
__attribute__((target("ssse3"))) inline void
BgrToRgbxRowSsse3(const uint8_t *pSrc, int64_t nWidth, uint8_t *pDst)
{
    ShuffleRowSsse3<3, 4, 4>(pSrc, nWidth, pDst,
                             _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1),
                             _mm_set1_epi32((int)0xFF000000), BgrToRgbxRowPlain);
}

// PERMUTETABLES: for the kernels of nSrcBytes into nDstBytes pixels, nVector destination bytes a
// step into aligned stores: for each phase q (the byte of its pixel that a step's first
// destination byte is), the index of each destination byte among the source bytes from the first
// byte of the step's first pixel (aIndex: in 2 x 64 for the AVX-512 permute; aLow and aHigh: in
// the first and the second 16 for two SSSE3 shuffles, 0x80 where the other one has it), and the
// pad byte (255) that the fourth byte of a destination pixel gets.
template <int nVector> struct PERMUTETABLES
{
    alignas(64) uint8_t aIndex[4][nVector];
    alignas(64) uint8_t aLow[4][nVector];
    alignas(64) uint8_t aHigh[4][nVector];
    alignas(64) uint8_t aPad[4][nVector];
};

template <int nSrcBytes, int nDstBytes, int nVector>
constexpr PERMUTETABLES<nVector>
MakePermuteTables()
{
    PERMUTETABLES<nVector> t = {};
    for (int q = 0; q < nDstBytes; q++)
        for (int j = 0; j < nVector; j++)
        {
            int c = (q + j) % nDstBytes;
            int i = c == 3 ? 0 : nSrcBytes * ((q + j) / nDstBytes) + 2 - c;
            t.aIndex[q][j] = (uint8_t)i;
            t.aLow[q][j] = (uint8_t)(c == 3 || i >= 16 ? 0x80 : i);
            t.aHigh[q][j] = (uint8_t)(c == 3 || i < 16 ? 0x80 : i - 16);
            t.aPad[q][j] = c == 3 ? 255 : 0;
        }
    return t;
}

template <int nSrcBytes, int nDstBytes, int nVector>
inline constexpr PERMUTETABLES<nVector>
    PERMUTE_TABLES = MakePermuteTables<nSrcBytes, nDstBytes, nVector>();

// AlignedStart: the first destination byte of a row at pDst on an nVector boundary, the pixels
// before it (the one it is in included) converted by the plain kernel.
template <int nSrcBytes, int nDstBytes, int nVector>
inline int64_t
AlignedStart(const uint8_t *pSrc, int64_t nWidth, uint8_t *pDst)
{
    int64_t o = (int64_t)((nVector - ((uintptr_t)pDst & (nVector - 1))) & (nVector - 1));
    ReorderRowPlain<nSrcBytes, nDstBytes>(pSrc, std::min(nWidth, (o + nDstBytes - 1) / nDstBytes),
                                          pDst);
    return o;
}

// AlignedStep: whether an aligned step of nVector destination bytes at o fits the row, reading
// nSrcReach source bytes from its first pixel on.
template <int nSrcBytes, int nDstBytes, int nVector, int nSrcReach>
inline bool
AlignedStep(int64_t o, int64_t nWidth)
{
    return o + nVector <= nDstBytes * nWidth &&
           nSrcBytes * (o / nDstBytes) + nSrcReach <= nSrcBytes * nWidth;
}

// FinishRow: the pixels from the one holding destination byte o on, by the plain kernel.
template <int nSrcBytes, int nDstBytes>
inline void
FinishRow(const uint8_t *pSrc, int64_t nWidth, uint8_t *pDst, int64_t o)
{
    int64_t x = std::min(nWidth, o / nDstBytes);
    ReorderRowPlain<nSrcBytes, nDstBytes>(pSrc + nSrcBytes * x, nWidth - x, pDst + nDstBytes * x);
}

// StreamRowSsse3: ReorderRowPlain<nSrcBytes, nDstBytes> in 16-byte aligned steps of two shuffles
// each, streamed past the caches (their order fenced before the kernel returns); for the
// conversions split over threads (the cached SSSE3 kernels store unaligned, overlapping steps).
template <int nSrcBytes, int nDstBytes>
__attribute__((target("ssse3"))) inline void
StreamRowSsse3(const uint8_t *pSrc, int64_t nWidth, uint8_t *pDst)
{
    const PERMUTETABLES<16> &t = PERMUTE_TABLES<nSrcBytes, nDstBytes, 16>;
    int64_t o = AlignedStart<nSrcBytes, nDstBytes, 16>(pSrc, nWidth, pDst);
    for (; AlignedStep<nSrcBytes, nDstBytes, 16, 32>(o, nWidth); o += 16)
    {
        int32_t q = (int32_t)(o % nDstBytes);
        const uint8_t *s = pSrc + nSrcBytes * (o / nDstBytes);
        __m128i v = _mm_or_si128(_mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)s),
                                                  _mm_load_si128((const __m128i *)t.aLow[q])),
                                 _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(s + 16)),
                                                  _mm_load_si128((const __m128i *)t.aHigh[q])));
        if (nDstBytes == 4)
            v = _mm_or_si128(v, _mm_load_si128((const __m128i *)t.aPad[q]));
        _mm_stream_si128((__m128i *)(pDst + o), v);
    }
    _mm_sfence();
    FinishRow<nSrcBytes, nDstBytes>(pSrc, nWidth, pDst, o);
}

// PermuteRowAvx512: ReorderRowPlain<nSrcBytes, nDstBytes> with 64-byte byte permutes (AVX-512
// VBMI) into 64-byte aligned destination stores, streamed past the caches with bStream (their
// order fenced before the kernel returns).
template <int nSrcBytes, int nDstBytes, bool bStream>
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) inline void
PermuteRowAvx512(const uint8_t *pSrc, int64_t nWidth, uint8_t *pDst)
{
    const PERMUTETABLES<64> &t = PERMUTE_TABLES<nSrcBytes, nDstBytes, 64>;
    int64_t o = AlignedStart<nSrcBytes, nDstBytes, 64>(pSrc, nWidth, pDst);
    for (; AlignedStep<nSrcBytes, nDstBytes, 64, 128>(o, nWidth); o += 64)
    {
        int32_t q = (int32_t)(o % nDstBytes);
        const uint8_t *s = pSrc + nSrcBytes * (o / nDstBytes);
        __m512i v = _mm512_permutex2var_epi8(_mm512_loadu_si512(s), _mm512_load_si512(t.aIndex[q]),
                                             _mm512_loadu_si512(s + 64));
        if (nDstBytes == 4)
            v = _mm512_or_si512(v, _mm512_load_si512(t.aPad[q]));
        if (bStream)
            _mm512_stream_si512((__m512i *)(pDst + o), v);
        else
            _mm512_store_si512(pDst + o, v);
    }
    if (bStream)
        _mm_sfence();
    FinishRow<nSrcBytes, nDstBytes>(pSrc, nWidth, pDst, o);
}

#define LUMO_SSSE3_ROW(name, s, d) name, StreamRowSsse3<s, d>
#define LUMO_AVX512_ROW(s, d) PermuteRowAvx512<s, d, false>, PermuteRowAvx512<s, d, true>
#else
#define LUMO_SSSE3_ROW(name, s, d) nullptr, nullptr
#define LUMO_AVX512_ROW(s, d) nullptr, nullptr
#endif

// A kernel of this file with its vector versions (nullptr where the build compiles none).
struct ROWKERNELS
{
    ROWKERNEL *pfnPlain;
    ROWKERNEL *pfnSsse3;
    ROWKERNEL *pfnSsse3Stream;  // its stores streamed past the caches
    ROWKERNEL *pfnAvx512;       // AVX-512 VBMI
    ROWKERNEL *pfnAvx512Stream; // the same, streamed
};

inline constexpr ROWKERNELS SWAP_RED_BLUE_ROW = {
    SwapRedBlueRowPlain, LUMO_SSSE3_ROW(SwapRedBlueRowSsse3, 3, 3), LUMO_AVX512_ROW(3, 3)};
inline constexpr ROWKERNELS RGBX_TO_BGR_ROW = {
    RgbxToBgrRowPlain, LUMO_SSSE3_ROW(RgbxToBgrRowSsse3, 4, 3), LUMO_AVX512_ROW(4, 3)};
inline constexpr ROWKERNELS BGR_TO_RGBX_ROW = {
    BgrToRgbxRowPlain, LUMO_SSSE3_ROW(BgrToRgbxRowSsse3, 3, 4), LUMO_AVX512_ROW(3, 4)};
#undef LUMO_SSSE3_ROW
#undef LUMO_AVX512_ROW

// ChosenRowKernel: the AVX-512 VBMI kernel, else the SSSE3 one, where the processor (and
// LUMO_CPU_MASK) has it (its streaming version with bStream), else the plain one.
inline ROWKERNEL *
ChosenRowKernel(const ROWKERNELS &kernels, bool bStream = false)
{
    if (kernels.pfnAvx512 && CpuHasAvx512Vbmi())
        return bStream ? kernels.pfnAvx512Stream : kernels.pfnAvx512;
    if (kernels.pfnSsse3 && CpuHasSsse3())
        return bStream ? kernels.pfnSsse3Stream : kernels.pfnSsse3;
    return kernels.pfnPlain;
}

#endif // LUMOFX_RULES_PIXELROWS_H
