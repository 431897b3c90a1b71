// Graphics-device stand-in, its pixel formats: decoding and encoding of 16-, 24- and 32-bit
// pixels through their masks (a channel of n bits widens by repeating its top bits), with AVX2
// decoders where cpu.h allows, the nearest-colour choice of 8-bit device bitmaps and the row
// conversion of block transfers.
//
// Index:
//   CountBits, DecodeChannel, EncodeChannel, Widen      one channel through its mask
//   FormatFromInfo, IsPlain32                           the pixel format of a BITMAPINFO
//   PlanVectorDecoding, NewConverter, FreeConverter     the scratch tables of a conversion
//   Decode16Avx2, Decode32To24Avx2                     the vector decoders
//   DecodeRow, EncodeRow, DecodeRowTo24                 one row to and from 0x00RRGGBB values
//   NearestColor, QuantizeRow, SetQuantizer             the colours of an 8-bit device bitmap
//   SurfaceRow, ConvertRows                             the rows of a block transfer

#include "gdiprivate.h"

#if LUMO_CPU_X86
#include <immintrin.h>
#endif

namespace lumogdi
{

// ---- Pixel formats -------------------------------------------------------------------------

int32_t
CountBits(uint32_t v)
{
    return __builtin_popcount(v);
}

// DecodeChannel: the 8-bit channel that mask m selects from pixel v (see the file comment).
uint32_t
DecodeChannel(uint32_t v, uint32_t m)
{
    if (m == 0)
        return 0;
    uint32_t c = 0;
    int32_t n = 0;
    for (int32_t b = 31; b >= 0; b--)
        if ((m >> b) & 1)
        {
            c = (c << 1) | ((v >> b) & 1);
            n++;
        }
    if (n > 8)
    {
        c >>= n - 8;
        n = 8;
    }
    uint32_t nOut = 0;
    int32_t nFilled = 0;
    while (nFilled < 8)
    {
        nOut = (nOut << n) | c;
        nFilled += n;
    }
    return nOut >> (nFilled - 8);
}

// EncodeChannel: the bits of mask m that hold the 8-bit channel c8.
uint32_t
EncodeChannel(uint32_t c8, uint32_t m)
{
    int32_t n = CountBits(m);
    if (n == 0)
        return 0;
    uint64_t c = 0;
    if (n <= 8)
        c = c8 >> (8 - n);
    else
    {
        int32_t nFilled = 0;
        while (nFilled < n)
        {
            c = (c << 8) | c8;
            nFilled += 8;
        }
        c >>= nFilled - n;
    }
    uint32_t nOut = 0;
    int32_t i = n - 1;
    for (int32_t b = 31; b >= 0; b--)
        if ((m >> b) & 1)
        {
            if ((c >> i) & 1)
                nOut |= 1u << b;
            i--;
        }
    return nOut;
}

// FormatFromInfo: the pixel format of a BITMAPINFO's header (masks read after a 40-byte header,
// where a longer header keeps them too); false for what the device does not support.
bool
FormatFromInfo(const BITMAPINFO *pbmi, PIXELFORMAT *pFmt)
{
    const BITMAPINFOHEADER *pbi = &pbmi->bmiHeader;
    if (pbi->biSize < 40 || pbi->biWidth < 1 || pbi->biHeight == 0 || pbi->biPlanes != 1)
        return false;
    if (pbi->biHeight == (LONG)0x80000000)
        return false;
    pFmt->nBitCount = pbi->biBitCount;
    switch (pbi->biBitCount)
    {
    case 24:
        if (pbi->biCompression != BI_RGB)
            return false;
        pFmt->aMasks[0] = 0xFF0000;
        pFmt->aMasks[1] = 0xFF00;
        pFmt->aMasks[2] = 0xFF;
        return true;
    case 16:
    case 32:
        if (pbi->biCompression == BI_BITFIELDS)
        {
            memcpy(pFmt->aMasks, (const BYTE *)pbmi + 40, sizeof(pFmt->aMasks));
            if (pbi->biBitCount == 16)
                for (uint32_t &m : pFmt->aMasks)
                    m &= 0xFFFF;
            return true;
        }
        if (pbi->biCompression != BI_RGB)
            return false;
        if (pbi->biBitCount == 16)
        {
            pFmt->aMasks[0] = 0x7C00;
            pFmt->aMasks[1] = 0x03E0;
            pFmt->aMasks[2] = 0x001F;
        }
        else
        {
            pFmt->aMasks[0] = 0xFF0000;
            pFmt->aMasks[1] = 0xFF00;
            pFmt->aMasks[2] = 0xFF;
        }
        return true;
    default:
        return false;
    }
}

bool
IsPlain32(const PIXELFORMAT &fmt)
{
    return fmt.nBitCount == 32 && fmt.aMasks[0] == 0xFF0000 && fmt.aMasks[1] == 0xFF00 &&
           fmt.aMasks[2] == 0xFF;
}

// PlanVectorDecoding: whether the source's pixels can be decoded by the vector routines, and
// their shifts. Channels of fewer than 4 bits, or not one run, take the tables.
void
PlanVectorDecoding(const PIXELFORMAT &src, CONVERTER *pConv)
{
    pConv->bVector16 = false;
    pConv->bVector32 = CpuHasAvx2() && IsPlain32(src);
    if (!CpuHasAvx2() || src.nBitCount != 16)
        return;
    for (int32_t c = 0; c < 3; c++)
    {
        uint32_t m = src.aMasks[c];
        if (m == 0)
            return;
        int32_t nLow = __builtin_ctz(m);
        int32_t n = CountBits(m);
        if (((m >> nLow) & ((m >> nLow) + 1)) != 0 || n < 4)
            return;
        int32_t nCut = n > 8 ? n - 8 : 0;
        n -= nCut;
        pConv->aShift[c] = nLow + nCut;
        pConv->aMask[c] = (1 << n) - 1;
        pConv->aUp[c] = 8 - n;
        pConv->aDown[c] = 2 * n - 8;
    }
    pConv->bVector16 = true;
}

// NewConverter: scratch for converting rows of up to nWidth pixels from src to dst, in a global
// block (*phMem, locked); NULL when it cannot be had.
CONVERTER *
NewConverter(const PIXELFORMAT &src, const PIXELFORMAT &dst, int32_t nWidth, HGLOBAL *phMem)
{
    size_t nBytes = RoundUp(sizeof(CONVERTER), 64) + 4 * (size_t)nWidth + 64;
    *phMem = GlobalAlloc(GMEM_MOVEABLE, nBytes);
    if (!*phMem)
        return nullptr;
    BYTE *pMem = (BYTE *)GlobalLock(*phMem);
    if (!pMem)
    {
        GlobalFree(*phMem);
        *phMem = nullptr;
        return nullptr;
    }
    CONVERTER *pConv = (CONVERTER *)pMem;
    pConv->pRow = (uint32_t *)(pMem + RoundUp(sizeof(CONVERTER), 64));
    int32_t nSrcBytes = src.nBitCount / 8;
    for (int32_t p = 0; p < 4; p++)
        for (uint32_t b = 0; b < 256; b++)
        {
            uint32_t v = p < nSrcBytes ? b << (8 * p) : 0;
            pConv->aDecode[p][b] = (DecodeChannel(v, src.aMasks[0]) << 16) |
                                   (DecodeChannel(v, src.aMasks[1]) << 8) |
                                   DecodeChannel(v, src.aMasks[2]);
        }
    for (int32_t c = 0; c < 3; c++)
        for (uint32_t b = 0; b < 256; b++)
            pConv->aEncode[c][b] = EncodeChannel(b, dst.aMasks[2 - c]);
    memset(pConv->aCacheKey, 0, sizeof(pConv->aCacheKey));
    PlanVectorDecoding(src, pConv);
    pConv->nQuantBits = 0;
    pConv->nQuant = 0;
    pConv->pQuant = nullptr;
    return pConv;
}

void
FreeConverter(HGLOBAL hMem)
{
    if (!hMem)
        return;
    GlobalUnlock(hMem);
    GlobalFree(hMem);
}

#if LUMO_CPU_X86
// Compact16To12: the 4 blue, green, red, unused pixels of each 128-bit lane to their first 12
// bytes.
__attribute__((target("avx2"))) inline __m256i
Compact16To12(__m256i v)
{
    const __m256i nShuffle =
        _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6,
                         8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    return _mm256_shuffle_epi8(v, nShuffle);
}

// Store4x12: the four 12-byte groups (lanes of lo and hi in pixel order) at p, each stored as
// 16 bytes: the 4 bytes past the last group are overwritten and must be written again after.
__attribute__((target("avx2"))) inline void
Store4x12(BYTE *p, __m256i lo, __m256i hi)
{
    _mm_storeu_si128((__m128i *)p, _mm256_castsi256_si128(lo));
    _mm_storeu_si128((__m128i *)(p + 12), _mm256_castsi256_si128(hi));
    _mm_storeu_si128((__m128i *)(p + 24), _mm256_extracti128_si256(lo, 1));
    _mm_storeu_si128((__m128i *)(p + 36), _mm256_extracti128_si256(hi, 1));
}

// Widen16: channel c of 16 pixels, widened to 8 bits in 16-bit lanes.
__attribute__((target("avx2"))) inline __m256i
Widen16(__m256i v, const CONVERTER *pConv, int32_t c)
{
    __m256i x = _mm256_and_si256(_mm256_srl_epi16(v, _mm_cvtsi32_si128(pConv->aShift[c])),
                                 _mm256_set1_epi16((short)pConv->aMask[c]));
    return _mm256_or_si256(_mm256_sll_epi16(x, _mm_cvtsi32_si128(pConv->aUp[c])),
                           _mm256_srl_epi16(x, _mm_cvtsi32_si128(pConv->aDown[c])));
}

// Decode16Avx2: the first pixels of a 16-bit row, 16 at a time, into 24-bit ones at pOut (B24;
// at least 2 are left for the caller, who writes over the 4 bytes past them) or as 0x00RRGGBB
// values; returns how many were written.
template <bool B24>
__attribute__((target("avx2"))) int32_t
Decode16Avx2(const CONVERTER *pConv, const BYTE *p, int32_t n, void *pOut)
{
    int32_t i = 0;
    for (; i + (B24 ? 18 : 16) <= n; i += 16)
    {
        // Lanes hold pixels 0-7 and 8-15; the 16-bit interleaves give 0-3 | 8-11 and
        // 4-7 | 12-15.
        __m256i v = _mm256_loadu_si256((const __m256i *)(p + 2 * (size_t)i));
        __m256i r = Widen16(v, pConv, 0);
        __m256i g = Widen16(v, pConv, 1);
        __m256i b = Widen16(v, pConv, 2);
        __m256i bg = _mm256_or_si256(b, _mm256_slli_epi16(g, 8));
        __m256i lo = _mm256_unpacklo_epi16(bg, r); // 0-3 | 8-11
        __m256i hi = _mm256_unpackhi_epi16(bg, r); // 4-7 | 12-15
        if constexpr (B24)
            Store4x12((BYTE *)pOut + 3 * (size_t)i, Compact16To12(lo), Compact16To12(hi));
        else
        {
            __m256i *pTo = (__m256i *)((uint32_t *)pOut + i);
            _mm256_storeu_si256(pTo, _mm256_permute2x128_si256(lo, hi, 0x20));
            _mm256_storeu_si256(pTo + 1, _mm256_permute2x128_si256(lo, hi, 0x31));
        }
    }
    return i;
}

// Decode32To24Avx2: the same for 32-bit blue, green, red, unused pixels, 16 at a time.
__attribute__((target("avx2"))) int32_t
Decode32To24Avx2(const BYTE *p, int32_t n, BYTE *pDst)
{
    int32_t i = 0;
    for (; i + 18 <= n; i += 16)
    {
        __m256i a = Compact16To12(_mm256_loadu_si256((const __m256i *)(p + 4 * (size_t)i)));
        __m256i b = Compact16To12(_mm256_loadu_si256((const __m256i *)(p + 4 * (size_t)i + 32)));
        // a holds pixels 0-3 | 4-7, b 8-11 | 12-15: store them in that order.
        BYTE *q = pDst + 3 * (size_t)i;
        _mm_storeu_si128((__m128i *)q, _mm256_castsi256_si128(a));
        _mm_storeu_si128((__m128i *)(q + 12), _mm256_extracti128_si256(a, 1));
        _mm_storeu_si128((__m128i *)(q + 24), _mm256_castsi256_si128(b));
        _mm_storeu_si128((__m128i *)(q + 36), _mm256_extracti128_si256(b, 1));
    }
    return i;
}
#endif

// DecodeRow: n pixels of a row from column x0 as 0x00RRGGBB values.
void
DecodeRow(const CONVERTER *pConv, const PIXELFORMAT &fmt, const BYTE *pRow, int32_t x0, int32_t n,
          uint32_t *pOut)
{
    const uint32_t(*d)[256] = pConv->aDecode;
    switch (fmt.nBitCount)
    {
    case 16:
    {
        const BYTE *p = pRow + 2 * (size_t)x0;
        int32_t i = 0;
#if LUMO_CPU_X86
        if (pConv->bVector16)
            i = Decode16Avx2<false>(pConv, p, n, pOut);
#endif
        for (; i < n; i++)
            pOut[i] = d[0][p[2 * i]] | d[1][p[2 * i + 1]];
        break;
    }
    case 24:
    {
        const BYTE *p = pRow + 3 * (size_t)x0;
        for (int32_t i = 0; i < n; i++)
            pOut[i] = p[3 * i] | (p[3 * i + 1] << 8) | ((uint32_t)p[3 * i + 2] << 16);
        break;
    }
    default:
    {
        const BYTE *p = pRow + 4 * (size_t)x0;
        if (IsPlain32(fmt))
            for (int32_t i = 0; i < n; i++)
            {
                uint32_t v;
                memcpy(&v, p + 4 * i, 4);
                pOut[i] = v & 0xFFFFFF;
            }
        else
            for (int32_t i = 0; i < n; i++)
                pOut[i] =
                    d[0][p[4 * i]] | d[1][p[4 * i + 1]] | d[2][p[4 * i + 2]] | d[3][p[4 * i + 3]];
        break;
    }
    }
}

// EncodeRow: n 0x00RRGGBB values written into a row from column x0.
void
EncodeRow(const CONVERTER *pConv, const PIXELFORMAT &fmt, const uint32_t *pIn, BYTE *pRow,
          int32_t x0, int32_t n)
{
    const uint32_t(*e)[256] = pConv->aEncode;
    switch (fmt.nBitCount)
    {
    case 16:
    {
        BYTE *p = pRow + 2 * (size_t)x0;
        for (int32_t i = 0; i < n; i++)
        {
            uint32_t v = pIn[i];
            uint16_t w = (uint16_t)(e[0][v & 0xFF] | e[1][(v >> 8) & 0xFF] | e[2][v >> 16]);
            memcpy(p + 2 * i, &w, 2);
        }
        break;
    }
    case 24:
    {
        BYTE *p = pRow + 3 * (size_t)x0;
        int32_t i = 0;
        for (; i + 1 < n; i++)
            memcpy(p + 3 * i, &pIn[i], 4); // the fourth byte is the next pixel's, written next
        if (i < n)
            memcpy(p + 3 * i, &pIn[i], 3);
        break;
    }
    default:
    {
        BYTE *p = pRow + 4 * (size_t)x0;
        if (IsPlain32(fmt))
            memcpy(p, pIn, 4 * (size_t)n);
        else
            for (int32_t i = 0; i < n; i++)
            {
                uint32_t v = pIn[i];
                uint32_t w = e[0][v & 0xFF] | e[1][(v >> 8) & 0xFF] | e[2][(v >> 16) & 0xFF];
                memcpy(p + 4 * i, &w, 4);
            }
        break;
    }
    }
}

// DecodeRowTo24: a 16- or 32-bit row straight into a 24-bit one, without the row buffer.
void
DecodeRowTo24(const CONVERTER *pConv, const PIXELFORMAT &fmt, const BYTE *pRow, int32_t x0,
              int32_t n, BYTE *pDst)
{
    const uint32_t(*d)[256] = pConv->aDecode;
#if LUMO_CPU_X86
    if (pConv->bVector16 || pConv->bVector32)
    {
        int32_t nBytes = fmt.nBitCount / 8;
        int32_t nDone = pConv->bVector16 ? Decode16Avx2<true>(pConv, pRow + 2 * (size_t)x0, n, pDst)
                                         : Decode32To24Avx2(pRow + 4 * (size_t)x0, n, pDst);
        pRow += (size_t)nDone * nBytes;
        pDst += 3 * (size_t)nDone;
        n -= nDone;
    }
#endif
    int32_t nLast = n - 1;
    if (fmt.nBitCount == 16)
    {
        const BYTE *p = pRow + 2 * (size_t)x0;
        for (int32_t i = 0; i < nLast; i++)
        {
            uint32_t v = d[0][p[2 * i]] | d[1][p[2 * i + 1]];
            memcpy(pDst + 3 * i, &v, 4);
        }
        uint32_t v = d[0][p[2 * nLast]] | d[1][p[2 * nLast + 1]];
        memcpy(pDst + 3 * nLast, &v, 3);
        return;
    }
    const BYTE *p = pRow + 4 * (size_t)x0;
    if (IsPlain32(fmt))
    {
        for (int32_t i = 0; i < nLast; i++)
            memcpy(pDst + 3 * i, p + 4 * i, 4);
        memcpy(pDst + 3 * nLast, p + 4 * nLast, 3);
        return;
    }
    for (int32_t i = 0; i <= nLast; i++)
    {
        uint32_t v = d[0][p[4 * i]] | d[1][p[4 * i + 1]] | d[2][p[4 * i + 2]] | d[3][p[4 * i + 3]];
        memcpy(pDst + 3 * i, &v, i < nLast ? 4 : 3);
    }
}

uint32_t
Widen(uint32_t c, int32_t n)
{
    return DecodeChannel(c, (1u << n) - 1);
}

// NearestColor: the colour of the quantising palette nearest to v (0x00RRGGBB).
uint32_t
NearestColor(CONVERTER *pConv, uint32_t v)
{
    uint32_t nSlot = ((v * 2654435761u) >> 20) & (CACHE_SLOTS - 1);
    if (pConv->aCacheKey[nSlot] == (v | 0x1000000u))
        return pConv->aCacheValue[nSlot];
    int32_t r = (int32_t)(v >> 16), g = (int32_t)((v >> 8) & 0xFF), b = (int32_t)(v & 0xFF);
    int32_t nBest = 0;
    int32_t nBestDistance = 0x7FFFFFFF;
    for (int32_t i = 0; i < pConv->nQuant; i++)
    {
        const PALETTEENTRY &pe = pConv->pQuant[i];
        int32_t dr = r - pe.peRed, dg = g - pe.peGreen, db = b - pe.peBlue;
        int32_t nDistance = dr * dr + dg * dg + db * db;
        if (nDistance < nBestDistance)
        {
            nBestDistance = nDistance;
            nBest = i;
        }
    }
    const PALETTEENTRY &pe = pConv->pQuant[nBest];
    uint32_t nColor = ((uint32_t)pe.peRed << 16) | ((uint32_t)pe.peGreen << 8) | pe.peBlue;
    pConv->aCacheKey[nSlot] = v | 0x1000000u;
    pConv->aCacheValue[nSlot] = nColor;
    return nColor;
}

// QuantizeRow: limits n colours to what a device bitmap of the converter's depth holds.
void
QuantizeRow(CONVERTER *pConv, uint32_t *pRow, int32_t n)
{
    if (pConv->nQuantBits == 16)
    {
        for (int32_t i = 0; i < n; i++)
        {
            uint32_t v = pRow[i];
            pRow[i] = (Widen(v >> 19, 5) << 16) | (Widen((v >> 10) & 0x3F, 6) << 8) |
                      Widen((v >> 3) & 0x1F, 5);
        }
    }
    else if (pConv->nQuantBits == 8)
    {
        for (int32_t i = 0; i < n; i++)
            pRow[i] = NearestColor(pConv, pRow[i]);
    }
}

// SurfaceRow: the memory of logical row y (0 is the top row).
BYTE *
SurfaceRow(const SURFACE &s, int32_t y)
{
    int32_t nRow = s.bTopDown ? y : s.nHeight - 1 - y;
    return s.pBits + nRow * s.nStride;
}

// ConvertRows: copies the nWidth x nHeight rectangle at (xs, ys) of src to (xd, yd) of dst,
// both in logical (top-down) rows, converting the pixels; quantising for a device bitmap when
// the converter says so. Rows are taken in an order that is safe when src and dst are one.
void
ConvertRows(CONVERTER *pConv, const SURFACE &src, int32_t xs, int32_t ys, const SURFACE &dst,
            int32_t xd, int32_t yd, int32_t nWidth, int32_t nHeight)
{
    bool bSame = src.pBits == dst.pBits;
    bool bDirect =
        !bSame && dst.fmt.nBitCount == 24 && src.fmt.nBitCount != 24 && pConv->nQuantBits == 0;
    bool bDirect32 = !bSame && IsPlain32(dst.fmt) && pConv->nQuantBits == 0;
    bool bCopy =
        !bSame && src.fmt.nBitCount == 24 && dst.fmt.nBitCount == 24 && pConv->nQuantBits == 0;
    size_t nPixelBytes = (size_t)nWidth * (size_t)(src.fmt.nBitCount / 8);
    bool bUpward = bSame && yd > ys;
    for (int32_t j = 0; j < nHeight; j++)
    {
        int32_t k = bUpward ? nHeight - 1 - j : j;
        const BYTE *pSrc = SurfaceRow(src, ys + k);
        BYTE *pDst = SurfaceRow(dst, yd + k);
        if (bCopy)
        {
            memcpy(pDst + 3 * (size_t)xd, pSrc + 3 * (size_t)xs, nPixelBytes);
            continue;
        }
        if (bDirect)
        {
            DecodeRowTo24(pConv, src.fmt, pSrc, xs, nWidth, pDst + 3 * (size_t)xd);
            continue;
        }
        if (bDirect32)
        {
            // 0x00RRGGBB values are the target's pixels: decoded in place.
            DecodeRow(pConv, src.fmt, pSrc, xs, nWidth, (uint32_t *)pDst + xd);
            continue;
        }
        DecodeRow(pConv, src.fmt, pSrc, xs, nWidth, pConv->pRow);
        QuantizeRow(pConv, pConv->pRow, nWidth);
        EncodeRow(pConv, dst.fmt, pConv->pRow, pDst, xd, nWidth);
    }
}

// SetQuantizer: what a device bitmap of nDeviceBits does to the colours written into it.
void
SetQuantizer(CONVERTER *pConv, const GDIOBJECT *pBitmap)
{
    if (pBitmap->nKind != KIND_DDB)
        return;
    if (pBitmap->nDeviceBits == 16)
        pConv->nQuantBits = 16;
    else if (pBitmap->nDeviceBits == 8)
    {
        pConv->nQuantBits = 8;
        pConv->nQuant = pBitmap->nQuant;
        pConv->pQuant = pBitmap->aQuant;
    }
}

// Device-dependent bitmaps keep blue, green, red per pixel, rows padded to 4 bytes, whatever
// the screen's depth: the depth decides which colours they hold (see the file comment), not how
// they are laid out in memory.

} // namespace lumogdi
