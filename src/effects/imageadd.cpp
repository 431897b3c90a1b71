// LumoImageAdd: two images on one new 24-bit canvas just large enough for both, over a background
// colour: the first at the top-left corner, the second at (x, y) from the top-left, over it. Both
// inputs are consumed on success.

#include "effects.h"

namespace
{

// ADDSTATE: the working values of one composition.
struct ADDSTATE
{
    int32_t x, y;            // position of the second image, from the canvas's top-left corner
    int32_t nWidth, nHeight; // the canvas: W = max(w1, x + w2), H = max(h1, y + h2)
    int32_t nStride;         // canvas row stride
    int64_t nBlockBytes;     // 40 + H x S
    BYTE aBackground[3];     // blue, green, red
};

// CanvasSize: fills the canvas fields of *pState for the two locked images; false when the
// width, the height or the block does not fit the library's 32-bit sizes.
bool
CanvasSize(const DIBVIEW *pFirst, const DIBVIEW *pSecond, ADDSTATE *pState)
{
    int64_t nWidth = (int64_t)pState->x + pSecond->nWidth;
    int64_t nHeight = (int64_t)pState->y + pSecond->nHeight;
    if (nWidth < pFirst->nWidth)
        nWidth = pFirst->nWidth;
    if (nHeight < pFirst->nHeight)
        nHeight = pFirst->nHeight;
    if (nWidth > INT32_MAX || nHeight > INT32_MAX)
        return false;
    // The stride is at most 3 x (2^31 - 1) + 3 bytes; the rows are bounded by division before
    // the product is formed, so that positions near INT32_MAX cannot make it overflow.
    int64_t nStride = DibStride64(24, (int32_t)nWidth);
    if (nStride > DIB_MAX_BYTES - DIB_HEADER_BYTES ||
        nHeight > (DIB_MAX_BYTES - DIB_HEADER_BYTES) / nStride)
        return false;
    int64_t nBlockBytes = DIB_HEADER_BYTES + nHeight * nStride;
    pState->nWidth = (int32_t)nWidth;
    pState->nHeight = (int32_t)nHeight;
    pState->nStride = (int32_t)nStride;
    pState->nBlockBytes = nBlockBytes;
    return true;
}

// FillBackground: pixels [nFrom, nTo) of the row at pDst in the background colour.
void
FillBackground(BYTE *pDst, int32_t nFrom, int32_t nTo, const BYTE aBackground[3])
{
    if (nFrom >= nTo)
        return;
    BYTE *p = pDst + 3 * (size_t)nFrom;
    memcpy(p, aBackground, 3);
    size_t nDone = 3, nBytes = 3 * (size_t)(nTo - nFrom);
    while (nDone < nBytes)
    {
        size_t nCopy = nDone < nBytes - nDone ? nDone : nBytes - nDone;
        memcpy(p + nDone, p, nCopy);
        nDone += nCopy;
    }
}

// SOURCEIMAGE: one input as the row copy reads it.
struct SOURCEIMAGE
{
    const DIBVIEW *pView;
    uint32_t aColors[256]; // blue, green, red (bytes 0 to 2) of each index, black past the table
};

void
LoadSource(const DIBVIEW *pView, SOURCEIMAGE *pSource)
{
    RGBQUAD aTable[256];
    pSource->pView = pView;
    LoadColorTable(pView, aTable);
    for (int32_t i = 0; i < 256; i++)
    {
        BYTE aBytes[4] = {aTable[i].rgbBlue, aTable[i].rgbGreen, aTable[i].rgbRed, 0};
        memcpy(&pSource->aColors[i], aBytes, 4);
    }
}

// CopiesPixels: whether the canvas shows this input's pixels (1, 4, 8 and 24 bits).
inline bool
CopiesPixels(const SOURCEIMAGE *pSource)
{
    int32_t nBitCount = pSource->pView->nBitCount;
    return nBitCount == 1 || nBitCount == 4 || nBitCount == 8 || nBitCount == 24;
}

// CopySourceRow: pixels [nFrom, nTo) of memory row nRow of the source as colour triplets, pixel i
// to pDst + 3i.
void
CopySourceRow(const SOURCEIMAGE *pSource, int32_t nRow, int32_t nFrom, int32_t nTo, BYTE *pDst)
{
    const DIBVIEW *pView = pSource->pView;
    const BYTE *pRow = pView->pBits + (size_t)nRow * pView->nStride;
    if (nFrom >= nTo)
        return;
    switch (pView->nBitCount)
    {
    case 24:
        memcpy(pDst + 3 * (size_t)nFrom, pRow + 3 * (size_t)nFrom, 3 * (size_t)(nTo - nFrom));
        return;
    case 8:
    {
        // Four bytes a pixel and three forward: the last pixel is written alone.
        int32_t i = nFrom;
        for (; i + 1 < nTo; i++)
        {
            uint32_t nColor = pSource->aColors[pRow[i]];
            memcpy(pDst + 3 * (size_t)i, &nColor, 4);
        }
        memcpy(pDst + 3 * (size_t)i, &pSource->aColors[pRow[i]], 3);
        return;
    }
    case 4:
        for (int32_t i = nFrom; i < nTo; i++)
            memcpy(pDst + 3 * (size_t)i, &pSource->aColors[GetIndex4(pRow, i)], 3);
        return;
    case 1:
        for (int32_t i = nFrom; i < nTo; i++)
            memcpy(pDst + 3 * (size_t)i, &pSource->aColors[GetIndex1(pRow, i)], 3);
        return;
    default:
        return;
    }
}

// ComposeCanvas: fills the canvas rows top to bottom, reporting (100 x t) / H after each, and 100
// once more at the end. Returns 1 when done, 0 on cancel.
int32_t
ComposeCanvas(const ADDSTATE *pState, const SOURCEIMAGE *pFirst, const SOURCEIMAGE *pSecond,
              BYTE *pCanvasBits)
{
    int32_t h1 = pFirst->pView->nHeight, h2 = pSecond->pView->nHeight;
    int32_t w1 = pFirst->pView->nWidth, w2 = pSecond->pView->nWidth;
    int32_t W = pState->nWidth, x = pState->x;
    for (int32_t t = 0; t < pState->nHeight; t++)
    {
        BYTE *pRow = pCanvasBits + (size_t)(pState->nHeight - 1 - t) * pState->nStride;
        // Each pixel is written once, by the topmost layer that shows there: the second image
        // over [x, x + w2), the first over [0, w1), the background elsewhere.
        bool bSecond = t >= pState->y && t - pState->y < h2 && CopiesPixels(pSecond);
        bool bFirst = t < h1 && CopiesPixels(pFirst);
        int32_t nSecondFrom = bSecond ? x : W, nSecondTo = bSecond ? x + w2 : W;
        int32_t nFirstTo = bFirst ? w1 : 0;
        if (bFirst)
        {
            CopySourceRow(pFirst, h1 - 1 - t, 0, nFirstTo < nSecondFrom ? nFirstTo : nSecondFrom,
                          pRow);
            CopySourceRow(pFirst, h1 - 1 - t, nSecondTo, nFirstTo, pRow);
        }
        FillBackground(pRow, nFirstTo, nSecondFrom, pState->aBackground);
        FillBackground(pRow, nFirstTo > nSecondTo ? nFirstTo : nSecondTo, W, pState->aBackground);
        if (bSecond)
            CopySourceRow(pSecond, h2 - 1 - (t - pState->y), 0, w2, pRow + 3 * (size_t)x);
        if (!PercentDlgProcess(ProgressPercent(t, pState->nHeight)))
            return 0;
    }
    PercentDlgProcess(100);
    return 1;
}

// AddWork: the canvas of the locked images first and second (which may be the same image) in a
// new block, unlocked, in *phResult. FRAME_OK when it is complete.
FRAMESTATUS
AddWork(const DIBVIEW &first, const DIBVIEW &second, const ADDSTATE *pState, HGLOBAL *phResult)
{
    WORKBLOCK canvas;
    SOURCEIMAGE aSources[2];
    if (!canvas.Alloc(pState->nBlockBytes))
        return FRAME_MEMORY;
    LoadSource(&first, &aSources[0]);
    LoadSource(&second, &aSources[1]);
    if (!ComposeCanvas(pState, &aSources[0], &aSources[1], canvas.pMem + DIB_HEADER_BYTES))
        return FRAME_CANCELLED;
    WriteDibHeader((BITMAPINFOHEADER *)canvas.pMem, pState->nWidth, pState->nHeight, 24);
    *phResult = canvas.Release();
    return FRAME_OK;
}

} // namespace

// LumoImageAdd: a new 24-bit canvas with hFirst at the top-left and hSecond at (x, y) over a
// background of the low bytes of nRed, nGreen, nBlue. Returns the canvas, both inputs freed; or
// hFirst, both inputs untouched, on refusal (negative x or y, unreadable image, a canvas beyond
// the 32-bit sizes), failure or cancel.
HGLOBAL LUMOFX_CALL
LumoImageAdd(HGLOBAL hFirst, HGLOBAL hSecond, int32_t x, int32_t y, int32_t nRed, int32_t nGreen,
             int32_t nBlue, LUMOPROGARG nProg1, LUMOPROGARG nProg2)
{
    ADDSTATE state = {};
    state.x = x;
    state.y = y;
    state.aBackground[0] = (BYTE)nBlue;
    state.aBackground[1] = (BYTE)nGreen;
    state.aBackground[2] = (BYTE)nRed;
    FRAMEPLAN plan = {FRAME_CHECK_THEN_DIALOG, true, x < 0 || y < 0 ? FRAME_ARGUMENT : FRAME_OK,
                      nullptr,
                      "x and y must be 0 or more, and the 24-bit canvas of both images, the second "
                      "at (x, y), must fit 2147483647 bytes"};
    return RunReplacingTwo(
        plan, hFirst, hSecond, nProg1, nProg2,
        [&state](const DIBVIEW &first, const DIBVIEW &second)
        { return CanvasSize(&first, &second, &state) ? FRAME_OK : FRAME_ARGUMENT; },
        [&state](const DIBVIEW &first, const DIBVIEW &second, HGLOBAL *phResult)
        { return AddWork(first, second, &state, phResult); });
}
