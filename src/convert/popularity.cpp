// Popularity palette of an 8-bit source reduced to 4 bits: the pixels counted into 64 coarse
// colour cells (2 bits a channel), each cell keeping the last colour counted into it; the colours
// of the 16 fullest cells make the palette.
//
// Index:
//   BuildPopularityPalette  table, count, sort, header and palette, MapRows with base 10
//   SortPopularCells        heapsort by count, largest first
//   SiftCell                one sift step of the heapsort

#include "convert.h"
#include "pool.h"

namespace
{

// SiftCell: moves a[i] down among slots up to n. The children of slot i are slots 2i and 2i + 1
// (so slot 0's are 0 and 1) and the smaller count rises: a min-heap whose extraction leaves the
// records largest first. On equal counts the first child is taken and a child equal to its
// parent stays below it; these two rules fix the order of equal counts.
void
SiftCell(POPCELL *a, int32_t i, int32_t n)
{
    int32_t j = 2 * i;
    while (j <= n)
    {
        if (j < n && a[j].nCount > a[j + 1].nCount)
            j++;
        if (a[j].nCount >= a[i].nCount)
            break;
        POPCELL t = a[i];
        a[i] = a[j];
        a[j] = t;
        i = j;
        j = 2 * i;
    }
}

// INDEXCOUNT: how often one table index occurs in a band of rows, and the position (row x width
// + column, counted from 1) of its last pixel there; 0 for none.
struct INDEXCOUNT
{
    uint32_t nCount;
    int64_t nLast;
};

// CountSplit: the count of BuildPopularityPalette with the rows in bands over nThreads threads.
// Each thread counts the indices of its bands and notes where each was seen last; the cells then
// get the sums of their indices' counts and the colour of the index seen last of all, which is
// what counting in order leaves in them. Reports as the count in order; returns 1, or 0 on cancel
// or when the counters cannot be had.
int32_t
CountSplit(const CONVSTATE *pcs, const BYTE aCell[256], POPCELL *pCells, int32_t nThreads)
{
    WORKBLOCK counters;
    if (!counters.Alloc((int64_t)nThreads * 256 * sizeof(INDEXCOUNT)))
        return 0;
    INDEXCOUNT *pCounts = (INDEXCOUNT *)counters.pMem;
    int32_t nDone = ForEachBand(
        pcs->nHeight, 1, nThreads,
        [&](int32_t nBegin, int32_t nEnd, int32_t nSlot)
        {
            INDEXCOUNT *pMine = pCounts + (size_t)nSlot * 256;
            for (int32_t y = nBegin; y < nEnd; y++)
            {
                const BYTE *pRow = pcs->pSrcBits + (size_t)y * pcs->nSrcStride;
                int64_t nPosition = (int64_t)y * pcs->nWidth;
                for (int32_t x = 0; x < pcs->nWidth; x++)
                {
                    int32_t i = pcs->wSrcBitCount == 8 ? pRow[x] : GetIndex4(pRow, x);
                    pMine[i].nCount++;
                    pMine[i].nLast = nPosition + x + 1;
                }
            }
            return true;
        },
        [pcs](int32_t y) { return ProgressScaled(0, y, pcs->nHeight, 0.1f, 10); });
    if (nDone != LOOP_DONE)
        return 0;
    int64_t aLast[POP_CELLS] = {};
    for (int32_t i = 0; i < 256; i++)
    {
        uint32_t nCount = 0;
        int64_t nLast = 0;
        for (int32_t t = 0; t < nThreads; t++)
        {
            nCount += pCounts[(size_t)t * 256 + i].nCount;
            if (pCounts[(size_t)t * 256 + i].nLast > nLast)
                nLast = pCounts[(size_t)t * 256 + i].nLast;
        }
        POPCELL &cell = pCells[aCell[i]];
        cell.nCount += nCount;
        if (nCount && nLast > aLast[aCell[i]])
        {
            const RGBQUAD &q = pcs->aSrcColors[i];
            aLast[aCell[i]] = nLast;
            cell.nRed = q.rgbRed;
            cell.nGreen = q.rgbGreen;
            cell.nBlue = q.rgbBlue;
        }
    }
    return 1;
}

} // namespace

// SortPopularCells: see convert.h.
void
SortPopularCells(POPCELL *a, int32_t nCells)
{
    int32_t n = nCells - 1;
    for (int32_t i = n / 2; i >= 0; i--)
        SiftCell(a, i, n);
    for (int32_t m = n; m >= 1; m--)
    {
        POPCELL t = a[0];
        a[0] = a[m];
        a[m] = t;
        SiftCell(a, 0, m - 1);
    }
}

// BuildPopularityPalette: see convert.h. The count goes bottom row first, left to right, and
// reports ((100 x y) / height) x 0.1 after each row.
int32_t
BuildPopularityPalette(CONVSTATE *pcs)
{
    int32_t nResult = 0;
    BYTE aCell[256];
    POPCELL *pCells = nullptr;
    int32_t nThreads = PlanLoopThreads(pcs->nHeight, 1, (int64_t)pcs->nHeight * pcs->nWidth * 4);
    HGLOBAL hCells = AllocWorkBlock(POP_CELLS * (int64_t)sizeof(POPCELL), (BYTE **)&pcs->pPopular);
    if (!hCells)
        return 0;
    pCells = pcs->pPopular;
    for (int32_t i = 0; i < 256; i++)
    {
        const RGBQUAD &q = pcs->aSrcColors[i];
        aCell[i] = (BYTE)(16 * (q.rgbRed / 64) + 4 * (q.rgbGreen / 64) + q.rgbBlue / 64);
    }

    if (nThreads == 1)
    {
        for (int32_t y = 0; y < pcs->nHeight; y++)
        {
            const BYTE *pRow = pcs->pSrcBits + (size_t)y * pcs->nSrcStride;
            for (int32_t x = 0; x < pcs->nWidth; x++)
            {
                int32_t i = pcs->wSrcBitCount == 8 ? pRow[x] : GetIndex4(pRow, x);
                const RGBQUAD &q = pcs->aSrcColors[i];
                POPCELL &cell = pCells[aCell[i]];
                cell.nRed = q.rgbRed;
                cell.nGreen = q.rgbGreen;
                cell.nBlue = q.rgbBlue;
                cell.nCount++;
            }
            if (!PercentDlgProcess(ProgressScaled(0, y, pcs->nHeight, 0.1f, 10)))
                goto cleanup;
        }
    }
    else if (!CountSplit(pcs, aCell, pCells, nThreads))
        goto cleanup;

    SortPopularCells(pCells, POP_CELLS);
    WriteOutputHeader(pcs, 0);
    for (int32_t j = 0; j < 16; j++)
        pcs->pWorkPalette[j] = RGBQUAD{pCells[j].nBlue, pCells[j].nGreen, pCells[j].nRed, 0};
    nResult = MapRows(pcs, pcs->nWidth, pcs->nHeight, 10);

cleanup:
    FreeWorkBlock(hCells);
    pcs->pPopular = nullptr;
    return nResult;
}
