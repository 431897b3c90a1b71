// Row reversal at 24, 1, 4 and 8 bits per pixel: source pixel w - 1 becomes target pixel 0.
// The 1- and 4-bit routines OR pixels into the target, which the caller has zeroed. Each works a
// whole target byte (or word) at a time rather than pixel by pixel.
//
// Index:
//   Load64, Store64                    unaligned little-endian words
//   SwapBytes64, ReverseBits8, SwapNibbles   the reversals within a word
//   SourceBitsAt, SourceNibblesAt      the source window that ends a reversed target word
//   Reverse24Ssse3, Reverse8Ssse3, ReverseStreamSsse3   the vector paths (cpu.h chooses them)
//   ReversedBySsse3                    the 24- or 8-bit vector path where the processor has it
//   InvertLine0, InvertLine1, InvertLine4, InvertLine8  the exports: 24, 1, 4 and 8 bits

#include "lumobase.h"
#include "../rules/cpu.h"
#include "../rules/unaligned.h"

#include <string.h>

#if LUMO_CPU_X86
#include <tmmintrin.h>
#endif

namespace
{

// Load64, Store64: unaligned little-endian 64-bit words.
inline uint64_t
Load64(const BYTE *p)
{
    return LoadWord<uint64_t>(p);
}

inline void
Store64(BYTE *p, uint64_t v)
{
    StoreWord(p, v);
}

inline uint64_t
SwapBytes64(uint64_t v)
{
    return __builtin_bswap64(v);
}

// ReverseBits8: the bits of each byte of v in reverse order.
inline uint64_t
ReverseBits8(uint64_t v)
{
    v = ((v >> 1) & 0x5555555555555555ull) | ((v & 0x5555555555555555ull) << 1);
    v = ((v >> 2) & 0x3333333333333333ull) | ((v & 0x3333333333333333ull) << 2);
    return ((v >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((v & 0x0F0F0F0F0F0F0F0Full) << 4);
}

// SwapNibbles: the two nibbles of each byte of v exchanged.
inline uint64_t
SwapNibbles(uint64_t v)
{
    return ((v >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((v & 0x0F0F0F0F0F0F0F0Full) << 4);
}

// SourceBitsAt: the 8 source pixels nEnd - 8 to nEnd - 1 of a 1-bit row (nEnd >= 1) as one byte,
// the leftmost in the most significant bit; pixels before 0 read as 0.
inline uint32_t
SourceBitsAt(const BYTE *pSrc, int32_t nEnd)
{
    int32_t r = nEnd & 7;
    int32_t nLast = (nEnd - 1) >> 3; // the byte of pixel nEnd - 1
    if (r == 0)
        return pSrc[nLast];
    uint32_t nWindow = ((nLast > 0 ? (uint32_t)pSrc[nLast - 1] : 0u) << 8) | pSrc[nLast];
    return (nWindow >> (8 - r)) & 0xFF;
}

// SourceNibblesAt: the 2 source pixels nEnd - 2 and nEnd - 1 of a 4-bit row as one byte, the
// leftmost in the high nibble; a pixel before 0 reads as 0.
inline uint32_t
SourceNibblesAt(const BYTE *pSrc, int32_t nEnd)
{
    int32_t nLast = (nEnd - 1) >> 1;
    if ((nEnd & 1) == 0)
        return pSrc[nLast];
    uint32_t nWindow = ((nLast > 0 ? (uint32_t)pSrc[nLast - 1] : 0u) << 8) | pSrc[nLast];
    return (nWindow >> 4) & 0xFF;
}

#if LUMO_CPU_X86
// Reverse24Ssse3: target pixels 0 .. until - 1 of InvertLine0, five at a time: 16 source bytes
// ending with pixel w - 1 - x are loaded and shuffled into pixels x .. x + 4; the 16th byte
// stored lands on pixel x + 5, which a later group or the caller's tail loop writes. Returns
// the first target pixel not written.
__attribute__((target("ssse3"))) int32_t
Reverse24Ssse3(const BYTE *pSrc, BYTE *pDst, int32_t nWidth)
{
    const __m128i nOrder = _mm_setr_epi8(13, 14, 15, 10, 11, 12, 7, 8, 9, 4, 5, 6, 1, 2, 3, 0);
    int32_t x = 0;
    for (; nWidth - x >= 6; x += 5)
    {
        __m128i v = _mm_loadu_si128((const __m128i *)(pSrc + 3 * (ptrdiff_t)(nWidth - x) - 16));
        _mm_storeu_si128((__m128i *)(pDst + 3 * (ptrdiff_t)x), _mm_shuffle_epi8(v, nOrder));
    }
    return x;
}

// Reverse8Ssse3: target bytes 0 .. until - 1 of InvertLine8, 16 at a time. Returns the first
// target byte not written.
__attribute__((target("ssse3"))) int32_t
Reverse8Ssse3(const BYTE *pSrc, BYTE *pDst, int32_t nWidth)
{
    const __m128i nOrder = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    int32_t x = 0;
    for (; x + 16 <= nWidth; x += 16)
    {
        __m128i v = _mm_loadu_si128((const __m128i *)(pSrc + nWidth - x - 16));
        _mm_storeu_si128((__m128i *)(pDst + x), _mm_shuffle_epi8(v, nOrder));
    }
    return x;
}
// ReverseStreamSsse3: target bytes 0 .. until - 1 of InvertLine1 (nPerByte 8) or InvertLine4
// (nPerByte 2), 16 at a time, ORed into the target. Target bytes k to k + 15 take the source
// pixels from nFirst = w - nPerByte x (k + 16) on: 16 bytes of the source bit stream starting
// at bit nShift of the byte of pixel nFirst (nShift is the same for every k), whose byte order
// is then reversed and whose pixels within each byte are reversed (bits at 1 bit, nibbles at 4
// bits). Returns the first target byte not written.
__attribute__((target("ssse3"))) int32_t
ReverseStreamSsse3(const BYTE *pSrc, BYTE *pDst, int32_t nWidth, int32_t nPerByte)
{
    const __m128i nByteOrder = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    // Bit reversal of a nibble, as the high and as the low nibble of a byte.
    const __m128i nRevHigh =
        _mm_setr_epi8(0x00, (char)0x80, 0x40, (char)0xC0, 0x20, (char)0xA0, 0x60, (char)0xE0, 0x10,
                      (char)0x90, 0x50, (char)0xD0, 0x30, (char)0xB0, 0x70, (char)0xF0);
    const __m128i nRevLow = _mm_setr_epi8(0x0, 0x8, 0x4, 0xC, 0x2, 0xA, 0x6, 0xE, 0x1, 0x9, 0x5,
                                          0xD, 0x3, 0xB, 0x7, 0xF);
    const __m128i nLowNibbles = _mm_set1_epi8(0x0F);
    int32_t nShift = (nWidth % nPerByte) * (8 / nPerByte);
    const __m128i nShiftHigh = _mm_cvtsi32_si128(nShift);
    const __m128i nShiftLow = _mm_cvtsi32_si128(8 - nShift);
    const __m128i nMaskHigh = _mm_set1_epi8((char)(0xFF << nShift));
    const __m128i nMaskLow = _mm_set1_epi8((char)(0xFF >> (8 - nShift)));
    int32_t k = 0;
    for (;; k += 16)
    {
        int32_t nFirst = nWidth - nPerByte * (k + 16);
        if (nFirst < 0)
            break;
        const BYTE *pFrom = pSrc + nFirst / nPerByte;
        __m128i v = _mm_loadu_si128((const __m128i *)pFrom);
        if (nShift != 0)
        {
            // The stream ends inside the byte after these 16, which holds pixel w - 1 - nPerByte k.
            __m128i vNext = _mm_loadu_si128((const __m128i *)(pFrom + 1));
            v = _mm_or_si128(_mm_and_si128(_mm_sll_epi16(v, nShiftHigh), nMaskHigh),
                             _mm_and_si128(_mm_srl_epi16(vNext, nShiftLow), nMaskLow));
        }
        v = _mm_shuffle_epi8(v, nByteOrder);
        __m128i vLow = _mm_and_si128(v, nLowNibbles);
        __m128i vHigh = _mm_and_si128(_mm_srli_epi16(v, 4), nLowNibbles);
        if (nPerByte == 8)
            v = _mm_or_si128(_mm_shuffle_epi8(nRevHigh, vLow), _mm_shuffle_epi8(nRevLow, vHigh));
        else
            v = _mm_or_si128(_mm_slli_epi16(vLow, 4), vHigh);
        BYTE *pTo = pDst + k;
        _mm_storeu_si128((__m128i *)pTo, _mm_or_si128(_mm_loadu_si128((const __m128i *)pTo), v));
    }
    return k;
}
#endif

// ReversedBySsse3: the first pixels of a row of nWidth pixels of BYTES (3 or 1) bytes reversed by
// the SSSE3 path where the processor has it; returns how many (0 without it).
template <int BYTES>
inline int32_t
ReversedBySsse3(const BYTE *pSrc, BYTE *pDst, int32_t nWidth)
{
#if LUMO_CPU_X86
    if (CpuHasSsse3())
        return BYTES == 3 ? Reverse24Ssse3(pSrc, pDst, nWidth) : Reverse8Ssse3(pSrc, pDst, nWidth);
#endif
    (void)pSrc;
    (void)pDst;
    (void)nWidth;
    return 0;
}

} // namespace

extern "C"
{

    // InvertLine0: reverses nWidth 3-byte pixels, each keeping its byte order. Five pixels at a
    // time through a byte shuffle where the processor has one; then four at a time as a 64-bit
    // and a 32-bit word; the rest pixel by pixel.
    LUMOBASE_API void LUMOBASE_CALL InvertLine0(const BYTE *pSrc, BYTE *pDst, int32_t nWidth)
    {
        int32_t x = ReversedBySsse3<3>(pSrc, pDst, nWidth);
        for (; x + 4 <= nWidth; x += 4)
        {
            // Source pixels w - 4 - x .. w - 1 - x become target pixels x + 3 .. x.
            const BYTE *pFrom = pSrc + 3 * (ptrdiff_t)(nWidth - 4 - x);
            uint64_t nLow = Load64(pFrom);      // bytes 0-7
            uint64_t nHigh = Load64(pFrom + 4); // bytes 4-11
            uint64_t p0 = nLow & 0xFFFFFF;
            uint64_t p1 = (nLow >> 24) & 0xFFFFFF;
            uint64_t p2 = (nHigh >> 16) & 0xFFFFFF;
            uint64_t p3 = nHigh >> 40;
            BYTE *pTo = pDst + 3 * (ptrdiff_t)x;
            Store64(pTo, p3 | (p2 << 24) | (p1 << 48));
            StoreWord(pTo + 8, (uint32_t)((p1 >> 16) | (p0 << 8)));
        }
        for (; x < nWidth; x++)
        {
            const BYTE *pFrom = pSrc + 3 * (ptrdiff_t)(nWidth - 1 - x);
            BYTE *pTo = pDst + 3 * (ptrdiff_t)x;
            pTo[0] = pFrom[0];
            pTo[1] = pFrom[1];
            pTo[2] = pFrom[2];
        }
    }

    // InvertLine1: reverses nWidth 1-bit pixels, most significant bit first. Target byte k
    // holds source pixels w - 1 - 8k down to w - 8 - 8k: 8 source bits taken at a fixed bit
    // offset and reversed; 8 target bytes at a time where 9 source bytes lie inside the row.
    LUMOBASE_API void LUMOBASE_CALL InvertLine1(const BYTE *pSrc, BYTE *pDst, int32_t nWidth)
    {
        int32_t nBytes = (int32_t)(((int64_t)nWidth + 7) >> 3);
        int32_t r = nWidth & 7;
        int32_t k = 0;
#if LUMO_CPU_X86
        if (CpuHasSsse3())
            k = ReverseStreamSsse3(pSrc, pDst, nWidth, 8);
#endif
        // Target bytes k to k + 7 take source pixels nEnd - 64 to nEnd - 1 (nEnd = w - 8k):
        // the bytes from the one before pixel nEnd - 64 to the one of pixel nEnd - 1.
        for (; nWidth - 8 * k - 72 >= 0; k += 8)
        {
            int32_t nEnd = nWidth - 8 * k;
            int32_t nLast = (nEnd - 1) >> 3;
            uint64_t v;
            if (r == 0)
                v = SwapBytes64(Load64(pSrc + nLast - 7));
            else
            {
                // 64 source bits starting at bit r of byte nLast - 8, most significant first.
                uint64_t nHigh = SwapBytes64(Load64(pSrc + nLast - 8));
                uint64_t nLow = pSrc[nLast];
                v = (nHigh << r) | (nLow >> (8 - r));
            }
            // v holds source pixels nEnd - 64 .. nEnd - 1 from its most significant bit, so its
            // lowest byte, bits reversed, is target byte k, its next byte target byte k + 1, ...
            Store64(pDst + k, Load64(pDst + k) | ReverseBits8(v));
        }
        for (; k < nBytes; k++)
        {
            uint32_t nBits = SourceBitsAt(pSrc, nWidth - 8 * k);
            nBits = (uint32_t)(ReverseBits8(nBits) & 0xFF);
            pDst[k] |= (BYTE)nBits;
        }
    }

    // InvertLine4: reverses nWidth 4-bit pixels, high nibble first. Target byte k holds source
    // pixels w - 1 - 2k and w - 2 - 2k.
    LUMOBASE_API void LUMOBASE_CALL InvertLine4(const BYTE *pSrc, BYTE *pDst, int32_t nWidth)
    {
        int32_t nBytes = (int32_t)(((int64_t)nWidth + 1) >> 1);
        int32_t k = 0;
#if LUMO_CPU_X86
        if (CpuHasSsse3())
            k = ReverseStreamSsse3(pSrc, pDst, nWidth, 2);
#endif
        if ((nWidth & 1) == 0)
        {
            for (; nWidth - 2 * k - 16 >= 0; k += 8)
            {
                int32_t nLast = ((nWidth - 2 * k) >> 1) - 1;
                uint64_t v = SwapNibbles(SwapBytes64(Load64(pSrc + nLast - 7)));
                Store64(pDst + k, Load64(pDst + k) | v);
            }
        }
        else
        {
            for (; nWidth - 2 * k - 18 >= 0; k += 8)
            {
                int32_t nLast = (nWidth - 2 * k - 1) >> 1;
                // 16 source pixels nEnd - 16 .. nEnd - 1 start at the low nibble of byte
                // nLast - 8.
                uint64_t nHigh = SwapBytes64(Load64(pSrc + nLast - 8));
                uint64_t v = (nHigh << 4) | (uint64_t)(pSrc[nLast] >> 4);
                v = SwapNibbles(v);
                Store64(pDst + k, Load64(pDst + k) | v);
            }
        }
        for (; k < nBytes; k++)
        {
            uint32_t v = SourceNibblesAt(pSrc, nWidth - 2 * k);
            pDst[k] |= (BYTE)(((v & 0x0F) << 4) | (v >> 4));
        }
    }

    // InvertLine8: reverses nWidth 1-byte pixels, 8 at a time.
    LUMOBASE_API void LUMOBASE_CALL InvertLine8(const BYTE *pSrc, BYTE *pDst, int32_t nWidth)
    {
        int32_t x = ReversedBySsse3<1>(pSrc, pDst, nWidth);
        for (; x + 8 <= nWidth; x += 8)
            Store64(pDst + x, SwapBytes64(Load64(pSrc + nWidth - x - 8)));
        for (; x < nWidth; x++)
            pDst[x] = pSrc[nWidth - 1 - x];
    }

} // extern "C"
