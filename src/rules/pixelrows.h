// Rows of 8-bit colour pixels between the channel orders of packed DIBs (blue, green, red) and of
// the array and image libraries that hosts hand in (red, green, blue; Pillow's "RGB" rows of four
// bytes a pixel). Each kernel has a plain version and an SSSE3 one where the build compiles vector
// kernels (cpu.h); ChosenRowKernel asks the processor probe, so LUMO_CPU_MASK=0 runs the plain
// ones. Header-only: the Python binding and the tests include it.
//
// Index:
//   SwapRedBlueRowPlain, ...Ssse3, SwapRedBlueRow   3-byte pixels, the first and third bytes
//   swapped RgbxToBgrRowPlain, ...Ssse3, RgbxToBgrRow       4-byte R, G, B, pad pixels to 3-byte B,
//   G, R BgrToRgbxRowPlain, ...Ssse3, BgrToRgbxRow       3-byte B, G, R pixels to 4-byte R, G, B,
//   255
#ifndef LUMOFX_RULES_PIXELROWS_H
#define LUMOFX_RULES_PIXELROWS_H

#include "cpu.h"

#include <stdint.h>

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
#define LUMO_SSSE3_ROW(name) name
#else
#define LUMO_SSSE3_ROW(name) nullptr
#endif

// A kernel of this file with its vector version (nullptr where the build compiles none).
struct ROWKERNELS
{
    ROWKERNEL *pfnPlain;
    ROWKERNEL *pfnSsse3;
};

inline constexpr ROWKERNELS SWAP_RED_BLUE_ROW = {SwapRedBlueRowPlain,
                                                 LUMO_SSSE3_ROW(SwapRedBlueRowSsse3)};
inline constexpr ROWKERNELS RGBX_TO_BGR_ROW = {RgbxToBgrRowPlain,
                                               LUMO_SSSE3_ROW(RgbxToBgrRowSsse3)};
inline constexpr ROWKERNELS BGR_TO_RGBX_ROW = {BgrToRgbxRowPlain,
                                               LUMO_SSSE3_ROW(BgrToRgbxRowSsse3)};
#undef LUMO_SSSE3_ROW

// ChosenRowKernel: the SSSE3 kernel where the processor (and LUMO_CPU_MASK) has it, else the
// plain one.
inline ROWKERNEL *
ChosenRowKernel(const ROWKERNELS &kernels)
{
    return kernels.pfnSsse3 && CpuHasSsse3() ? kernels.pfnSsse3 : kernels.pfnPlain;
}

#endif // LUMOFX_RULES_PIXELROWS_H
