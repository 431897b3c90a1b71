// LumoImageSize: nearest-neighbour resize of 1-, 4-, 8- and 24-bit images, independently in
// each direction. Every result pixel is a copy of one source pixel, chosen with single-precision
// scale factors and truncation, anchored at the bottom-left pixel; the colour table is carried
// over unchanged.

#include "geometry.h"
#include "pool.h"

#include <math.h>

#if LUMO_CPU_X86
#include <immintrin.h>
#endif

namespace
{

// COLUMNSCALE: a scale factor held exactly as nFactor / 2^nShift (a float's 24-bit significand
// and its exponent), so that trunc(x x scale) is an integer product and a shift.
struct COLUMNSCALE
{
    int64_t nFactor;
    int32_t nShift; // may be negative: the factor is then nFactor x 2^-nShift
    int32_t nLimit; // indices stay below it
};

// ColumnScaleOf: fScale as a COLUMNSCALE whose indices stay below nLimit.
COLUMNSCALE
ColumnScaleOf(float fScale, int32_t nLimit)
{
    int nExponent = 0;
    float fSignificand = frexpf(fScale, &nExponent); // fScale = fSignificand x 2^nExponent
    COLUMNSCALE scale;
    scale.nFactor = (int64_t)ldexpf(fSignificand, 24);
    scale.nShift = 24 - nExponent;
    scale.nLimit = nLimit;
    return scale;
}

// ScaledColumn: ScaledIndex(x, fScale, nLimit) for the COLUMNSCALE of fScale and nLimit: both
// truncate the exact product (at most 31 + 24 bits).
inline int32_t
ScaledColumn(const COLUMNSCALE &scale, int32_t x)
{
    int64_t nProduct = (int64_t)x * scale.nFactor;
    int64_t n = scale.nShift >= 0 ? nProduct >> scale.nShift : nProduct << -scale.nShift;
    return n < scale.nLimit ? (int32_t)n : scale.nLimit - 1;
}

// FillColumnBand: pMap[x - nFrom] = the source column of result column x, for x in [nFrom, nTo).
void
FillColumnBand(const COLUMNSCALE &scale, int32_t *pMap, int32_t nFrom, int32_t nTo)
{
    for (int32_t x = nFrom; x < nTo; x++)
        pMap[x - nFrom] = ScaledColumn(scale, x);
}

// NEARESTSTEP: one vector step of an 8- or 24-bit result row: it gathers its pixels from the
// window of source bytes at nSrcOffset and stores a whole vector at its first result byte, of
// which the first nDstBytes are its pixels (the step after it, or the plain tail, writes the rest
// again).
struct NEARESTSTEP
{
    int32_t nSrcOffset;
    int32_t nDstBytes;
};

// NEARESTPLAN: the vector steps that every result row of one call takes, the column map being
// the same for each: result pixels [0, nCovered) in nSteps steps of kernel nKernel, step s
// gathering by the nIndexBytes of pIndex from s x nIndexBytes on; the other pixels by the plain
// loop. nSteps 0: the plain loop does the whole row.
struct NEARESTPLAN
{
    int32_t nKernel;
    int32_t nSteps;
    int32_t nCovered;
    int32_t nIndexBytes;
    const NEARESTSTEP *pSteps;
    const BYTE *pIndex;
};

// NEARESTSHAPE: what a vector kernel of the resize gathers in one step: nVector result bytes
// (each stored whole) from a window of nWindow source bytes (all of them loaded), by
// nIndexBytes of gathering indices.
struct NEARESTSHAPE
{
    int32_t nVector;
    int32_t nWindow;
    int32_t nIndexBytes;
};

// The shapes by kernel: none for the plain loop; SSSE3: two 16-byte shuffles over the two halves
// of a 32-byte window; AVX-512 VBMI: one 64-byte permute of two registers over a 128-byte window.
const NEARESTSHAPE NEAREST_SHAPES[] = {{0, 0, 0}, {16, 32, 32}, {64, 128, 64}};

// A plan is kept where its steps average at least this many pixels (below it, windows that hold
// few pixels cost more than the plain loop's loads) and its indices take at most as many bytes
// as a whole column map may.
const int32_t NEAREST_MIN_STEP_PIXELS = 4;

// RESIZESTATE: the working values of one call, on the call's stack.
struct RESIZESTATE
{
    int32_t *pColumnMap;  // source column of each result column, or one band of them per slot
    int32_t nMapColumns;  // W, or the band a slot's map holds, refilled for each row it samples
    COLUMNSCALE columns;  // the source column of a result column
    int32_t nWordPixels;  // 24 bits: result pixels [0, nWordPixels) move as 4-byte words
    int32_t nSrcStride;   // S
    int32_t nDstStride;   // T
    int32_t nRowBytes;    // the bytes of a result row that hold pixels
    const BYTE *pSrcBits; // source memory row 0
    BYTE *pDstBits;       // work memory row 0
    float fScaleY;        // sy = h / V
    NEARESTPLAN plan;     // 8 and 24 bits: the vector steps of each row
};

// Columns of one band of the column map, a multiple of 8: where the whole map would be larger
// than the result or than RESIZE_MAP_WHOLE_BYTES, each thread's map holds one band of this many
// columns instead, refilled for each row it samples, so that the memory a resize needs is the
// result and a bounded amount.
const int32_t RESIZE_MAP_BAND = 16384;
const int64_t RESIZE_MAP_WHOLE_BYTES = 4 << 20;

// BandMap: the map that the thread of slot nSlot reads: the whole map, or its own band.
int32_t *
BandMap(const RESIZESTATE *pState, int32_t W, int32_t nSlot)
{
    return pState->nMapColumns < W ? pState->pColumnMap + (ptrdiff_t)nSlot * pState->nMapColumns
                                   : pState->pColumnMap;
}

// Result pixels [x0, x1) of one row from source row pFrom, into result row pTo, pMap[x - x0]
// being the source column of result column x; x0 is a multiple of 8.
typedef void (*SAMPLEBANDFN)(const RESIZESTATE *pState, BYTE *pTo, const BYTE *pFrom,
                             const int32_t *pMap, int32_t x0, int32_t x1);

// SampleBand1: 1 bit; each byte built from its 8 (or fewer) pixels, 0 past the last.
void
SampleBand1(const RESIZESTATE *, BYTE *pTo, const BYTE *pFrom, const int32_t *pMap, int32_t x0,
            int32_t x1)
{
    for (int32_t xByte = x0; xByte < x1; xByte += 8)
    {
        int32_t nByteEnd = x1 - xByte < 8 ? x1 : xByte + 8;
        uint32_t nByte = 0;
        for (int32_t x = xByte; x < nByteEnd; x++)
        {
            int32_t u = pMap[x - x0];
            nByte |= (uint32_t)((pFrom[u >> 3] >> (7 - (u & 7))) & 1) << (7 - (x & 7));
        }
        pTo[xByte >> 3] = (BYTE)nByte;
    }
}

// SampleBand4: 4 bits, two pixels per byte, a 0 low nibble after an odd last pixel.
void
SampleBand4(const RESIZESTATE *, BYTE *pTo, const BYTE *pFrom, const int32_t *pMap, int32_t x0,
            int32_t x1)
{
    for (int32_t x = x0; x < x1; x += 2)
    {
        int32_t u = pMap[x - x0];
        uint32_t nByte = (u & 1 ? pFrom[u >> 1] & 0x0F : pFrom[u >> 1] >> 4) << 4;
        if (x + 1 < x1)
        {
            u = pMap[x + 1 - x0];
            nByte |= u & 1 ? pFrom[u >> 1] & 0x0F : pFrom[u >> 1] >> 4;
        }
        pTo[x >> 1] = (BYTE)nByte;
    }
}

// SampleBand8: 8 bits, a byte per pixel.
void
SampleBand8(const RESIZESTATE *, BYTE *pTo, const BYTE *pFrom, const int32_t *pMap, int32_t x0,
            int32_t x1)
{
    BYTE *pOut = pTo + x0;
    int32_t n = x1 - x0;
#pragma GCC unroll 4
    for (int32_t i = 0; i < n; i++)
        pOut[i] = pFrom[pMap[i]];
}

// SampleBand24: 24 bits. Pixels move as 4-byte words while the fourth byte read is still inside
// the source row and the fourth byte written is overwritten by the next pixel (pixels below
// nWordPixels); the others go byte by byte.
void
SampleBand24(const RESIZESTATE *pState, BYTE *pTo, const BYTE *pFrom, const int32_t *pMap,
             int32_t x0, int32_t x1)
{
    BYTE *pOut = pTo + 3 * (ptrdiff_t)x0;
    int32_t n = x1 - x0;
    int32_t nWords = pState->nWordPixels - x0;
    nWords = nWords < 0 ? 0 : (nWords > n ? n : nWords);
    int32_t i = 0;
#pragma GCC unroll 4
    for (; i < nWords; i++)
    {
        uint32_t v;
        memcpy(&v, pFrom + 3 * (ptrdiff_t)pMap[i], 4);
        memcpy(pOut + 3 * (ptrdiff_t)i, &v, 4);
    }
    for (; i < n; i++)
    {
        const BYTE *pPixel = pFrom + 3 * (ptrdiff_t)pMap[i];
        pOut[3 * i] = pPixel[0];
        pOut[3 * i + 1] = pPixel[1];
        pOut[3 * i + 2] = pPixel[2];
    }
}

#if LUMO_CPU_X86
// NearestStepsSsse3: the steps of plan from source row pFrom into result row pTo, 16 bytes a
// step: each half of the step's 32-byte window shuffled by its own indices (0x80 where the other
// half has the byte), the two ORed.
__attribute__((target("ssse3"))) void
NearestStepsSsse3(const NEARESTPLAN &plan, const BYTE *pFrom, BYTE *pTo)
{
    const __m128i *pIndex = (const __m128i *)plan.pIndex;
    for (int32_t s = 0; s < plan.nSteps; s++, pIndex += 2)
    {
        const BYTE *q = pFrom + plan.pSteps[s].nSrcOffset;
        __m128i v = _mm_or_si128(
            _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)q), _mm_loadu_si128(pIndex)),
            _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(q + 16)),
                             _mm_loadu_si128(pIndex + 1)));
        _mm_storeu_si128((__m128i *)pTo, v);
        pTo += plan.pSteps[s].nDstBytes;
    }
}

// NearestStepsAvx512: the steps of plan from source row pFrom into result row pTo, 64 bytes a
// step by one byte permute of the step's 128-byte window (AVX-512 VBMI).
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void
NearestStepsAvx512(const NEARESTPLAN &plan, const BYTE *pFrom, BYTE *pTo)
{
    const BYTE *pIndex = plan.pIndex;
    for (int32_t s = 0; s < plan.nSteps; s++, pIndex += 64)
    {
        const BYTE *q = pFrom + plan.pSteps[s].nSrcOffset;
        __m512i v = _mm512_permutex2var_epi8(_mm512_loadu_si512(q), _mm512_loadu_si512(pIndex),
                                             _mm512_loadu_si512(q + 64));
        _mm512_storeu_si512(pTo, v);
        pTo += plan.pSteps[s].nDstBytes;
    }
}
#endif

// SampleBandPlanned: a whole 8- or 24-bit row, the pixels of the plan's steps by its vector
// kernel, the rest by pfnRest.
template <SAMPLEBANDFN pfnRest>
void
SampleBandPlanned(const RESIZESTATE *pState, BYTE *pTo, const BYTE *pFrom, const int32_t *pMap,
                  int32_t x0, int32_t x1)
{
    const NEARESTPLAN &plan = pState->plan;
#if LUMO_CPU_X86
    if (plan.nKernel == NEAREST_KERNEL_AVX512)
        NearestStepsAvx512(plan, pFrom, pTo);
    else if (plan.nKernel == NEAREST_KERNEL_SSSE3)
        NearestStepsSsse3(plan, pFrom, pTo);
#endif
    pfnRest(pState, pTo, pFrom, pMap + (plan.nCovered - x0), plan.nCovered, x1);
}

// PlanNearestSteps: the steps of the kernel of shape for result rows of nDstWidth pixels of
// nPixelBytes, pMap the column map, source rows of nSrcStride readable bytes and result rows of
// nRowBytes: each step takes as many pixels as its vector holds and its window spans, from the
// first pixel on while the step's window lies inside the source row and its store inside the
// result row. Writes the steps and their indices where pSteps is given (pIndex holding
// shape.nIndexBytes for each); returns the count, the pixels they cover in *pnCovered.
int32_t
PlanNearestSteps(const NEARESTSHAPE &shape, const int32_t *pMap, int32_t nDstWidth,
                 int32_t nPixelBytes, int32_t nSrcStride, int32_t nRowBytes, NEARESTSTEP *pSteps,
                 BYTE *pIndex, int32_t *pnCovered)
{
    int32_t nMost = shape.nVector / nPixelBytes;
    int32_t nSteps = 0, x = 0;
    while (x < nDstWidth && (int64_t)nPixelBytes * pMap[x] + shape.nWindow <= nSrcStride &&
           (int64_t)nPixelBytes * x + shape.nVector <= nRowBytes)
    {
        int32_t n = 1;
        while (n < nMost && x + n < nDstWidth &&
               nPixelBytes * (pMap[x + n] - pMap[x] + 1) <= shape.nWindow)
            n++;
        if (pSteps)
        {
            pSteps[nSteps] = {nPixelBytes * pMap[x], nPixelBytes * n};
            BYTE *pStep = pIndex + (ptrdiff_t)nSteps * shape.nIndexBytes;
            // Byte j of the store is byte j mod nPixelBytes of the step's pixel j / nPixelBytes;
            // bytes past its pixels gather 0. A window byte i is index i of the 64-byte permute,
            // or of the shuffle of its 16-byte half.
            for (int32_t j = 0; j < shape.nVector; j++)
            {
                int32_t i =
                    j < n * nPixelBytes
                        ? nPixelBytes * (pMap[x + j / nPixelBytes] - pMap[x]) + j % nPixelBytes
                        : -1;
                if (shape.nVector == 64)
                    pStep[j] = (BYTE)(i < 0 ? 0 : i);
                else
                {
                    pStep[j] = (BYTE)(i < 0 || i >= 16 ? 0x80 : i);
                    pStep[16 + j] = (BYTE)(i < 16 ? 0x80 : i - 16);
                }
            }
        }
        nSteps++;
        x += n;
    }
    *pnCovered = x;
    return nSteps;
}

// PlanNearestRows: pState->plan for kernel nKernel from the whole column map of nDstWidth
// columns, its steps and indices in blocks held by steps and index: kept where its steps
// average nMinStepPixels or more and its indices fit RESIZE_MAP_WHOLE_BYTES, else (and for the
// plain kernel) no steps. False when memory is short.
bool
PlanNearestRows(RESIZESTATE *pState, int32_t nKernel, int32_t nDstWidth, int32_t nPixelBytes,
                int32_t nMinStepPixels, WORKBLOCK &steps, WORKBLOCK &index)
{
    NEARESTPLAN &plan = pState->plan;
    const NEARESTSHAPE &shape = NEAREST_SHAPES[nKernel];
    plan = NEARESTPLAN{NEAREST_KERNEL_PLAIN, 0, 0, shape.nIndexBytes, nullptr, nullptr};
    if (nKernel == NEAREST_KERNEL_PLAIN)
        return true;
    int32_t nCovered = 0;
    int32_t nSteps =
        PlanNearestSteps(shape, pState->pColumnMap, nDstWidth, nPixelBytes, pState->nSrcStride,
                         pState->nRowBytes, nullptr, nullptr, &nCovered);
    if (nSteps == 0 || nCovered < (int64_t)nSteps * nMinStepPixels ||
        (int64_t)nSteps * shape.nIndexBytes > RESIZE_MAP_WHOLE_BYTES)
        return true;
    if (!steps.AllocRaw((int64_t)nSteps * (int64_t)sizeof(NEARESTSTEP)) ||
        !index.AllocRaw((int64_t)nSteps * shape.nIndexBytes))
        return false;
    PlanNearestSteps(shape, pState->pColumnMap, nDstWidth, nPixelBytes, pState->nSrcStride,
                     pState->nRowBytes, (NEARESTSTEP *)steps.pMem, index.pMem, &nCovered);
    plan = NEARESTPLAN{
        nKernel, nSteps, nCovered, shape.nIndexBytes, (const NEARESTSTEP *)steps.pMem, index.pMem};
    return true;
}

// WordPixels24: how many result pixels of a W-pixel 24-bit row from a source row of nSrcStride
// bytes may move as words: not the last of the row, and reading no byte past the row (the source
// columns rise with the result's, so these are a prefix of the row).
int32_t
WordPixels24(const COLUMNSCALE &columns, int32_t W, int32_t nSrcStride)
{
    int32_t nSrcLast = (int32_t)(((int64_t)nSrcStride - 4) / 3);
    // The first n pixels may move when pixel n - 1 may: search the largest such n below W.
    int32_t nLow = 0, nHigh = W - 1;
    while (nLow < nHigh)
    {
        int32_t nMid = nLow + (nHigh - nLow + 1) / 2;
        if (ScaledColumn(columns, nMid - 1) <= nSrcLast)
            nLow = nMid;
        else
            nHigh = nMid - 1;
    }
    return nLow;
}

// ScaleRows: result rows nBegin ... nEnd - 1 of W pixels from the h source rows, on the thread of
// slot nSlot, band by band of the column map. A result row that samples the same source row as
// the one before it in the same run is the same row, so it is copied.
void
ScaleRows(const RESIZESTATE *pState, SAMPLEBANDFN pfnSample, int32_t h, int32_t W, int32_t nBegin,
          int32_t nEnd, int32_t nSlot)
{
    int32_t *pMap = BandMap(pState, W, nSlot);
    int32_t nBand = pState->nMapColumns;
    int32_t rPrevious = -1;
    for (int32_t y = nBegin; y < nEnd; y++)
    {
        int32_t r = ScaledIndex(y, pState->fScaleY, h);
        const BYTE *pFrom = pState->pSrcBits + (ptrdiff_t)r * pState->nSrcStride;
        BYTE *pTo = pState->pDstBits + (ptrdiff_t)y * pState->nDstStride;
        if (r == rPrevious)
            memcpy(pTo, pTo - pState->nDstStride, (size_t)pState->nRowBytes);
        else
            for (int32_t xb = 0; xb < W; xb += nBand)
            {
                int32_t nBandEnd = W - xb < nBand ? W : xb + nBand;
                if (nBand < W)
                    FillColumnBand(pState->columns, pMap, xb, nBandEnd);
                pfnSample(pState, pTo, pFrom, pMap, xb, nBandEnd);
            }
        rPrevious = r;
    }
}

// IsResizeDepth: whether the resize has kernels for nBitCount.
bool
IsResizeDepth(int32_t nBitCount)
{
    return nBitCount == 1 || nBitCount == 4 || nBitCount == 8 || nBitCount == 24;
}

// AcceptResize: the depth test, made as soon as the dialog is open and before anything is
// allocated.
FRAMESTATUS
AcceptResize(const DIBVIEW &src)
{
    return IsResizeDepth(src.nBitCount) ? FRAME_OK : FRAME_DEPTH;
}

// ResizeWork: the locked image src scaled to nDstWidth x nDstHeight in a new block, unlocked,
// in *phResult. FRAME_OK when complete; src is never written and no work block survives.
FRAMESTATUS
ResizeWork(const DIBVIEW &src, int32_t nDstWidth, int32_t nDstHeight, HGLOBAL *phResult)
{
    RESIZESTATE state;
    SAMPLEBANDFN pfnSample = nullptr;
    WORKBLOCK work, columnMap, steps, index;
    int32_t nHeaderBytes = src.nHeaderBytes;
    int64_t nDstStride = DibStride64(src.nBitCount, nDstWidth);
    // Sizes that no block of the library can hold are refused before anything is allocated.
    if (nDstStride > (DIB_MAX_BYTES - nHeaderBytes) / nDstHeight ||
        (int64_t)nDstWidth * 4 > DIB_MAX_BYTES)
        return FRAME_ARGUMENT;
    int64_t nImageBytes = nDstStride * nDstHeight;
    int64_t nRowBytes = ((int64_t)src.nBitCount * nDstWidth + 7) / 8; // the rest is padding
    // The work is the result's bytes and the source rows it samples: a reduction reads more than
    // it writes.
    int64_t nSampledRows = nDstHeight < src.nHeight ? nDstHeight : src.nHeight;
    int32_t nThreads = PlanLoopThreads(nDstHeight, 1, nImageBytes + nSampledRows * src.nStride);
    int64_t nWholeMapBytes = (int64_t)nDstWidth * 4;
    int32_t nMapColumns = nDstWidth;
    if (nDstWidth > RESIZE_MAP_BAND &&
        (nWholeMapBytes > nImageBytes || nWholeMapBytes > RESIZE_MAP_WHOLE_BYTES))
        nMapColumns = RESIZE_MAP_BAND;
    int64_t nMapEntries = nMapColumns < nDstWidth ? (int64_t)nThreads * nMapColumns : nDstWidth;

    // Every byte of the result is written below (rows, their padding, header and table), so the
    // block is not zeroed first.
    if (!work.AllocRaw(nHeaderBytes + nImageBytes))
        return FRAME_MEMORY;
    if (!columnMap.Alloc(nMapEntries * 4))
        return FRAME_MEMORY;
    state.pColumnMap = (int32_t *)columnMap.pMem;
    state.nMapColumns = nMapColumns;
    state.columns = ColumnScaleOf(ScaleFactor(src.nWidth, nDstWidth), src.nWidth);
    if (nMapColumns == nDstWidth)
        FillColumnBand(state.columns, state.pColumnMap, 0, nDstWidth);
    state.nWordPixels = WordPixels24(state.columns, nDstWidth, src.nStride);
    state.nSrcStride = src.nStride;
    state.nDstStride = (int32_t)nDstStride;
    state.nRowBytes = (int32_t)nRowBytes;
    state.pSrcBits = src.pBits;
    state.pDstBits = work.pMem + nHeaderBytes;
    state.fScaleY = ScaleFactor(src.nHeight, nDstHeight);
    state.plan = NEARESTPLAN{};
    // With the whole map, 8- and 24-bit rows take the vector steps of one plan.
    if ((src.nBitCount == 8 || src.nBitCount == 24) && nMapColumns == nDstWidth &&
        !PlanNearestRows(&state, ChosenNearestKernel(src.nBitCount / 8), nDstWidth,
                         src.nBitCount / 8, NEAREST_MIN_STEP_PIXELS, steps, index))
        return FRAME_MEMORY;
    switch (src.nBitCount)
    {
    case 1:
        pfnSample = SampleBand1;
        break;
    case 4:
        pfnSample = SampleBand4;
        break;
    case 8:
        pfnSample = state.plan.nSteps ? SampleBandPlanned<SampleBand8> : SampleBand8;
        break;
    case 24:
        pfnSample = state.plan.nSteps ? SampleBandPlanned<SampleBand24> : SampleBand24;
        break;
    default:
        return FRAME_DEPTH;
    }
    // The result rows go in bands over the threads in force; (100 x y) / height is reported
    // after each and 100 at the end.
    int32_t nDone = ForEachBand(
        nDstHeight, 1, nThreads,
        [&](int32_t nBegin, int32_t nEnd, int32_t nSlot)
        {
            ScaleRows(&state, pfnSample, src.nHeight, nDstWidth, nBegin, nEnd, nSlot);
            for (int32_t y = nBegin; y < nEnd; y++)
                memset(state.pDstBits + (ptrdiff_t)y * nDstStride + nRowBytes, 0,
                       (size_t)(nDstStride - nRowBytes));
            return true;
        },
        ProgressOfRow(nDstHeight));
    if (nDone != LOOP_DONE)
        return FRAME_CANCELLED;
    PercentDlgProcess(100);

    // The work image has the result's layout: with the caller's header and colour table and
    // the new size written in, it is the result.
    memcpy(work.pMem, src.pBlock, (size_t)nHeaderBytes);
    BITMAPINFOHEADER *pbi = (BITMAPINFOHEADER *)work.pMem;
    pbi->biWidth = nDstWidth;
    pbi->biHeight = nDstHeight;
    pbi->biSizeImage = (DWORD)nImageBytes;
    *phResult = work.Release();
    return FRAME_OK;
}

} // namespace

// ScaleFactor: n / nTo rounded once to single precision (the quotient of two 32-bit integers in
// extended precision never lies on a rounding boundary of a float unless it is one).
float
ScaleFactor(int32_t n, int32_t nTo)
{
    return (float)((long double)n / (long double)nTo);
}

// ScaledIndex: trunc(i x fScale), the product formed exactly, held below nLimit: for requests
// past 2^25 pixels the rounded scale can reach one pixel past the source's last.
int32_t
ScaledIndex(int32_t i, float fScale, int32_t nLimit)
{
    int64_t n = (int64_t)((long double)i * (long double)fScale);
    return n < nLimit ? (int32_t)n : nLimit - 1;
}

// MakeColumnBand: pMap[x - nFrom] = the source column of result column x, for x in [nFrom, nTo),
// nSrcWidth source and nDstWidth result columns (ScaledIndex of x, formed in integers).
void
MakeColumnBand(int32_t *pMap, int32_t nSrcWidth, int32_t nDstWidth, int32_t nFrom, int32_t nTo)
{
    FillColumnBand(ColumnScaleOf(ScaleFactor(nSrcWidth, nDstWidth), nSrcWidth), pMap, nFrom, nTo);
}

// MakeColumnMap: entry x = the source column of result column x, for nSrcWidth source and
// nDstWidth result columns.
void
MakeColumnMap(int32_t *pMap, int32_t nSrcWidth, int32_t nDstWidth)
{
    MakeColumnBand(pMap, nSrcWidth, nDstWidth, 0, nDstWidth);
}

// NearestKernelRuns: whether kernel nKernel of the resize rows runs on this processor.
static bool
NearestKernelRuns(int32_t nKernel)
{
#if LUMO_CPU_X86
    if (nKernel == NEAREST_KERNEL_AVX512)
        return CpuHasAvx512Vbmi();
    if (nKernel == NEAREST_KERNEL_SSSE3)
        return CpuHasSsse3();
#endif
    return nKernel == NEAREST_KERNEL_PLAIN;
}

// ChosenNearestKernel: see geometry.h. The SSSE3 steps of 24-bit rows (five pixels) are not
// faster than the plain loop's word copies at every scale, so they are left to 8-bit rows.
int32_t
ChosenNearestKernel(int32_t nPixelBytes)
{
    if (NearestKernelRuns(NEAREST_KERNEL_AVX512))
        return NEAREST_KERNEL_AVX512;
    if (nPixelBytes == 1 && NearestKernelRuns(NEAREST_KERNEL_SSSE3))
        return NEAREST_KERNEL_SSSE3;
    return NEAREST_KERNEL_PLAIN;
}

// SampleNearestRowWith: see geometry.h.
bool
SampleNearestRowWith(int32_t nKernel, int32_t nPixelBytes, const BYTE *pSrc, int32_t nSrcWidth,
                     int32_t nSrcStride, BYTE *pDst, int32_t nDstWidth)
{
    WORKBLOCK columnMap, steps, index;
    if (!NearestKernelRuns(nKernel) || !columnMap.AllocRaw((int64_t)nDstWidth * 4))
        return false;
    RESIZESTATE state = {};
    state.pColumnMap = (int32_t *)columnMap.pMem;
    state.nMapColumns = nDstWidth;
    state.columns = ColumnScaleOf(ScaleFactor(nSrcWidth, nDstWidth), nSrcWidth);
    FillColumnBand(state.columns, state.pColumnMap, 0, nDstWidth);
    state.nWordPixels = WordPixels24(state.columns, nDstWidth, nSrcStride);
    state.nSrcStride = nSrcStride;
    state.nRowBytes = nPixelBytes * nDstWidth;
    // Every plan is kept, however few pixels its steps take.
    if (!PlanNearestRows(&state, nKernel, nDstWidth, nPixelBytes, 1, steps, index))
        return false;
    SAMPLEBANDFN pfnRest = nPixelBytes == 3 ? SampleBand24 : SampleBand8;
    if (state.plan.nSteps)
        (nPixelBytes == 3
             ? SampleBandPlanned<SampleBand24>
             : SampleBandPlanned<SampleBand8>)(&state, pDst, pSrc, state.pColumnMap, 0, nDstWidth);
    else
        pfnRest(&state, pDst, pSrc, state.pColumnMap, 0, nDstWidth);
    return true;
}

// LumoImageSize: the image of hDib scaled to nWidth x nHeight in a new block, hDib freed; on
// every refusal, failure and cancel hDib itself, unchanged (0 for a handle of 0).
HGLOBAL LUMOFX_CALL
LumoImageSize(HGLOBAL hDib, LUMOPROGARG nProg1, LUMOPROGARG nProg2, int32_t nWidth, int32_t nHeight)
{
    FRAMEPLAN plan = {FRAME_DIALOG_THEN_CHECK, true,
                      nWidth >= 1 && nHeight >= 1 ? FRAME_OK : FRAME_ARGUMENT,
                      "1-, 4-, 8- and 24-bit",
                      "nWidth and nHeight must be 1 or more, nWidth at most 536870911, and the "
                      "result must fit 2147483647 bytes"};
    return RunReplacing(plan, hDib, nProg1, nProg2, AcceptResize,
                        [=](const DIBVIEW &src, HGLOBAL *phResult)
                        { return ResizeWork(src, nWidth, nHeight, phResult); });
}
