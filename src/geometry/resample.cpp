// LumoResample: separable convolution resampling of 1-, 4-, 8- and 24-bit images by five filters.
//
// Each direction has a table of taps (RESAMPLETAPS, resampletaps.cpp): 22-bit weights for the
// rows pass, 14-bit ones for the columns pass, each output's summing to exactly one; every sum is
// an integer, rounded and clamped to 8 bits, so the plain and vector kernels (resamplerows.cpp,
// resampleavx2.cpp) agree to the bit at any thread count.
//
// The rows pass runs first (its results rounded to 8 bits), then the columns pass, result row by
// result row: each thread keeps a window of the rows pass's results that the columns pass reads,
// making each row as it is first needed, so no intermediate image is written or read. A
// direction whose size does not change is copied instead of filtered. Palette images are expanded
// to 24 bits (grey 8-bit ones to their grey levels) row by row as the rows pass reads them.
//
// Index:
//   RESAMPLEJOB, SourceRow, RowsPass           one call's shared state, one row of the rows pass
//   FillWindow                                 a thread's window of the rows pass's results
//   FinishRow                                  a result row's padding
//   RunSeparable                               both passes over the threads, with the reports
//   AcceptResample, ResampleWork, LumoResample the export
//   WriteFilteredHeader, IsGreyRampImage       shared with LumoRotateAngle

#include "geometry.h"

namespace
{

// Windows of the rows pass's results that every call may have, however few source rows.
const int64_t WINDOWS_FREE_BYTES = 16 << 20;

// RESAMPLEJOB: what the bands of one call share.
struct RESAMPLEJOB
{
    const DIBVIEW *pSrc;
    int32_t nBytesPerPixel; // of the result: 3, or 1 for grey
    bool bExpand;           // source rows are expanded (palette) before the rows pass
    BYTE aLevels[256][3];   // the colour (or grey level) of each index, for expansion
    RESAMPLETAPS columns;   // the rows pass: one output per result column
    RESAMPLETAPS rows;      // the columns pass: one output per result row
    bool bColumns, bRows;   // whether each direction is filtered
    int32_t nKernel;
    BYTE *pScratch;        // one expanded row (with slack) per thread
    int64_t nScratchBytes; // of each
    // The columns pass reads the source itself (no expansion, no filtering of columns), or the
    // rows pass's rows from each thread's window of nWindowRows rows of nMidStep bytes.
    bool bReadSource;
    ROWWINDOW *pWindows;
    int32_t nWindowRows;
    ptrdiff_t nMidStep;
    BYTE *pDst; // result memory row 0
    int32_t nDstStride;
    int32_t nDstRowBytes; // bytes of a result row that hold pixels
};

// SourceRow: memory row r of the source as the rows pass reads it: expanded into the slot's
// scratch for palette images and for the rows less than ROW_SLACK bytes from the end of the block
// (so that whole loads past their pixels stay inside memory of the call), else the source row
// itself.
const BYTE *
SourceRow(const RESAMPLEJOB *pJob, int32_t r, int32_t nSlot)
{
    const DIBVIEW *pSrc = pJob->pSrc;
    const BYTE *pRow = pSrc->pBits + (ptrdiff_t)r * pSrc->nStride;
    int64_t nAfter =
        (int64_t)(pSrc->nHeight - r) * pSrc->nStride - (int64_t)pSrc->nWidth * pJob->nBytesPerPixel;
    if (!pJob->bExpand && nAfter >= ROW_SLACK)
        return pRow;
    BYTE *pOut = pJob->pScratch + (ptrdiff_t)nSlot * pJob->nScratchBytes;
    int32_t w = pSrc->nWidth;
    if (!pJob->bExpand)
        memcpy(pOut, pRow, (size_t)w * (size_t)pJob->nBytesPerPixel);
    else if (pJob->nBytesPerPixel == 1)
        for (int32_t x = 0; x < w; x++)
            pOut[x] = pJob->aLevels[pRow[x]][0];
    else
        for (int32_t x = 0; x < w; x++)
            memcpy(pOut + 3 * x, pJob->aLevels[GetIndex(pRow, x, pSrc->nBitCount)], 3);
    return pOut;
}

// RowsPass: the rows pass of source row r into pOut (a result-width row), with the scratch of
// slot nSlot.
void
RowsPass(const RESAMPLEJOB *pJob, int32_t r, int32_t nSlot, BYTE *pOut)
{
    const BYTE *pRow = SourceRow(pJob, r, nSlot);
    if (!pJob->bColumns)
        memcpy(pOut, pRow, (size_t)pJob->nDstRowBytes);
    else
        HorizontalRange(pJob->nKernel, &pJob->columns, pJob->nBytesPerPixel, pRow, pOut, 0,
                        pJob->columns.nOut);
}

// FillWindow: the address of the rows pass's row nFirst in the window of slot nSlot, the window
// holding rows [nFirst, nLast) (FillRowWindow).
const BYTE *
FillWindow(const RESAMPLEJOB *pJob, int32_t nSlot, int32_t nFirst, int32_t nLast)
{
    return FillRowWindow(&pJob->pWindows[nSlot], pJob->nWindowRows, pJob->nMidStep, nFirst, nLast,
                         [&](int32_t r, BYTE *pRow) { RowsPass(pJob, r, nSlot, pRow); });
}

// FinishRow: result row y once made: its padding cleared.
inline void
FinishRow(const RESAMPLEJOB *pJob, int32_t y)
{
    BYTE *pRow = pJob->pDst + (ptrdiff_t)y * pJob->nDstStride;
    memset(pRow + pJob->nDstRowBytes, 0, (size_t)(pJob->nDstStride - pJob->nDstRowBytes));
}

// AcceptResample: the depths with kernels, and a result of W x H that a block can hold (refused
// before the dialog opens).
FRAMESTATUS
AcceptResample(const DIBVIEW &src, int32_t W, int32_t H)
{
    if (src.nBitCount != 1 && src.nBitCount != 4 && src.nBitCount != 8 && src.nBitCount != 24)
        return FRAME_DEPTH;
    int32_t nBpp = src.nBitCount == 8 && IsGrayImage(src.pBlock) ? 1 : 3;
    int64_t nDstStride = DibStride64(nBpp * 8, W);
    if ((int64_t)W * nBpp > DIB_MAX_BYTES / 2 ||
        nDstStride > (DIB_MAX_BYTES - DIB_HEADER_BYTES - 1024) / H)
        return FRAME_ARGUMENT;
    return FRAME_OK;
}

// RunSeparable: both passes of job (its taps, source, result and kind filled in) for a result of
// H rows, each result row finished and its padding cleared: the rows pass straight into the
// result when the columns pass does not run; else result row by result row, the columns pass
// reading the source (nothing to filter or expand first) or each thread's window of the rows
// pass's results, which makes each row as it is first needed. Windows and scratch in windows and
// scratch. Reports (100 x row) / H; FRAME_OK, FRAME_MEMORY or FRAME_CANCELLED.
FRAMESTATUS
RunSeparable(RESAMPLEJOB &job, int32_t H, WORKBLOCK &scratch, WORKBLOCK &windows)
{
    const RESAMPLETAPS *pRows = &job.rows;
    int32_t nSrcRows = job.pSrc->nHeight, nTaps = job.bRows ? pRows->nTaps : 1;
    job.bReadSource = job.bRows && !job.bColumns && !job.bExpand;
    int64_t nRowsCost = (int64_t)job.nDstRowBytes * (job.bColumns ? job.columns.nTaps : 1);
    int64_t nWork = nRowsCost * nSrcRows + (int64_t)job.nDstRowBytes * nTaps * H;
    int32_t nThreads = PlanLoopThreads(H, 1, nWork);
    // A window holds an output's rows and room that spares moving the rows kept at every output.
    // The windows of all threads hold at most as many rows as the source (or WINDOWS_FREE_BYTES),
    // fewer threads where they would hold more.
    job.nMidStep = (ptrdiff_t)((job.nDstRowBytes + 63) & ~63);
    job.nWindowRows = nTaps + (nTaps < 64 ? nTaps : 64);
    int64_t nWindowsRows = (int64_t)nThreads * job.nWindowRows;
    if (job.bRows && !job.bReadSource && nWindowsRows > nSrcRows &&
        nWindowsRows * job.nMidStep > WINDOWS_FREE_BYTES)
        nThreads = nSrcRows / job.nWindowRows > 1 ? nSrcRows / job.nWindowRows : 1;
    job.nScratchBytes =
        (((int64_t)job.pSrc->nWidth * job.nBytesPerPixel + ROW_SLACK) + 63) & ~(int64_t)63;
    if (!scratch.AllocRaw(job.nScratchBytes * nThreads))
        return FRAME_MEMORY;
    job.pScratch = scratch.pMem;
    // Threads take bands of rows whose windows overlap by nOverlap source rows, each band's made
    // anew: bands long enough that those rows are at most an eighth of the band's, at least one
    // band a thread.
    int32_t nGrain = 1;
    if (job.bRows && nThreads > 1)
    {
        int32_t nOverlap = nTaps - nSrcRows / H > 1 ? nTaps - nSrcRows / H : 1;
        int64_t nPerThread = (int64_t)nSrcRows / ((int64_t)nThreads * 8 * nOverlap);
        nPerThread = nPerThread < 1 ? 1 : nPerThread > 8 ? 8 : nPerThread;
        nGrain = (int32_t)((H + nThreads * nPerThread - 1) / (nThreads * nPerThread));
    }
    if (job.bRows && !job.bReadSource)
    {
        int64_t nWindowBytes = (int64_t)job.nWindowRows * job.nMidStep + ROW_SLACK;
        if (!windows.AllocRaw((int64_t)nThreads * (nWindowBytes + (int64_t)sizeof(ROWWINDOW))))
            return FRAME_MEMORY;
        job.pWindows = (ROWWINDOW *)(windows.pMem + nWindowBytes * nThreads);
        for (int32_t t = 0; t < nThreads; t++)
            job.pWindows[t] = {windows.pMem + nWindowBytes * t, 0, 0};
    }
    int32_t nColumnsKernel =
        job.nKernel == RESAMPLE_KERNEL_AVX2 && UseAvx512() ? RESAMPLE_KERNEL_AVX512 : job.nKernel;
    if (ForEachBand(
            H, nGrain, nThreads,
            [&](int32_t nBegin, int32_t nEnd, int32_t nSlot)
            {
                for (int32_t y = nBegin; y < nEnd; y++)
                {
                    BYTE *pRow = job.pDst + (ptrdiff_t)y * job.nDstStride;
                    int32_t nFirst = job.bRows ? pRows->pStart[y] : y;
                    if (!job.bRows)
                        RowsPass(&job, y, nSlot, pRow);
                    else if (job.bReadSource)
                        VerticalRow(nColumnsKernel, pRows->pWeights + (ptrdiff_t)y * nTaps, nTaps,
                                    pRows->nBits,
                                    job.pSrc->pBits + (ptrdiff_t)nFirst * job.pSrc->nStride,
                                    job.pSrc->nStride, pRow, job.nDstRowBytes);
                    else
                        VerticalRow(nColumnsKernel, pRows->pWeights + (ptrdiff_t)y * nTaps, nTaps,
                                    pRows->nBits, FillWindow(&job, nSlot, nFirst, nFirst + nTaps),
                                    job.nMidStep, pRow, job.nDstRowBytes);
                    FinishRow(&job, y);
                }
                return true;
            },
            ProgressOfRow(H)) != LOOP_DONE)
        return FRAME_CANCELLED;
    PercentDlgProcess(100);
    return FRAME_OK;
}

// ResampleWork: the locked image src resampled to W x H by nFilter in a new block, unlocked, in
// *phResult. FRAME_OK when complete; src is never written and no work block survives.
FRAMESTATUS
ResampleWork(const DIBVIEW &src, int32_t W, int32_t H, int32_t nFilter, HGLOBAL *phResult)
{
    RESAMPLEJOB job = {};
    WORKBLOCK result, columnStarts, columnWeights, rowStarts, rowWeights, fold, groups, scratch,
        windows;
    bool bGrey = src.nBitCount == 8 && IsGrayImage(src.pBlock);
    int32_t nBpp = bGrey ? 1 : 3;
    int32_t nTableBytes = bGrey ? 256 * 4 : 0;
    int64_t nDstStride = DibStride64(nBpp * 8, W);
    int64_t nImageBytes = nDstStride * H;
    int32_t nHeaderBytes = DIB_HEADER_BYTES + nTableBytes;
    if (!result.AllocRaw(nHeaderBytes + nImageBytes))
        return FRAME_MEMORY;

    job.pSrc = &src;
    job.nBytesPerPixel = nBpp;
    job.bExpand = src.nBitCount != 24 && !(bGrey && IsGreyRampImage(src));
    RGBQUAD aTable[256];
    LoadColorTable(&src, aTable);
    for (int32_t i = 0; i < 256; i++)
    {
        job.aLevels[i][0] = aTable[i].rgbBlue;
        job.aLevels[i][1] = aTable[i].rgbGreen;
        job.aLevels[i][2] = aTable[i].rgbRed;
    }
    job.bColumns = W != src.nWidth;
    job.bRows = H != src.nHeight;
    job.nKernel = UseAvx2() ? RESAMPLE_KERNEL_AVX2 : RESAMPLE_KERNEL_PLAIN;
    if (job.bColumns &&
        (!BuildResampleTaps(src.nWidth, W, nFilter, COLUMN_BITS, &job.columns, columnStarts,
                            columnWeights, fold) ||
         (job.nKernel == RESAMPLE_KERNEL_AVX2 && !BuildResampleGroups(&job.columns, nBpp, groups))))
        return FRAME_MEMORY;
    if (job.bRows && !BuildResampleTaps(src.nHeight, H, nFilter, ROW_BITS, &job.rows, rowStarts,
                                        rowWeights, fold))
        return FRAME_MEMORY;
    fold.Free();
    job.pDst = result.pMem + nHeaderBytes;
    job.nDstStride = (int32_t)nDstStride;
    job.pSrc = &src;
    job.nDstRowBytes = W * nBpp;

    FRAMESTATUS nStatus = RunSeparable(job, H, scratch, windows);
    if (nStatus != FRAME_OK)
        return nStatus;

    WriteFilteredHeader(result.pMem, src, W, H, nBpp, nImageBytes);
    *phResult = result.Release();
    return FRAME_OK;
}

} // namespace

// WriteFilteredHeader: see geometry.h.
void
WriteFilteredHeader(BYTE *pResult, const DIBVIEW &src, int32_t W, int32_t H, int32_t nBytesPerPixel,
                    int64_t nImageBytes)
{
    bool bGrey = nBytesPerPixel == 1;
    BITMAPINFOHEADER *pbi = (BITMAPINFOHEADER *)pResult;
    memcpy(pbi, src.pHeader, DIB_HEADER_BYTES);
    pbi->biWidth = W;
    pbi->biHeight = H;
    pbi->biBitCount = (WORD)(nBytesPerPixel * 8);
    pbi->biCompression = BI_RGB;
    pbi->biSizeImage = (DWORD)nImageBytes;
    pbi->biClrUsed = bGrey ? 256 : 0;
    pbi->biClrImportant = 0;
    RGBQUAD *pTable = (RGBQUAD *)(pResult + DIB_HEADER_BYTES);
    for (int32_t i = 0; bGrey && i < 256; i++)
        pTable[i] = {(BYTE)i, (BYTE)i, (BYTE)i, 0};
}

// IsGreyRampImage: see geometry.h.
bool
IsGreyRampImage(const DIBVIEW &src)
{
    if (src.nBitCount != 8 || src.nColors != 256)
        return false;
    for (int32_t i = 0; i < 256; i++)
        if (src.pColors[i].rgbRed != i || src.pColors[i].rgbGreen != i ||
            src.pColors[i].rgbBlue != i)
            return false;
    return true;
}

// LumoResample: the image of hDib resampled to nWidth x nHeight by filter nFilter in a new block,
// hDib freed; on every refusal, failure and cancel hDib itself, unchanged (0 for a handle of 0).
HGLOBAL LUMOFX_CALL
LumoResample(HGLOBAL hDib, LUMOPROGARG nProg1, LUMOPROGARG nProg2, int32_t nWidth, int32_t nHeight,
             int32_t nFilter)
{
    bool bArguments = nWidth >= 1 && nHeight >= 1 && nFilter >= LUMO_RESAMPLE_BOX &&
                      nFilter <= LUMO_RESAMPLE_LANCZOS3;
    FRAMEPLAN plan = {FRAME_CHECK_THEN_DIALOG, true, bArguments ? FRAME_OK : FRAME_ARGUMENT,
                      "1-, 4-, 8- and 24-bit",
                      "nWidth and nHeight must be 1 or more, nFilter LUMO_RESAMPLE_BOX (1) to "
                      "LUMO_RESAMPLE_LANCZOS3 (5), and the result must fit 2147483647 bytes"};
    return RunReplacing(
        plan, hDib, nProg1, nProg2,
        [=](const DIBVIEW &src) { return AcceptResample(src, nWidth, nHeight); },
        [=](const DIBVIEW &src, HGLOBAL *phResult)
        { return ResampleWork(src, nWidth, nHeight, nFilter, phResult); });
}
