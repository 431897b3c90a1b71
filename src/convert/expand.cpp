// Expansion of a 1-, 4- or 8-bit palette image to a deeper format: 4 or 8 bits with the same
// palette and indices, or 24 bits with each index replaced by its palette colour. Lossless.
//
// Index:
//   ExpandDib          the stage: blocks, rows, header, result assembly
//   AllocExpandBlocks  the blocks of a 24-bit target, its result block left uncleared
//   ExpandRows         every row, unpacked to one index a pixel and packed to the target
//   UnpackRow1/4       1- and 4-bit rows to one index a byte
//   PackRow4/24        one index a byte to 4-bit indices or 24-bit colours
//   PackGrayRow24Ssse3 PackRow24 for the grey ramp (colour i = i, i, i), a byte shuffle
//   PackSmallRow24Ssse3  1- and 4-bit rows straight to 24 bits, table look-ups by shuffles
//   PackTargetRow24    chooses among them for one row
//   BuildExpandHeader  header and palette of the result

#include "convert.h"
#include "pool.h"
#include "vecstore.h"

#if LUMO_CPU_X86
#include <tmmintrin.h>
#endif

namespace
{

// UNPACKTABLES: the indices of every source byte, eight 1-bit or two 4-bit ones, in pixel order.
struct UNPACKTABLES
{
    uint64_t aBits1[256];
    uint16_t aBits4[256];
};

void
BuildUnpackTables(UNPACKTABLES *pt)
{
    for (int32_t v = 0; v < 256; v++)
    {
        uint64_t n = 0;
        for (int32_t bit = 0; bit < 8; bit++)
            n |= (uint64_t)((v >> (7 - bit)) & 1) << (8 * bit);
        pt->aBits1[v] = n;
        pt->aBits4[v] = (uint16_t)((v >> 4) | ((v & 0x0F) << 8));
    }
}

// UnpackRow1: nWidth 1-bit indices of pSrc into bytes, eight pixels per source byte.
void
UnpackRow1(const UNPACKTABLES &t, const BYTE *pSrc, BYTE *pIndex, int32_t nWidth)
{
    int32_t nWhole = nWidth >> 3;
    for (int32_t k = 0; k < nWhole; k++)
        memcpy(pIndex + 8 * k, &t.aBits1[pSrc[k]], 8);
    for (int32_t x = nWhole * 8; x < nWidth; x++)
        pIndex[x] = (BYTE)GetIndex1(pSrc, x);
}

// UnpackRow4: nWidth 4-bit indices of pSrc into bytes, high nibble first; the low nibble of the
// last byte of an odd width is padding and is not read.
void
UnpackRow4(const UNPACKTABLES &t, const BYTE *pSrc, BYTE *pIndex, int32_t nWidth)
{
    int32_t nPairs = nWidth >> 1;
    for (int32_t k = 0; k < nPairs; k++)
        memcpy(pIndex + 2 * k, &t.aBits4[pSrc[k]], 2);
    if (nWidth & 1)
        pIndex[nWidth - 1] = (BYTE)(pSrc[nPairs] >> 4);
}

// PackRow4: nWidth indices (each below 16) as nibbles of the zeroed row pDst, high nibble first.
void
PackRow4(const BYTE *pIndex, BYTE *pDst, int32_t nWidth)
{
    int32_t nPairs = nWidth >> 1;
    for (int32_t k = 0; k < nPairs; k++)
        pDst[k] |= (BYTE)((pIndex[2 * k] << 4) | pIndex[2 * k + 1]);
    if (nWidth & 1)
        pDst[nPairs] |= (BYTE)(pIndex[nWidth - 1] << 4);
}

// PackRow24: the colour of each of nWidth indices, blue, green, red, from aColor (each entry the
// three bytes in its low 24 bits). Eight pixels make three 64-bit words; the rest go pixel by
// pixel, so that no byte past the row is touched.
void
PackRow24(const BYTE *pIndex, BYTE *pDst, int32_t nWidth, const uint64_t aColor[256])
{
    int32_t x = 0;
    for (; x + 8 <= nWidth; x += 8, pDst += 24)
    {
        const BYTE *p = pIndex + x;
        uint64_t c0 = aColor[p[0]], c1 = aColor[p[1]], c2 = aColor[p[2]], c3 = aColor[p[3]];
        uint64_t c4 = aColor[p[4]], c5 = aColor[p[5]], c6 = aColor[p[6]], c7 = aColor[p[7]];
        uint64_t w0 = c0 | (c1 << 24) | (c2 << 48);
        uint64_t w1 = (c2 >> 16) | (c3 << 8) | (c4 << 32) | (c5 << 56);
        uint64_t w2 = (c5 >> 8) | (c6 << 16) | (c7 << 40);
        memcpy(pDst, &w0, 8);
        memcpy(pDst + 8, &w1, 8);
        memcpy(pDst + 16, &w2, 8);
    }
    for (; x < nWidth; x++, pDst += 3)
    {
        uint64_t c = aColor[pIndex[x]];
        pDst[0] = (BYTE)c;
        pDst[1] = (BYTE)(c >> 8);
        pDst[2] = (BYTE)(c >> 16);
    }
}

} // namespace

#if LUMO_CPU_X86
// PackGrayRow24Ssse3: see convert.h. Sixteen indices make 48 bytes, each index three times: three
// shuffles of the same 16 bytes. Streaming, the pixels before the first 16-byte boundary of pDst
// go one by one so that the steps store aligned; the pixels after the last whole step go one by
// one.
__attribute__((target("ssse3"))) void
PackGrayRow24Ssse3(const BYTE *pIndex, BYTE *pDst, int32_t nWidth, bool bStream)
{
    const __m128i nOrder0 = _mm_setr_epi8(0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5);
    const __m128i nOrder1 = _mm_setr_epi8(5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10);
    const __m128i nOrder2 =
        _mm_setr_epi8(10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15);
    int32_t x = 0;
    if (bStream)
        for (; x < nWidth && ((uintptr_t)(pDst + 3 * (ptrdiff_t)x) & 15) != 0; x++)
            memset(pDst + 3 * (ptrdiff_t)x, pIndex[x], 3);
    for (; x + 16 <= nWidth; x += 16)
    {
        __m128i v = _mm_loadu_si128((const __m128i *)(pIndex + x));
        __m128i v0 = _mm_shuffle_epi8(v, nOrder0);
        __m128i v1 = _mm_shuffle_epi8(v, nOrder1);
        __m128i v2 = _mm_shuffle_epi8(v, nOrder2);
        Store48((__m128i *)(pDst + 3 * (ptrdiff_t)x), v0, v1, v2, bStream);
    }
    for (; x < nWidth; x++)
        memset(pDst + 3 * (ptrdiff_t)x, pIndex[x], 3);
}
#endif

#if LUMO_CPU_X86
namespace
{

// INTERLEAVEMASKS: the shuffles that interleave three planes of 16 bytes (blue, green, red) into
// 48 bytes of 24-bit pixels: output vector k takes from plane c the bytes j = 16k + t with
// j mod 3 = c, byte j / 3 of the plane; the other lanes give 0.
struct INTERLEAVEMASKS
{
    alignas(16) signed char a[3][3][16]; // [output vector][plane][lane]
};

constexpr INTERLEAVEMASKS
MakeInterleaveMasks()
{
    INTERLEAVEMASKS m = {};
    for (int k = 0; k < 3; k++)
        for (int c = 0; c < 3; c++)
            for (int t = 0; t < 16; t++)
            {
                int j = 16 * k + t;
                m.a[k][c][t] = (signed char)(j % 3 == c ? j / 3 : -128);
            }
    return m;
}

constexpr INTERLEAVEMASKS INTERLEAVE = MakeInterleaveMasks();

} // namespace

// PackSmallRow24Ssse3: see convert.h. Sixteen pixels a step: their indices (the nibbles of 8
// source bytes, or the bits of 2, each widened to a byte), looked up in each plane by a shuffle,
// and the three planes interleaved. The pixels after the last whole step go one by one.
__attribute__((target("ssse3"))) void
PackSmallRow24Ssse3(const BYTE *pSrc, int32_t nBitCount, BYTE *pDst, int32_t nWidth,
                    const COLORPLANES &planes)
{
    const __m128i nBlue = _mm_load_si128((const __m128i *)planes.aPlane[0]);
    const __m128i nGreen = _mm_load_si128((const __m128i *)planes.aPlane[1]);
    const __m128i nRed = _mm_load_si128((const __m128i *)planes.aPlane[2]);
    const __m128i nLowNibbles = _mm_set1_epi8(0x0F);
    const __m128i nSpread = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
    const __m128i nBits = _mm_setr_epi8((char)0x80, 0x40, 0x20, 0x10, 8, 4, 2, 1, (char)0x80, 0x40,
                                        0x20, 0x10, 8, 4, 2, 1);
    const __m128i nOnes = _mm_set1_epi8(1);
    int32_t x = 0;
    for (; x + 16 <= nWidth; x += 16)
    {
        __m128i vIndex;
        if (nBitCount == 4)
        {
            __m128i v = _mm_loadl_epi64((const __m128i *)(pSrc + x / 2));
            __m128i vHigh = _mm_and_si128(_mm_srli_epi16(v, 4), nLowNibbles);
            vIndex = _mm_unpacklo_epi8(vHigh, _mm_and_si128(v, nLowNibbles));
        }
        else
        {
            uint16_t nTwo;
            memcpy(&nTwo, pSrc + x / 8, 2);
            __m128i v = _mm_shuffle_epi8(_mm_cvtsi32_si128(nTwo), nSpread);
            vIndex = _mm_and_si128(_mm_cmpeq_epi8(_mm_and_si128(v, nBits), nBits), nOnes);
        }
        __m128i vPlane[3] = {_mm_shuffle_epi8(nBlue, vIndex), _mm_shuffle_epi8(nGreen, vIndex),
                             _mm_shuffle_epi8(nRed, vIndex)};
        __m128i *pTo = (__m128i *)(pDst + 3 * (ptrdiff_t)x);
        for (int k = 0; k < 3; k++)
        {
            __m128i v = _mm_setzero_si128();
            for (int c = 0; c < 3; c++)
                v = _mm_or_si128(
                    v, _mm_shuffle_epi8(vPlane[c],
                                        _mm_load_si128((const __m128i *)INTERLEAVE.a[k][c])));
            _mm_storeu_si128(pTo + k, v);
        }
    }
    for (; x < nWidth; x++)
    {
        int32_t nIndex = nBitCount == 4 ? GetIndex4(pSrc, x) : GetIndex1(pSrc, x);
        for (int32_t c = 0; c < 3; c++)
            pDst[3 * (ptrdiff_t)x + c] = planes.aPlane[c][nIndex];
    }
}
#endif

namespace
{

// PackTargetRow24: one 24-bit target row of nWidth pixels from their indices: the grey ramp by a
// byte shuffle where the processor has one (streaming stores when bStream), any other table by
// PackRow24, whose table look-ups bound it more than its stores do.
void
PackTargetRow24(const BYTE *pIndex, BYTE *pDst, int32_t nWidth, const uint64_t aColor[256],
                bool bGrayRamp, bool bStream)
{
#if LUMO_CPU_X86
    if (bGrayRamp && CpuHasSsse3())
    {
        PackGrayRow24Ssse3(pIndex, pDst, nWidth, bStream);
        return;
    }
#endif
    (void)bGrayRamp;
    (void)bStream;
    PackRow24(pIndex, pDst, nWidth, aColor);
}

// IsGrayRamp: whether colour i of aColor is blue = green = red = i for every index.
bool
IsGrayRamp(const uint64_t aColor[256])
{
    for (uint64_t i = 0; i < 256; i++)
        if (aColor[i] != i * 0x010101u)
            return false;
    return true;
}

// ExpandRows: unpacks each source row to one index a byte and packs it into the result rows,
// reporting (100 x y) / height after each row. A 24-bit target row is written whole, its padding
// bytes set to 0 (its block is not cleared), with streaming stores when the result is large.
// Returns 1 when done, 0 on cancel or when the index row cannot be had; the index row is freed
// either way.
int32_t
ExpandRows(CONVSTATE *pcs, int32_t nWidth, int32_t nHeight)
{
    int32_t nResult = 0;
    uint64_t aColor[256];
    UNPACKTABLES tables;
    // The rows go in bands of whole row groups over the threads in force, each with an index row
    // of its own; a group is about 256 KiB of the result, so that the fence after it is cheap.
    int64_t nResultBytes = (int64_t)nHeight * pcs->nDstStride;
    int32_t nGrain = (int32_t)((256 << 10) / pcs->nDstStride);
    nGrain = nGrain > 1 ? nGrain : 1;
    int32_t nThreads = PlanLoopThreads(nHeight, nGrain, 4 * (int64_t)nHeight * nWidth);
    HGLOBAL hIndex = AllocWorkBlock((int64_t)nWidth * nThreads, &pcs->pRowBuf);
    if (!hIndex)
        return 0;
    BuildUnpackTables(&tables);
    for (int32_t i = 0; i < 256; i++)
    {
        const RGBQUAD &q = pcs->aSrcColors[i];
        aColor[i] = (uint64_t)q.rgbBlue | ((uint64_t)q.rgbGreen << 8) | ((uint64_t)q.rgbRed << 16);
    }
    bool bGrayRamp = IsGrayRamp(aColor);
#if LUMO_CPU_X86
    // 1- and 4-bit rows go straight to 24 bits where the shuffle kernel can run.
    bool bSmallDirect = pcs->wDstBitCount == 24 && pcs->wSrcBitCount < 8 && CpuHasSsse3();
    COLORPLANES planes;
    for (int32_t i = 0; i < 16; i++)
        for (int32_t c = 0; c < 3; c++)
            planes.aPlane[c][i] = (BYTE)(aColor[i] >> (8 * c));
#endif
    // 24-bit results of the grey ramp past the shared size are written past the caches.
    bool bStream = pcs->wDstBitCount == 24 && bGrayRamp && nResultBytes >= STREAM_MIN_BYTES;

    nResult = ForEachBand(
                  nHeight, nGrain, nThreads,
                  [&](int32_t nBegin, int32_t nEnd, int32_t nSlot)
                  {
                      BYTE *pRowBuf = pcs->pRowBuf + (size_t)nSlot * nWidth;
                      for (int32_t y = nBegin; y < nEnd; y++)
                      {
                          const BYTE *pSrc = pcs->pSrcBits + (size_t)y * pcs->nSrcStride;
                          BYTE *pDst = pcs->pWorkBits + (size_t)y * pcs->nDstStride;
#if LUMO_CPU_X86
                          if (bSmallDirect)
                          {
                              PackSmallRow24Ssse3(pSrc, pcs->wSrcBitCount, pDst, nWidth, planes);
                              size_t nUsed = 3 * (size_t)nWidth;
                              memset(pDst + nUsed, 0, (size_t)pcs->nDstStride - nUsed);
                              continue;
                          }
#endif
                          // An 8-bit target is the index row itself; an 8-bit source already is
                          // one.
                          BYTE *pIndex = pcs->wDstBitCount == 8 ? pDst : pRowBuf;
                          const BYTE *pIndices = pIndex;
                          switch (pcs->wSrcBitCount)
                          {
                          case 1:
                              UnpackRow1(tables, pSrc, pIndex, nWidth);
                              break;
                          case 4:
                              UnpackRow4(tables, pSrc, pIndex, nWidth);
                              break;
                          default:
                              pIndices = pSrc;
                              break;
                          }
                          if (pcs->wDstBitCount == 24)
                          {
                              PackTargetRow24(pIndices, pDst, nWidth, aColor, bGrayRamp, bStream);
                              size_t nUsed = 3 * (size_t)nWidth;
                              memset(pDst + nUsed, 0, (size_t)pcs->nDstStride - nUsed);
                          }
                          else if (pcs->wDstBitCount == 4)
                              PackRow4(pIndices, pDst, nWidth);
                      }
                      StreamFence(bStream);
                      return true;
                  },
                  [nHeight](int32_t y)
                  {
                      int32_t p = ProgressPercent(y, nHeight);
                      return p > 100 ? 100 : p;
                  }) == LOOP_DONE;

    FreeWorkBlock(hIndex);
    pcs->pRowBuf = nullptr;
    return nResult;
}

// AllocExpandBlocks: AllocOutputBlocks for a 24-bit target, whose result block is left uncleared:
// ExpandRows writes every byte of its rows and AssembleResult its header. 1, or 0 with nothing
// held when a block cannot be allocated or locked.
int32_t
AllocExpandBlocks(CONVSTATE *pcs, int32_t nHeaderBytes)
{
    pcs->hWorkHeader =
        AllocWorkBlock(DIB_HEADER_BYTES + 4 * (int64_t)pcs->nColors, &pcs->pWorkHeader);
    if (!pcs->hWorkHeader)
        return 0;
    pcs->pWorkPalette = (RGBQUAD *)(pcs->pWorkHeader + DIB_HEADER_BYTES);
    pcs->nHeaderBytes = nHeaderBytes;
    int64_t nBytes = nHeaderBytes + (int64_t)pcs->nHeight * pcs->nDstStride;
    HGLOBAL hResult = GlobalAlloc(GMEM_MOVEABLE, (SIZE_T)nBytes);
    BYTE *pResult = hResult ? (BYTE *)GlobalLock(hResult) : nullptr;
    if (!pResult)
    {
        if (hResult)
        {
            RecordErrorF(LUMO_ERR_MEMORY, "a new block of %lld bytes could not be locked",
                         (long long)nBytes);
            GlobalFree(hResult);
        }
        else
            RecordErrorF(LUMO_ERR_MEMORY, "not enough memory for a block of %lld bytes",
                         (long long)nBytes);
        FreeOutputBlocks(pcs);
        return 0;
    }
    pcs->hResult = hResult;
    pcs->pWorkBits = pResult + nHeaderBytes;
    return 1;
}

// BuildExpandHeader: the result header (biClrUsed 0 at 24 bits, else the source's entries) and,
// below 24 bits, the source palette with rgbReserved 0.
void
BuildExpandHeader(CONVSTATE *pcs)
{
    if (pcs->wDstBitCount == 24)
    {
        WriteOutputHeader(pcs, 0);
        return;
    }
    WriteOutputHeader(pcs, (DWORD)pcs->nColors);
    const RGBQUAD *pSrcPalette = (const RGBQUAD *)(pcs->pSrcDib + DIB_HEADER_BYTES);
    for (int32_t i = 0; i < pcs->nColors; i++)
    {
        pcs->pWorkPalette[i] = pSrcPalette[i];
        pcs->pWorkPalette[i].rgbReserved = 0;
    }
}

} // namespace

// ExpandDib: see convert.h.
FRAMESTATUS
ExpandDib(CONVSTATE *pcs, const DIBVIEW &src, HGLOBAL *phResult)
{
    pcs->pSrcDib = src.pBlock;
    pcs->nColors = DibTableEntries(src.pHeader);
    pcs->pSrcBits = src.pBlock + DIB_HEADER_BYTES + 4 * pcs->nColors;
    pcs->nWidth = src.nWidth;
    pcs->nHeight = src.nHeight;
    pcs->nSrcStride = DibStride(pcs->wSrcBitCount, pcs->nWidth);
    pcs->nDstStride = DibStride(pcs->wDstBitCount, pcs->nWidth);
    LoadColorTable(&src, pcs->aSrcColors);

    int32_t nHeaderBytes =
        pcs->wDstBitCount == 24 ? DIB_HEADER_BYTES : DIB_HEADER_BYTES + 4 * pcs->nColors;
    // The result of a 24-bit target must fit the block limit: 24 bits need 3 to 24 times the rows
    // of the source.
    if ((int64_t)nHeaderBytes +
            (int64_t)pcs->nHeight * DibStride64(pcs->wDstBitCount, pcs->nWidth) >
        DIB_MAX_BYTES)
        return FRAME_ARGUMENT;
    if (!(pcs->wDstBitCount == 24 ? AllocExpandBlocks(pcs, nHeaderBytes)
                                  : AllocOutputBlocks(pcs, pcs->nColors, nHeaderBytes)))
        return FRAME_MEMORY;
    if (!ExpandRows(pcs, pcs->nWidth, pcs->nHeight))
    {
        FreeOutputBlocks(pcs);
        return FRAME_CANCELLED;
    }
    BuildExpandHeader(pcs);
    *phResult = AssembleResult(pcs);
    return FRAME_OK;
}
