// Rows of 8-bit colour pixels between the channel orders of packed DIBs (blue, green, red) and of
// the array and image libraries that hosts hand in (red, green, blue; Pillow's "RGB" rows of four
// bytes a pixel). Each kernel has a plain version, an SSSE3 one where the build compiles vector
// kernels (cpu.h), and a chooser that asks the processor probe, so LUMO_CPU_MASK=0 runs the plain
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

// SwapRedBlueRowPlain: nWidth 3-byte pixels of pSrc into pDst with their first and third bytes
// exchanged (RGB to BGR and back).
inline void
SwapRedBlueRowPlain(const uint8_t *pSrc, int64_t nWidth, uint8_t *pDst)
{
    for (int64_t x = 0; x < nWidth; x++, pSrc += 3, pDst += 3)
    {
        uint8_t r = pSrc[0], g = pSrc[1], b = pSrc[2];
        pDst[0] = b;
        pDst[1] = g;
        pDst[2] = r;
    }
}

// RgbxToBgrRowPlain: nWidth 4-byte pixels (R, G, B, pad) of pSrc as 3-byte B, G, R into pDst.
inline void
RgbxToBgrRowPlain(const uint8_t *pSrc, int64_t nWidth, uint8_t *pDst)
{
    for (int64_t x = 0; x < nWidth; x++, pSrc += 4, pDst += 3)
    {
        pDst[0] = pSrc[2];
        pDst[1] = pSrc[1];
        pDst[2] = pSrc[0];
    }
}

// BgrToRgbxRowPlain: nWidth 3-byte B, G, R pixels of pSrc as 4-byte R, G, B, 255 into pDst.
inline void
BgrToRgbxRowPlain(const uint8_t *pSrc, int64_t nWidth, uint8_t *pDst)
{
    for (int64_t x = 0; x < nWidth; x++, pSrc += 3, pDst += 4)
    {
        pDst[0] = pSrc[2];
        pDst[1] = pSrc[1];
        pDst[2] = pSrc[0];
        pDst[3] = 255;
    }
}

#if LUMO_CPU_X86
// SwapRedBlueRowSsse3: SwapRedBlueRowPlain, 5 pixels a step through one 16-byte shuffle; the
// last pixels by the plain kernel, so that no step reads or writes past either row.
__attribute__((target("ssse3"))) inline void
SwapRedBlueRowSsse3(const uint8_t *pSrc, int64_t nWidth, uint8_t *pDst)
{
    const __m128i shuffle = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
    int64_t x = 0;
    for (; x + 6 <= nWidth; x += 5, pSrc += 15, pDst += 15)
        _mm_storeu_si128((__m128i *)pDst,
                         _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)pSrc), shuffle));
    SwapRedBlueRowPlain(pSrc, nWidth - x, pDst);
}

// RgbxToBgrRowSsse3: RgbxToBgrRowPlain, 4 pixels a step; the last ones by the plain kernel, so
// that no step writes past the row.
__attribute__((target("ssse3"))) inline void
RgbxToBgrRowSsse3(const uint8_t *pSrc, int64_t nWidth, uint8_t *pDst)
{
    const __m128i shuffle = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    int64_t x = 0;
    for (; x + 6 <= nWidth; x += 4, pSrc += 16, pDst += 12)
        _mm_storeu_si128((__m128i *)pDst,
                         _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)pSrc), shuffle));
    RgbxToBgrRowPlain(pSrc, nWidth - x, pDst);
}

// BgrToRgbxRowSsse3: BgrToRgbxRowPlain, 4 pixels a step; the last ones by the plain kernel, so
// that no step reads past the row.
__attribute__((target("ssse3"))) inline void
BgrToRgbxRowSsse3(const uint8_t *pSrc, int64_t nWidth, uint8_t *pDst)
{
    const __m128i shuffle = _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
    const __m128i pad = _mm_set1_epi32((int)0xFF000000);
    int64_t x = 0;
    for (; x + 6 <= nWidth; x += 4, pSrc += 12, pDst += 16)
        _mm_storeu_si128(
            (__m128i *)pDst,
            _mm_or_si128(_mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)pSrc), shuffle), pad));
    BgrToRgbxRowPlain(pSrc, nWidth - x, pDst);
}
#endif

// The choosers: the SSSE3 kernel where the processor (and LUMO_CPU_MASK) has it, else the plain.
inline void
SwapRedBlueRow(const uint8_t *pSrc, int64_t nWidth, uint8_t *pDst)
{
#if LUMO_CPU_X86
    if (CpuHasSsse3())
        return SwapRedBlueRowSsse3(pSrc, nWidth, pDst);
#endif
    SwapRedBlueRowPlain(pSrc, nWidth, pDst);
}

inline void
RgbxToBgrRow(const uint8_t *pSrc, int64_t nWidth, uint8_t *pDst)
{
#if LUMO_CPU_X86
    if (CpuHasSsse3())
        return RgbxToBgrRowSsse3(pSrc, nWidth, pDst);
#endif
    RgbxToBgrRowPlain(pSrc, nWidth, pDst);
}

inline void
BgrToRgbxRow(const uint8_t *pSrc, int64_t nWidth, uint8_t *pDst)
{
#if LUMO_CPU_X86
    if (CpuHasSsse3())
        return BgrToRgbxRowSsse3(pSrc, nWidth, pDst);
#endif
    BgrToRgbxRowPlain(pSrc, nWidth, pDst);
}

#endif // LUMOFX_RULES_PIXELROWS_H
