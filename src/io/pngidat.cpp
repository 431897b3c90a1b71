// The image data of PNG files written: each row made from the DIB in the layout of the PNG,
// filtered as libpng's adaptive choice would, deflated by zlib into IDAT chunks, then IEND.
// libpng writes the chunks before the image data (pngcodec.cpp); these are written here without it.
//
// Index:
//   PNGFILTER, FilterRow, FilterCost   the five filters (Paeth in SSE2) and the adaptive measure
//   MakePngRow                         a PNG row from the DIB (and the alpha plane)
//   WriteChunk                         one chunk with its CRC
//   WritePngImageData                  the IDAT chunks and IEND

#include "iocodec.h"

#include <zlib.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstring>
#include <utility>

namespace
{

// PNG filter types.
enum PNGFILTER
{
    FILTER_NONE,
    FILTER_SUB,
    FILTER_UP,
    FILTER_AVERAGE,
    FILTER_PAETH
};

// FilterRow: the n bytes of pCur filtered with nFilter against the row above, pPrev (zeros above
// the first row), pixels of nBpp bytes, into pOut.
void
FilterRow(int nFilter, const BYTE *pCur, const BYTE *pPrev, size_t n, size_t nBpp, BYTE *pOut)
{
    size_t i = 0;
    switch (nFilter)
    {
    case FILTER_NONE:
        memcpy(pOut, pCur, n);
        break;
    case FILTER_SUB:
        for (; i < nBpp && i < n; i++)
            pOut[i] = pCur[i];
        for (; i < n; i++)
            pOut[i] = (BYTE)(pCur[i] - pCur[i - nBpp]);
        break;
    case FILTER_UP:
        for (; i < n; i++)
            pOut[i] = (BYTE)(pCur[i] - pPrev[i]);
        break;
    case FILTER_AVERAGE:
        for (; i < nBpp && i < n; i++)
            pOut[i] = (BYTE)(pCur[i] - (pPrev[i] >> 1));
        for (; i < n; i++)
            pOut[i] = (BYTE)(pCur[i] - ((pCur[i - nBpp] + pPrev[i]) >> 1));
        break;
    default: // FILTER_PAETH
        for (; i < nBpp && i < n; i++)
            pOut[i] = (BYTE)(pCur[i] - pPrev[i]);
#ifdef __SSE2__
        // Eight bytes a step in 16 bits: the predictor chosen with masks, as the scalar code.
        for (; i + 8 <= n; i += 8)
        {
            const __m128i zero = _mm_setzero_si128();
            __m128i a =
                _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)(pCur + i - nBpp)), zero);
            __m128i b = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)(pPrev + i)), zero);
            __m128i c =
                _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)(pPrev + i - nBpp)), zero);
            __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c);
            __m128i pa = _mm_max_epi16(bc, _mm_sub_epi16(zero, bc));
            __m128i pb = _mm_max_epi16(ac, _mm_sub_epi16(zero, ac));
            __m128i abc = _mm_add_epi16(bc, ac);
            __m128i pc = _mm_max_epi16(abc, _mm_sub_epi16(zero, abc));
            // a where pa <= pb and pa <= pc; else b where pb <= pc; else c.
            __m128i useA = _mm_andnot_si128(
                _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc)), _mm_set1_epi16(-1));
            __m128i useB = _mm_andnot_si128(_mm_cmpgt_epi16(pb, pc), _mm_set1_epi16(-1));
            __m128i bOrC = _mm_or_si128(_mm_and_si128(useB, b), _mm_andnot_si128(useB, c));
            __m128i pred = _mm_or_si128(_mm_and_si128(useA, a), _mm_andnot_si128(useA, bOrC));
            __m128i cur = _mm_loadl_epi64((const __m128i *)(pCur + i));
            __m128i d = _mm_sub_epi8(cur, _mm_packus_epi16(pred, zero));
            _mm_storel_epi64((__m128i *)(pOut + i), d);
        }
#endif
        for (; i < n; i++)
        {
            int a = pCur[i - nBpp], b = pPrev[i], c = pPrev[i - nBpp];
            int pa = b - c < 0 ? c - b : b - c;
            int pb = a - c < 0 ? c - a : a - c;
            int pc = a + b - 2 * c < 0 ? 2 * c - a - b : a + b - 2 * c;
            int nPredict = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            pOut[i] = (BYTE)(pCur[i] - nPredict);
        }
        break;
    }
}

// FilterCost: how well a filtered row may compress, as libpng's adaptive choice measures it: the
// sum of the bytes taken as signed values, without their sign.
uint64_t
FilterCost(const BYTE *p, size_t n)
{
    uint64_t nSum = 0;
    size_t i = 0;
#ifdef __SSE2__
    // min(v, 256 - v) is the unsigned size of the signed byte v; psadbw adds sixteen of them.
    __m128i sum = _mm_setzero_si128();
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16)
    {
        __m128i v = _mm_loadu_si128((const __m128i *)(p + i));
        sum = _mm_add_epi64(sum, _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero));
    }
    uint64_t aHalves[2];
    _mm_storeu_si128((__m128i *)aHalves, sum);
    nSum = aHalves[0] + aHalves[1];
#endif
    for (; i < n; i++)
        nSum += p[i] < 128 ? p[i] : 256 - p[i];
    return nSum;
}

// MakePngRow: PNG row r (from the top) of the image as the PNG holds it in that layout.
void
MakePngRow(const IOWRITEJOB &job, PNGLAYOUT layout, int64_t r, BYTE *pOut)
{
    const DIBSHAPE &shape = job.shape;
    int64_t w = shape.nWidth, y = shape.nHeight - 1 - r;
    const BYTE *pRow = job.pDib + shape.nBitsOffset + y * shape.nStride;
    if (layout == LAYOUT_PALETTE || layout == LAYOUT_GREY)
    {
        memcpy(pOut, pRow, (size_t)((shape.nBitCount * w + 7) / 8));
        return;
    }
    if (layout == LAYOUT_GREYALPHA)
    {
        const BYTE *pA = AlphaRowOf(job, y);
        for (int64_t x = 0; x < w; x++)
        {
            pOut[2 * x] = pRow[x];
            pOut[2 * x + 1] = pA[x];
        }
        return;
    }
    if (shape.nBitCount != 24)
        GetBgrRowAnyDepth(job.pDib, shape, (int32_t)y, pOut);
    else
        memcpy(pOut, pRow, (size_t)(3 * w));
    if (!job.pAlpha)
    {
        for (int64_t x = 0; x < w; x++)
        {
            BYTE nBlue = pOut[3 * x];
            pOut[3 * x] = pOut[3 * x + 2];
            pOut[3 * x + 2] = nBlue;
        }
        return;
    }
    AddAlphaInPlace(pOut, w, AlphaRowOf(job, y), true);
}

// Bytes of deflated data per IDAT chunk.
const size_t PNG_IDAT_BYTES = 1 << 18;

// WriteChunk: one PNG chunk (length, type, data, CRC) to the sink; pData may be NULL when
// nBytes is 0. The CRC covers the type and the data.
bool
WriteChunk(IOSINK *pSink, const char *pszType, const BYTE *pData, size_t nBytes)
{
    BYTE aHead[8] = {(BYTE)(nBytes >> 24), (BYTE)(nBytes >> 16), (BYTE)(nBytes >> 8), (BYTE)nBytes};
    memcpy(aHead + 4, pszType, 4);
    uLong nCrc = crc32(0, aHead + 4, 4);
    // zlib's crc32 answers its initial value for a NULL buffer, whatever crc it is given.
    if (nBytes > 0)
        nCrc = crc32(nCrc, pData, (uInt)nBytes);
    BYTE aCrc[4] = {(BYTE)(nCrc >> 24), (BYTE)(nCrc >> 16), (BYTE)(nCrc >> 8), (BYTE)nCrc};
    return SinkWrite(pSink, aHead, 8) && (nBytes == 0 || SinkWrite(pSink, pData, nBytes)) &&
           SinkWrite(pSink, aCrc, 4);
}

} // namespace

// WritePngImageData: see iocodec.h.
bool
WritePngImageData(IOSINK *pSink, const IOWRITEJOB &job, PNGLAYOUT layout, int32_t nLevel,
                  std::string *pError)
{
    const DIBSHAPE &shape = job.shape;
    int64_t w = shape.nWidth, h = shape.nHeight;
    static const size_t s_anBpp[] = {1, 1, 2, 3, 4};
    size_t nBpp = s_anBpp[layout];
    size_t nRowBytes =
        layout == LAYOUT_PALETTE ? (size_t)((shape.nBitCount * w + 7) / 8) : nBpp * (size_t)w;
    bool bFilter = layout != LAYOUT_PALETTE && nLevel > 0;
    bool bAdaptive = bFilter && nLevel > 2;
    z_stream z = {};
    if (deflateInit2(&z, nLevel, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    {
        *pError = "zlib could not start";
        return false;
    }
    // Two rows of the image (this one and the one above), the filtered candidates with their
    // filter byte in front, and the deflated bytes of the chunk being filled.
    std::vector<BYTE> rows(2 * (nRowBytes + nBpp));
    std::vector<BYTE> filtered((bAdaptive ? 5 : 1) * (nRowBytes + 1));
    std::vector<BYTE> out(PNG_IDAT_BYTES);
    BYTE *pCur = rows.data() + nBpp, *pPrev = rows.data() + nRowBytes + 2 * nBpp;
    bool bOk = true;
    z.next_out = out.data();
    z.avail_out = (uInt)out.size();
    // Deflate: the bytes at p (NULL with Z_FINISH) into the stream, chunks written as they fill.
    auto Deflate = [&](const BYTE *p, size_t n, int nFlush)
    {
        z.next_in = (Bytef *)p;
        z.avail_in = (uInt)n;
        for (;;)
        {
            int nResult = deflate(&z, nFlush);
            if (nResult == Z_STREAM_ERROR)
            {
                *pError = "zlib failed";
                return false;
            }
            if (z.avail_out == 0 || (nFlush == Z_FINISH && z.avail_out < out.size()))
            {
                if (!WriteChunk(pSink, "IDAT", out.data(), out.size() - z.avail_out))
                    return false;
                z.next_out = out.data();
                z.avail_out = (uInt)out.size();
            }
            if (nFlush == Z_FINISH ? nResult == Z_STREAM_END : z.avail_in == 0 && z.avail_out > 0)
                return true;
        }
    };
    for (int64_t r = 0; r < h && bOk; r++)
    {
        std::swap(pCur, pPrev);
        MakePngRow(job, layout, r, pCur);
        int nBest = bFilter ? FILTER_UP : FILTER_NONE;
        BYTE *pBest = filtered.data();
        if (bAdaptive)
        {
            // libpng's adaptive choice: the filter whose bytes sum least (None counted unsigned
            // too, as the other four).
            uint64_t nBestCost = UINT64_MAX;
            for (int f = FILTER_NONE; f <= FILTER_PAETH; f++)
            {
                BYTE *pOut = filtered.data() + (size_t)f * (nRowBytes + 1);
                pOut[0] = (BYTE)f;
                FilterRow(f, pCur, pPrev, nRowBytes, nBpp, pOut + 1);
                uint64_t nCost = FilterCost(pOut + 1, nRowBytes);
                if (nCost < nBestCost)
                {
                    nBestCost = nCost;
                    nBest = f;
                    pBest = pOut;
                }
            }
        }
        else
        {
            pBest[0] = (BYTE)nBest;
            FilterRow(nBest, pCur, pPrev, nRowBytes, nBpp, pBest + 1);
        }
        bOk = Deflate(pBest, nRowBytes + 1, Z_NO_FLUSH);
        if (bOk && (r % 16 == 15 || r + 1 == h) && !SinkProgress(pSink, r + 1, h))
            bOk = false;
    }
    if (bOk)
        bOk = Deflate(nullptr, 0, Z_FINISH) && WriteChunk(pSink, "IEND", nullptr, 0);
    deflateEnd(&z);
    return bOk;
}
