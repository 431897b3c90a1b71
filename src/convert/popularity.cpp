// Popularity palette of an 8-bit source reduced to 4 bits: the pixels counted into 64 coarse
// colour cells (2 bits a channel), each cell keeping the last colour counted into it; the colours
// of the 16 fullest cells make the palette.
//
// Index:
//   BuildPopularityPalette  table, count, sort, header and palette, MapRows with base 10
//   SortPopularCells        heapsort by count, largest first
//   SiftCell                one sift step of the heapsort

#include "convert.h"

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
    HGLOBAL hCells = AllocWorkBlock(POP_CELLS * (int64_t)sizeof(POPCELL), (BYTE **)&pcs->pPopular);
    if (!hCells)
        return 0;
    pCells = pcs->pPopular;
    for (int32_t i = 0; i < 256; i++)
    {
        const RGBQUAD &q = pcs->aSrcColors[i];
        aCell[i] = (BYTE)(16 * (q.rgbRed / 64) + 4 * (q.rgbGreen / 64) + q.rgbBlue / 64);
    }

    for (int32_t y = 0; y < pcs->lHeight; y++)
    {
        const BYTE *pRow = pcs->pSrcBits + (size_t)y * pcs->dwSrcStride;
        for (int32_t x = 0; x < pcs->lWidth; x++)
        {
            int32_t i = pcs->wSrcBitCount == 8 ? pRow[x] : GetIndex4(pRow, x);
            const RGBQUAD &q = pcs->aSrcColors[i];
            POPCELL &cell = pCells[aCell[i]];
            cell.nRed = q.rgbRed;
            cell.nGreen = q.rgbGreen;
            cell.nBlue = q.rgbBlue;
            cell.nCount++;
        }
        if (!PercentDlgProcess(ProgressScaled(0, y, pcs->lHeight, 0.1f, 10)))
            goto cleanup;
    }

    SortPopularCells(pCells, POP_CELLS);
    WriteOutputHeader(pcs, 0);
    for (int32_t j = 0; j < 16; j++)
        pcs->pWorkPalette[j] = RGBQUAD{pCells[j].nBlue, pCells[j].nGreen, pCells[j].nRed, 0};
    nResult = MapRows(pcs, pcs->lWidth, pcs->lHeight, 10);

cleanup:
    FreeWorkBlock(hCells);
    pcs->pPopular = nullptr;
    return nResult;
}
