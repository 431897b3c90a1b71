// The two passes of the Gaussian blur, on the resampling's weights and row kernels: the rows pass
// by 22-bit weights rounded to bytes, then the columns pass by 14-bit weights, every output
// centred on its own sample, the kernel cut at 3 sigma, edges replicated.
//
// Both passes run band by band: each thread keeps the rows-pass rows that its next result rows
// read in a buffer of its own (a few dozen rows, which stay in the processor's cache), so no
// intermediate image is written or read. The result rows replace the source rows in place, each
// source row saved first to a backup that puts the rows back on cancel; a source row is read
// only before its result replaces it. Bands on several threads read the rows around their
// bounds, which their neighbours replace, from copies made before the bands start; those
// rows-pass rows are made by both bands.
//
// Only the first and last nHalf outputs of a direction have weights of their own (folded at the
// edge); every output between takes the same window of 2 x nHalf + 1 taps. So each direction's
// table is built for 2 x nHalf + 1 outputs only: its first and last nHalf rows are the edge
// outputs, its middle row the window of every inner output.
//
// Index:
//   GAUSSDIR, BuildGaussianDir, TapRow       one direction's weights and an output's row of them
//   GAUSSJOB, WindowLow                      one call's shared state, a result row's first tap
//   GAUSSBUFFER, SourceRowOf, RowsPassOf     a slot's rows, one row of the rows pass
//   ColumnsPassOf, GaussianBand, CopyBounds  one result row, a band of them, the bounds' rows
//   GaussianWorkWith, GaussianWork           the blur by a chosen kernel, by the best one

#include "effects.h"
#include "geometry/geometry.h"

#include <math.h>

namespace
{

// GAUSSDIR: the weights of one direction of n samples: the table taps of the edge outputs and the
// inner window (see above), or of every output when the direction is short (nHalf 0 then, and
// nShift 0).
struct GAUSSDIR
{
    RESAMPLETAPS taps;
    int32_t n;
    int32_t nHalf;  // outputs [nHalf, n - nHalf) take row nHalf of taps, from sample o - nHalf
    int32_t nShift; // output o from n - nHalf on: row o - nShift, its samples nShift further on
    bool bInner;    // the table has the inner row
};

// BuildGaussianDir: *pDir for n samples, blur dSigma, nBits-bit weights, its arrays in blocks held
// by starts and weights; false when memory is short.
bool
BuildGaussianDir(int32_t n, double dSigma, int32_t nBits, GAUSSDIR *pDir, WORKBLOCK &starts,
                 WORKBLOCK &weights, WORKBLOCK &scratch)
{
    // Weights are non-zero out to the distance floor(3 sigma) (see BuildGaussianTaps).
    double dHalf = floor(3.0 * dSigma);
    int32_t nHalf = dHalf < (double)n ? (int32_t)dHalf : n;
    pDir->n = n;
    if (n > 2 * nHalf + 1)
    {
        if (!BuildGaussianTaps(2 * nHalf + 1, dSigma, nBits, &pDir->taps, starts, weights, scratch))
            return false;
        // The middle row is a whole window from sample 0: the outputs between take it.
        if (pDir->taps.nTaps == 2 * nHalf + 1 && pDir->taps.pStart[nHalf] == 0)
        {
            pDir->nHalf = nHalf;
            pDir->nShift = n - pDir->taps.nOut;
            pDir->bInner = true;
            return true;
        }
    }
    pDir->nHalf = pDir->nShift = 0;
    pDir->bInner = false;
    return BuildGaussianTaps(n, dSigma, nBits, &pDir->taps, starts, weights, scratch);
}

// TapRow: the row of pDir->taps that output o takes, its samples *pOffset further on.
inline int32_t
TapRow(const GAUSSDIR *pDir, int32_t o, int32_t *pOffset)
{
    *pOffset = 0;
    if (!pDir->bInner || o < pDir->nHalf)
        return o;
    if (o >= pDir->n - pDir->nHalf)
    {
        *pOffset = pDir->nShift;
        return o - pDir->nShift;
    }
    *pOffset = o - pDir->nHalf;
    return pDir->nHalf;
}

// GAUSSJOB: what the bands of one call share.
struct GAUSSJOB
{
    const DIBVIEW *pSrc; // the image, its rows replaced by the result
    BYTE *pBackup;       // its rows as they were, each saved before it is replaced
    int32_t nBytesPerPixel;
    int32_t nRowBytes;   // bytes of a row that hold pixels
    int32_t nKernel;     // RESAMPLE_KERNEL_...
    GAUSSDIR across;     // the rows pass: one output a column
    GAUSSDIR down;       // the columns pass: one output a row
    int32_t nBufferRows; // rows of a slot's buffer
    ptrdiff_t nBufferStep;
    // Bands of nBandRows rows on several threads: the rows [WindowLow(b), WindowLow(b - 1) +
    // nTaps) around the bound b = k x nBandRows (k = 1, 2, ...) of two bands, copied before the
    // bands start, at pBounds + ((k - 1) x nTaps + i) x nBufferStep for the i-th of them; nullptr
    // on one thread.
    int32_t nBandRows;
    const BYTE *pBounds;
    ROWFINISHPROC pfnFinish;
    const void *pFinishContext;
};

// WindowLow: the first source row of result row y's taps.
inline int32_t
WindowLow(const GAUSSJOB *pJob, int32_t y)
{
    int32_t nOffset, nRow = TapRow(&pJob->down, y, &nOffset);
    return nOffset + pJob->down.taps.pStart[nRow];
}

// GAUSSBUFFER: one slot's window of rows-pass rows (nBufferRows of them), kept from one band of
// the slot to the next.
struct alignas(64) GAUSSBUFFER // a cache line of its own: each thread updates its own
{
    ROWWINDOW window;
    BYTE *pScratch; // a source row with ROW_SLACK bytes after it
};

// SourceRowOf: memory row r of the source as the rows pass reads it for the band [nBegin, nEnd):
// a row outside it from the copies of the bounds' rows; else the row itself, or a copy in
// pBuffer's scratch for the rows less than ROW_SLACK bytes from the end of the block (the vector
// kernels' whole loads read past the pixels).
const BYTE *
SourceRowOf(const GAUSSJOB *pJob, const GAUSSBUFFER *pBuffer, int32_t r, int32_t nBegin,
            int32_t nEnd)
{
    const DIBVIEW *pSrc = pJob->pSrc;
    if (pJob->pBounds && (r < nBegin || r >= nEnd))
    {
        int32_t nBound = r < nBegin ? nBegin : nEnd;
        int32_t k = nBound / pJob->nBandRows, i = r - WindowLow(pJob, nBound);
        return pJob->pBounds + ((ptrdiff_t)(k - 1) * pJob->down.taps.nTaps + i) * pJob->nBufferStep;
    }
    const BYTE *pRow = pSrc->pBits + (ptrdiff_t)r * pSrc->nStride;
    if ((int64_t)(pSrc->nHeight - r) * pSrc->nStride - pJob->nRowBytes >= ROW_SLACK)
        return pRow;
    memcpy(pBuffer->pScratch, pRow, (size_t)pJob->nRowBytes);
    return pBuffer->pScratch;
}

// RowsPassOf: the rows pass of source row r into pOut for the band [nBegin, nEnd): the edge
// outputs by the table's rows, the inner ones as one sliding sum of the row.
void
RowsPassOf(const GAUSSJOB *pJob, const GAUSSBUFFER *pBuffer, int32_t r, int32_t nBegin,
           int32_t nEnd, BYTE *pOut)
{
    const GAUSSDIR *pDir = &pJob->across;
    const RESAMPLETAPS *pTaps = &pDir->taps;
    const BYTE *pRow = SourceRowOf(pJob, pBuffer, r, nBegin, nEnd);
    int32_t nBpp = pJob->nBytesPerPixel, nHalf = pDir->nHalf;
    // The edges by the AVX2 kernels where the AVX-512 one is chosen.
    int32_t nEdgeKernel =
        pJob->nKernel == RESAMPLE_KERNEL_PLAIN ? RESAMPLE_KERNEL_PLAIN : RESAMPLE_KERNEL_AVX2;
    if (!pDir->bInner)
    {
        HorizontalRange(nEdgeKernel, pTaps, nBpp, pRow, pOut, 0, pTaps->nOut);
        return;
    }
    ptrdiff_t nShift = (ptrdiff_t)pDir->nShift * nBpp;
    HorizontalRange(nEdgeKernel, pTaps, nBpp, pRow, pOut, 0, nHalf);
    HorizontalRange(nEdgeKernel, pTaps, nBpp, pRow + nShift, pOut + nShift, pTaps->nOut - nHalf,
                    pTaps->nOut);
    const int32_t *pW = pTaps->pWeights + (ptrdiff_t)nHalf * pTaps->nTaps;
    BYTE *pInner = pOut + (ptrdiff_t)nHalf * nBpp;
    int32_t nBytes = (pDir->n - 2 * nHalf) * nBpp;
#if LUMO_CPU_X86
    if (pJob->nKernel == RESAMPLE_KERNEL_AVX512)
    {
        SymmetricSumAvx512(pW, pTaps->nTaps, pTaps->nBits, true, pRow, nBpp, pInner, 0, nBytes);
        return;
    }
#endif
    SpanRow(nEdgeKernel, pW, pTaps->nTaps, pTaps->nBits, pRow, nBpp, pInner, nBytes);
}

// ColumnsPassOf: result row y into pOut from the rows-pass rows of its taps, the first of them at
// pWindow.
void
ColumnsPassOf(const GAUSSJOB *pJob, const BYTE *pWindow, int32_t y, BYTE *pOut)
{
    const RESAMPLETAPS *pTaps = &pJob->down.taps;
    int32_t nOffset, nRow = TapRow(&pJob->down, y, &nOffset);
    // Row i of the table's samples at pRows + i x step.
    const BYTE *pRows = pWindow - (ptrdiff_t)pTaps->pStart[nRow] * pJob->nBufferStep;
#if LUMO_CPU_X86
    if (pJob->nKernel == RESAMPLE_KERNEL_AVX512 && pJob->down.bInner && nRow == pJob->down.nHalf)
    {
        SymmetricSumAvx512(pTaps->pWeights + (ptrdiff_t)nRow * pTaps->nTaps, pTaps->nTaps,
                           pTaps->nBits, false, pRows, pJob->nBufferStep, pOut, 0, pJob->nRowBytes);
        return;
    }
#endif
    VerticalRowWith(pJob->nKernel == RESAMPLE_KERNEL_PLAIN ? RESAMPLE_KERNEL_PLAIN
                                                           : RESAMPLE_KERNEL_AVX2,
                    pTaps, nRow, pRows, pJob->nBufferStep, pOut, pJob->nRowBytes);
}

// GaussianBand: result rows [nBegin, nEnd) with the slot's buffer: for each, the rows pass of the
// rows its taps read that the window does not hold yet (FillRowWindow), then the source row saved
// and replaced by the columns pass, the finish and the cleared padding.
void
GaussianBand(const GAUSSJOB *pJob, GAUSSBUFFER &buffer, int32_t nBegin, int32_t nEnd)
{
    int32_t nStride = pJob->pSrc->nStride;
    for (int32_t y = nBegin; y < nEnd; y++)
    {
        int32_t nLow = WindowLow(pJob, y);
        const BYTE *pWindow = FillRowWindow(&buffer.window, pJob->nBufferRows, pJob->nBufferStep,
                                            nLow, nLow + pJob->down.taps.nTaps,
                                            [&](int32_t r, BYTE *pRow)
                                            { RowsPassOf(pJob, &buffer, r, nBegin, nEnd, pRow); });
        BYTE *pOut = pJob->pSrc->pBits + (ptrdiff_t)y * nStride;
        BYTE *pSaved = pJob->pBackup + (ptrdiff_t)y * nStride;
        memcpy(pSaved, pOut, (size_t)nStride);
        ColumnsPassOf(pJob, pWindow, y, pOut);
        if (pJob->pfnFinish)
            pJob->pfnFinish(pJob->pFinishContext, pSaved, pOut);
        memset(pOut + pJob->nRowBytes, 0, (size_t)(nStride - pJob->nRowBytes));
    }
}

// CopyBounds: the rows around the bounds [nFrom, nTo) (k = 1, 2, ...) into pBounds (see
// GAUSSJOB).
void
CopyBounds(const GAUSSJOB *pJob, BYTE *pBounds, int32_t nFrom, int32_t nTo)
{
    const DIBVIEW *pSrc = pJob->pSrc;
    for (int32_t k = nFrom; k < nTo; k++)
    {
        int32_t nBound = k * pJob->nBandRows;
        int32_t nLow = WindowLow(pJob, nBound);
        int32_t nHigh = WindowLow(pJob, nBound - 1) + pJob->down.taps.nTaps;
        for (int32_t r = nLow; r < nHigh; r++)
            memcpy(pBounds +
                       ((ptrdiff_t)(k - 1) * pJob->down.taps.nTaps + r - nLow) * pJob->nBufferStep,
                   pSrc->pBits + (ptrdiff_t)r * pSrc->nStride, (size_t)pJob->nRowBytes);
    }
}

} // namespace

// GaussianWorkWith: GaussianWork by kernel nKernel (RESAMPLE_KERNEL_...; its edges by the AVX2
// kernels when it is the AVX-512 one), which must run here.
FRAMESTATUS
GaussianWorkWith(int32_t nKernel, const DIBVIEW &src, BYTE *pBackup, double dSigma,
                 ROWFINISHPROC pfnFinish, const void *pContext)
{
    GAUSSJOB job = {};
    WORKBLOCK acrossStarts, acrossWeights, downStarts, downWeights, fold, groups, buffers, bounds;
    GAUSSBUFFER *pBuffers = nullptr;
    int32_t nBpp = src.nBitCount == 24 ? 3 : 1, H = src.nHeight;
    job.pSrc = &src;
    job.nBytesPerPixel = nBpp;
    job.nRowBytes = src.nWidth * nBpp;
    job.nKernel = nKernel;
    if (!BuildGaussianDir(src.nWidth, dSigma, COLUMN_BITS, &job.across, acrossStarts, acrossWeights,
                          fold) ||
        (nKernel != RESAMPLE_KERNEL_PLAIN &&
         !BuildResampleGroups(&job.across.taps, nBpp, groups)) ||
        !BuildGaussianDir(H, dSigma, ROW_BITS, &job.down, downStarts, downWeights, fold))
        return FRAME_MEMORY;
    fold.Free();
    job.pBackup = pBackup;
    job.pfnFinish = pfnFinish;
    job.pFinishContext = pContext;

    // Bands of whole rows: one row on one thread (a slot's buffer goes on from row to row), else
    // about three a thread; each band makes nTaps - 1 rows-pass rows that its neighbour makes
    // too, so bands are at least 4 x nTaps rows long.
    int32_t nTaps = job.down.taps.nTaps;
    int64_t nWorkBytes = (int64_t)job.nRowBytes * H * (job.across.taps.nTaps + nTaps);
    int32_t nThreads = PlanLoopThreads(H, 1, nWorkBytes), nBandRows = 1;
    if (nThreads > 1)
    {
        int64_t nRows = (H + 3 * (int64_t)nThreads - 1) / (3 * (int64_t)nThreads);
        nBandRows = (int32_t)(nRows > 4 * (int64_t)nTaps ? nRows : 4 * (int64_t)nTaps);
        int32_t nPlanned = PlanLoopThreads(H, nBandRows, nWorkBytes);
        nThreads = nPlanned < nThreads ? nPlanned : nThreads;
    }
    // A buffer holds a result row's taps and as many rows again (at least 24 more), no more than
    // a band and its taps need, at most the image's rows; the buffers together hold at most twice
    // the image's rows.
    int64_t nBufferRows = 2 * (int64_t)nTaps + 24;
    if (nThreads > 1 && nBandRows + (int64_t)nTaps - 1 < nBufferRows)
        nBufferRows = nBandRows + (int64_t)nTaps - 1;
    job.nBufferRows = (int32_t)(nBufferRows < H ? nBufferRows : H);
    int64_t nMost = 2 * (int64_t)H / job.nBufferRows;
    nThreads = nThreads < nMost ? nThreads : (int32_t)(nMost > 1 ? nMost : 1);
    // A buffer row, and a copied row of the bounds with its slack.
    job.nBufferStep = (ptrdiff_t)((job.nRowBytes + ROW_SLACK + 63) & ~63);
    // A slot: its buffer's rows, then a source row with its slack.
    int64_t nSlotBytes =
        ((int64_t)job.nBufferRows * job.nBufferStep + job.nRowBytes + ROW_SLACK + 63) &
        ~(int64_t)63;
    // The slots' bounds, then their rows, from the block's first 64-byte boundary.
    int64_t nHead = (int64_t)nThreads * (int64_t)sizeof(GAUSSBUFFER);
    if (!buffers.AllocRaw(64 + nHead + nSlotBytes * nThreads))
        return FRAME_MEMORY;
    pBuffers = (GAUSSBUFFER *)(((uintptr_t)buffers.pMem + 63) & ~(uintptr_t)63);
    for (int32_t t = 0; t < nThreads; t++)
    {
        ROWWINDOW *pWindow = &pBuffers[t].window;
        pWindow->pRows = (BYTE *)pBuffers + nHead + (ptrdiff_t)t * nSlotBytes;
        pWindow->nFirst = pWindow->nCount = 0;
        pBuffers[t].pScratch = pWindow->pRows + (ptrdiff_t)job.nBufferRows * job.nBufferStep;
    }
    job.nBandRows = nBandRows;
    int32_t nBounds = (H + nBandRows - 1) / nBandRows - 1;
    if (nThreads > 1 && nBounds > 0)
    {
        if (!bounds.AllocRaw((int64_t)nBounds * nTaps * job.nBufferStep))
            return FRAME_MEMORY;
        BYTE *pBounds = bounds.pMem;
        ForEachBand(
            nBounds, 1, nThreads,
            [&](int32_t nBegin, int32_t nEnd, int32_t)
            {
                CopyBounds(&job, pBounds, nBegin + 1, nEnd + 1);
                return true;
            },
            NoProgress());
        job.pBounds = pBounds;
    }

    if (ForEachBand(
            H, nBandRows, nThreads,
            [&](int32_t nBegin, int32_t nEnd, int32_t nSlot)
            {
                GaussianBand(&job, pBuffers[nSlot], nBegin, nEnd);
                return true;
            },
            ProgressOfRow(H),
            [&](int32_t nBegin, int32_t nEnd, int32_t)
            {
                int64_t nFrom = (int64_t)nBegin * src.nStride;
                memcpy(src.pBits + nFrom, pBackup + nFrom,
                       (size_t)((nEnd - nBegin) * (int64_t)src.nStride));
            }) != LOOP_DONE)
        return FRAME_CANCELLED;
    PercentDlgProcess(100);
    return FRAME_OK;
}

// GaussianWork: see effects.h.
FRAMESTATUS
GaussianWork(const DIBVIEW &src, BYTE *pBackup, double dSigma, ROWFINISHPROC pfnFinish,
             const void *pContext)
{
    int32_t nKernel = UseAvx2() ? RESAMPLE_KERNEL_AVX2 : RESAMPLE_KERNEL_PLAIN;
#if LUMO_CPU_X86
    if (CpuHasAvx512Vnni() && UseAvx2())
        nKernel = RESAMPLE_KERNEL_AVX512;
#endif
    return GaussianWorkWith(nKernel, src, pBackup, dSigma, pfnFinish, pContext);
}
