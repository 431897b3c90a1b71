// Row reversal at 24, 1, 4 and 8 bits per pixel: source pixel w - 1 becomes target pixel 0.
// The 1- and 4-bit routines OR pixels into the target, which the caller has zeroed.

#include "lumobase.h"

extern "C"
{

    // InvertLine0: reverses nWidth 3-byte pixels, each keeping its byte order.
    LUMOBASE_API void LUMOBASE_CALL InvertLine0(const BYTE *pSrc, BYTE *pDst, int32_t nWidth)
    {
        const BYTE *pFrom = pSrc + 3 * (ptrdiff_t)(nWidth - 1);
        for (int32_t x = 0; x < nWidth; x++, pFrom -= 3, pDst += 3)
        {
            pDst[0] = pFrom[0];
            pDst[1] = pFrom[1];
            pDst[2] = pFrom[2];
        }
    }

    // InvertLine1: reverses nWidth 1-bit pixels, most significant bit first.
    LUMOBASE_API void LUMOBASE_CALL InvertLine1(const BYTE *pSrc, BYTE *pDst, int32_t nWidth)
    {
        for (int32_t x = 0; x < nWidth; x++)
        {
            int32_t xFrom = nWidth - 1 - x;
            if (pSrc[xFrom >> 3] & (0x80 >> (xFrom & 7)))
                pDst[x >> 3] |= (BYTE)(0x80 >> (x & 7));
        }
    }

    // InvertLine4: reverses nWidth 4-bit pixels, high nibble first.
    LUMOBASE_API void LUMOBASE_CALL InvertLine4(const BYTE *pSrc, BYTE *pDst, int32_t nWidth)
    {
        for (int32_t x = 0; x < nWidth; x++)
        {
            int32_t xFrom = nWidth - 1 - x;
            BYTE v = (xFrom & 1) ? (BYTE)(pSrc[xFrom >> 1] & 0x0F) : (BYTE)(pSrc[xFrom >> 1] >> 4);
            pDst[x >> 1] |= (x & 1) ? v : (BYTE)(v << 4);
        }
    }

    // InvertLine8: reverses nWidth 1-byte pixels.
    LUMOBASE_API void LUMOBASE_CALL InvertLine8(const BYTE *pSrc, BYTE *pDst, int32_t nWidth)
    {
        const BYTE *pFrom = pSrc + nWidth - 1;
        for (int32_t x = 0; x < nWidth; x++)
            *pDst++ = *pFrom--;
    }

} // extern "C"
