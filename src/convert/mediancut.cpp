// Median-cut palette of a 24-bit source: a 64 x 64 x 64 histogram of the colours (6 bits a
// channel), 255 or 15 breadth-first splits of the colour space at the median of the box's longest
// side, one palette colour per final box (the per-channel median of its pixels) and the inverse
// colour map from every cell to the box that holds it.
//
// Index:
//   BuildMedianCutPalette  tables, histogram, splits, colours, header, MapRows with base 70
//   CountColors            the histogram, reporting 0 to 30
//   SplitBoxes             every box of every split level, reporting 30 to 60
//   SplitBox               one split: tight bounds and axis, median slice, balance
//   ComputeBoxColors       palette colours and inverse map, reporting 60 to 70
//   SumSlices              histogram sums per slice of each axis over one box

#include "convert.h"
#include "pool.h"

namespace
{

// Sums of a box's cells per slice, for each of the three axes.
struct SLICESUMS
{
    uint64_t aSum[3][64];
};

// SumSlices: the histogram summed over the box lo..hi (each axis inclusive; an empty range gives
// no cell) per slice of each axis; when pInvMap is given, each cell of the box also gets the
// inverse-map entry nIndex.
void
SumSlices(const DWORD *pHist, const int32_t lo[3], const int32_t hi[3], SLICESUMS *pSums,
          BYTE *pInvMap, int32_t nIndex)
{
    memset(pSums, 0, sizeof(*pSums));
    for (int32_t a0 = lo[0]; a0 <= hi[0]; a0++)
    {
        uint64_t nPlane = 0;
        for (int32_t a1 = lo[1]; a1 <= hi[1]; a1++)
        {
            int32_t nCell = (a0 << 12) | (a1 << 6);
            const DWORD *pLine = pHist + nCell;
            uint64_t nLine = 0;
            for (int32_t a2 = lo[2]; a2 <= hi[2]; a2++)
            {
                DWORD c = pLine[a2];
                nLine += c;
                pSums->aSum[2][a2] += c;
            }
            if (pInvMap && hi[2] >= lo[2])
                memset(pInvMap + nCell + lo[2], nIndex, (size_t)(hi[2] - lo[2] + 1));
            pSums->aSum[1][a1] += nLine;
            nPlane += nLine;
        }
        pSums->aSum[0][a0] += nPlane;
    }
}

// FirstSliceReaching: the first slice from lo to hi at which the running total of the slice sums
// reaches nHalf, or nNone when it never does. Adding a whole slice at a time finds the same slice
// as adding cell by cell, since the total only grows.
int32_t
FirstSliceReaching(const uint64_t *pSum, int32_t lo, int32_t hi, uint64_t nHalf, int32_t nNone)
{
    uint64_t nTotal = 0;
    for (int32_t a = lo; a <= hi; a++)
    {
        nTotal += pSum[a];
        if (nTotal >= nHalf)
            return a;
    }
    return nNone;
}

// SplitBox: splits box into *pFirst and *pSecond at the median slice of its longest tight side.
void
SplitBox(const DWORD *pHist, const COLORBOX &box, COLORBOX *pFirst, COLORBOX *pSecond)
{
    int32_t lo[3], hi[3], d[3];
    SLICESUMS sums;
    for (int32_t ax = 0; ax < 3; ax++)
    {
        lo[ax] = box.aBounds[ax][0];
        hi[ax] = box.aBounds[ax][1];
        if (lo[ax] > hi[ax])
        {
            int32_t t = lo[ax];
            lo[ax] = hi[ax];
            hi[ax] = t;
        }
    }
    SumSlices(pHist, lo, hi, &sums, nullptr, 0);

    // Tight bounds: the first and last occupied slice of each axis; without pixels the bounds
    // cross (lower = the box's upper, upper = the box's lower) and the narrowest side wins.
    uint64_t nCount = 0;
    for (int32_t ax = 0; ax < 3; ax++)
    {
        int32_t nTightLo = hi[ax], nTightHi = lo[ax];
        for (int32_t a = lo[ax]; a <= hi[ax]; a++)
            if (sums.aSum[ax][a])
            {
                nTightLo = a;
                break;
            }
        for (int32_t a = hi[ax]; a >= lo[ax]; a--)
            if (sums.aSum[ax][a])
            {
                nTightHi = a;
                break;
            }
        d[ax] = nTightHi - nTightLo;
    }
    for (int32_t a = lo[0]; a <= hi[0]; a++)
        nCount += sums.aSum[0][a];
    int32_t nAxis;
    if (d[1] > d[0])
        nAxis = d[2] > d[1] ? 2 : 1;
    else
        nAxis = d[2] > d[0] ? 2 : 0;

    COLORBOX half = {};
    for (int32_t ax = 0; ax < 3; ax++)
    {
        half.aBounds[ax][0] = (BYTE)lo[ax];
        half.aBounds[ax][1] = (BYTE)hi[ax];
    }
    half.nCount = (DWORD)nCount;
    *pFirst = half;
    *pSecond = half;

    int32_t m =
        FirstSliceReaching(sums.aSum[nAxis], lo[nAxis], hi[nAxis], half.nCount / 2, hi[nAxis]);
    int32_t a1 = lo[nAxis], b1 = m;
    int32_t b2 = hi[nAxis], a2 = b2 > m ? m + 1 : m; // else both halves hold slice m
    if (a1 == b1 && b2 - a2 >= 2)
    {
        b1++;
        a2++;
    }
    else if (a1 != b1 && a2 == b2 && b1 - a1 >= 2)
    {
        b1--;
        a2--;
    }
    pFirst->aBounds[nAxis][1] = (BYTE)b1;
    pSecond->aBounds[nAxis][0] = (BYTE)a2;
}

// SplitBoxes: box 0 of level 0 covers every cell; each box k of levels 0 to nLevels - 1 is split
// into boxes 2k and 2k + 1 of the next level. Before split j (1 to T) it reports
// 30 + ((100 x j) / T) x 0.3. Returns 1, or 0 on cancel.
int32_t
SplitBoxes(CONVSTATE *pcs, int32_t nLevels, int32_t nSplits)
{
    COLORBOX *pRoot = pcs->pBoxes;
    memset(pRoot, 0, sizeof(*pRoot));
    for (int32_t ax = 0; ax < 3; ax++)
        pRoot->aBounds[ax][1] = 63;
    int32_t j = 0;
    for (int32_t nLevel = 0; nLevel < nLevels; nLevel++)
    {
        COLORBOX *pLevel = pcs->pBoxes + nLevel * BOX_LEVEL_RECORDS;
        COLORBOX *pNext = pLevel + BOX_LEVEL_RECORDS;
        for (int32_t k = 0; k < (1 << nLevel); k++)
        {
            j++;
            if (!PercentDlgProcess(ProgressScaled(30, j, nSplits, 0.3f, 30)))
                return 0;
            SplitBox(pcs->pHist, pLevel[k], &pNext[2 * k], &pNext[2 * k + 1]);
        }
    }
    return 1;
}

// ComputeBoxColors: for each final box i (0 to T) in order, fills the inverse map over its bounds
// with i (a later box overwrites cells it shares with an earlier one) and puts its colour into
// its lower bounds: on each channel the centre of the median slice of its pixels, 0 where the box
// reaches no further than cell 0. Reports 60 + ((100 x i) / T) x 0.1 after each. Returns 1, or 0
// on cancel.
int32_t
ComputeBoxColors(CONVSTATE *pcs, COLORBOX *pFinal, int32_t nSplits)
{
    SLICESUMS sums;
    for (int32_t i = 0; i <= nSplits; i++)
    {
        COLORBOX &box = pFinal[i];
        int32_t lo[3], hi[3], aValue[3];
        for (int32_t ax = 0; ax < 3; ax++)
        {
            lo[ax] = box.aBounds[ax][0];
            hi[ax] = box.aBounds[ax][1];
        }
        SumSlices(pcs->pHist, lo, hi, &sums, pcs->pInvMap, i);
        uint64_t n = 0;
        for (int32_t a = lo[0]; a <= hi[0]; a++)
            n += sums.aSum[0][a];
        for (int32_t ax = 0; ax < 3; ax++)
        {
            int32_t s =
                FirstSliceReaching(sums.aSum[ax], lo[ax], hi[ax], n / 2, (lo[ax] + hi[ax]) / 2);
            aValue[ax] = hi[ax] == 0 ? 0 : 4 * s + 2;
        }
        for (int32_t ax = 0; ax < 3; ax++)
            box.aBounds[ax][0] = (BYTE)aValue[ax];
        if (!PercentDlgProcess(ProgressScaled(60, i, nSplits, 0.1f, 10)))
            return 0;
    }
    return 1;
}

// Threads that count into histograms of their own: each costs a 1 MiB histogram, and summing
// them a pass over it.
const int32_t HIST_MAX_THREADS = 8;

// CountRows: adds the pixels of rows nBegin ... nEnd - 1 to their cells of pHist.
void
CountRows(const CONVSTATE *pcs, DWORD *pHist, int32_t nBegin, int32_t nEnd)
{
    for (int32_t y = nBegin; y < nEnd; y++)
    {
        const BYTE *p = pcs->pSrcBits + (size_t)y * pcs->nSrcStride;
        for (int32_t x = 0; x < pcs->nWidth; x++, p += 3)
            pHist[((p[0] >> 2) << 12) | ((p[1] >> 2) << 6) | (p[2] >> 2)]++;
    }
}

// CountColors: adds every source pixel to its cell, reporting ((100 x y) / height) x 0.3 after
// each row. The rows go in bands over up to HIST_MAX_THREADS threads, each counting into its own
// histogram (the first thread's is the result's), which are then summed cell by cell: the sums
// are those of one thread. Returns 1, or 0 on cancel or when the further histograms cannot be
// had.
int32_t
CountColors(CONVSTATE *pcs)
{
    DWORD *pHist = pcs->pHist;
    int32_t nThreads =
        PlanLoopThreads(pcs->nHeight, 1, (int64_t)pcs->nHeight * pcs->nWidth * 3 * 4);
    nThreads = nThreads < HIST_MAX_THREADS ? nThreads : HIST_MAX_THREADS;
    WORKBLOCK partial;
    if (nThreads > 1 && !partial.Alloc((int64_t)(nThreads - 1) * CUBE_CELLS * sizeof(DWORD)))
        return 0;
    DWORD *pPartial = (DWORD *)partial.pMem;
    int32_t nDone = ForEachBand(
        pcs->nHeight, 1, nThreads,
        [&](int32_t nBegin, int32_t nEnd, int32_t nSlot)
        {
            CountRows(pcs, nSlot == 0 ? pHist : pPartial + (size_t)(nSlot - 1) * CUBE_CELLS, nBegin,
                      nEnd);
            return true;
        },
        [pcs](int32_t y) { return ProgressScaled(0, y, pcs->nHeight, 0.3f, 30); });
    if (nDone != LOOP_DONE)
        return 0;
    if (nThreads > 1)
    {
        // The cells in bands of 4096 over the same threads, each summing every histogram.
        const int32_t nCellGroup = 4096;
        ForEachBand(
            CUBE_CELLS / nCellGroup, 1, nThreads,
            [&](int32_t nBegin, int32_t nEnd, int32_t)
            {
                for (int32_t t = 0; t < nThreads - 1; t++)
                {
                    const DWORD *pFrom = pPartial + (size_t)t * CUBE_CELLS;
                    for (int32_t c = nBegin * nCellGroup; c < nEnd * nCellGroup; c++)
                        pHist[c] += pFrom[c];
                }
                return true;
            },
            NoProgress());
    }
    return 1;
}

} // namespace

// BuildMedianCutPalette: see convert.h.
int32_t
BuildMedianCutPalette(CONVSTATE *pcs)
{
    int32_t nResult = 0;
    HGLOBAL hHist = nullptr, hInvMap = nullptr, hBoxes = nullptr;
    int32_t nLevels = pcs->wDstBitCount == 8 ? 8 : 4;
    int32_t nSplits = (1 << nLevels) - 1;
    COLORBOX *pFinal = nullptr;

    hHist = AllocWorkBlock((int64_t)CUBE_CELLS * sizeof(DWORD), (BYTE **)&pcs->pHist);
    if (!hHist)
        goto cleanup;
    hInvMap = AllocWorkBlock(CUBE_CELLS, &pcs->pInvMap);
    if (!hInvMap)
        goto cleanup;
    hBoxes = AllocWorkBlock((int64_t)BOX_LEVELS * BOX_LEVEL_RECORDS * sizeof(COLORBOX),
                            (BYTE **)&pcs->pBoxes);
    if (!hBoxes)
        goto cleanup;

    if (!CountColors(pcs) || !SplitBoxes(pcs, nLevels, nSplits))
        goto cleanup;
    pFinal = pcs->pBoxes + nLevels * BOX_LEVEL_RECORDS;
    if (!ComputeBoxColors(pcs, pFinal, nSplits))
        goto cleanup;

    WriteOutputHeader(pcs, 0);
    for (int32_t i = 0; i <= nSplits; i++)
        pcs->pWorkPalette[i] =
            RGBQUAD{pFinal[i].aBounds[0][0], pFinal[i].aBounds[1][0], pFinal[i].aBounds[2][0], 0};
    nResult = MapRows(pcs, pcs->nWidth, pcs->nHeight, 70);

cleanup:
    FreeWorkBlock(hHist);
    FreeWorkBlock(hInvMap);
    FreeWorkBlock(hBoxes);
    pcs->pHist = nullptr;
    pcs->pInvMap = nullptr;
    pcs->pBoxes = nullptr;
    return nResult;
}
