// LumoRotateAngle: a turn by any angle in hundredths of a degree, positive anticlockwise as seen.
// The result is the smallest image that holds the turned one, centred on it; each result pixel
// whose centre falls inside the source is sampled there (bilinear or Catmull-Rom bicubic, taps
// past the edges replicated) and the others take the background colour. Quarter and half turns
// are LumoRotation's, and a whole turn a copy.
//
// The sampling is in double precision from basic operations only (the angle's sine and cosine
// from SinPi), so every build gives the same bytes.

#include "geometry.h"

#include <math.h>

namespace
{

// TURN: what the rows of one call share.
struct TURN
{
    const DIBVIEW *pSrc;
    int32_t nBpp;         // bytes a result pixel: 3, or 1 for a grey result
    BYTE aLevels[256][3]; // the colour of each index of a palette source
    bool bDirect;         // 24-bit source (or grey ramp for a grey result): samples are bytes
    double dCos, dSin;    // of the angle
    int32_t W, H;         // result size
    BYTE aBackground[3];  // blue, green, red (a grey result: its level in [0])
    int32_t nFilter;      // LUMO_RESAMPLE_TRIANGLE or LUMO_RESAMPLE_CATMULLROM
    BYTE *pDst;
    int32_t nDstStride;
};

// Sample: channel c of source pixel (x, y), y counted from the top, both held inside the image.
inline int32_t
Sample(const TURN *pTurn, int32_t x, int32_t y, int32_t c)
{
    const DIBVIEW *pSrc = pTurn->pSrc;
    x = x < 0 ? 0 : x >= pSrc->nWidth ? pSrc->nWidth - 1 : x;
    y = y < 0 ? 0 : y >= pSrc->nHeight ? pSrc->nHeight - 1 : y;
    const BYTE *pRow = pSrc->pBits + (ptrdiff_t)(pSrc->nHeight - 1 - y) * pSrc->nStride;
    if (pTurn->bDirect)
        return pRow[(ptrdiff_t)x * pTurn->nBpp + c];
    return pTurn->aLevels[GetIndex(pRow, x, pSrc->nBitCount)][c];
}

// TurnRow: result row t (from the top) into pOut.
void
TurnRow(const TURN *pTurn, int32_t t, BYTE *pOut)
{
    const DIBVIEW *pSrc = pTurn->pSrc;
    double dHalfW = pSrc->nWidth / 2.0, dHalfH = pSrc->nHeight / 2.0;
    double dy = (double)t + 0.5 - pTurn->H / 2.0;
    int32_t nTaps = pTurn->nFilter == LUMO_RESAMPLE_TRIANGLE ? 2 : 4;
    for (int32_t x = 0; x < pTurn->W; x++)
    {
        double dx = (double)x + 0.5 - pTurn->W / 2.0;
        // The source point that turns onto this pixel's centre, from the source's centre.
        double sx = dx * pTurn->dCos - dy * pTurn->dSin;
        double sy = dx * pTurn->dSin + dy * pTurn->dCos;
        BYTE *pPixel = pOut + (ptrdiff_t)x * pTurn->nBpp;
        if (!(sx >= -dHalfW && sx <= dHalfW && sy >= -dHalfH && sy <= dHalfH))
        {
            memcpy(pPixel, pTurn->aBackground, (size_t)pTurn->nBpp);
            continue;
        }
        double u = sx + dHalfW - 0.5, v = sy + dHalfH - 0.5; // in pixel indices
        double fu = floor(u), fv = floor(v);
        int32_t iu = (int32_t)fu - (nTaps / 2 - 1), iv = (int32_t)fv - (nTaps / 2 - 1);
        double aWx[4], aWy[4];
        for (int32_t k = 0; k < nTaps; k++)
        {
            aWx[k] = ResampleFilter(pTurn->nFilter, u - (double)(iu + k));
            aWy[k] = ResampleFilter(pTurn->nFilter, v - (double)(iv + k));
        }
        for (int32_t c = 0; c < pTurn->nBpp; c++)
        {
            double dSum = 0.0;
            for (int32_t j = 0; j < nTaps; j++)
            {
                double dRow = 0.0;
                for (int32_t k = 0; k < nTaps; k++)
                    dRow += aWx[k] * Sample(pTurn, iu + k, iv + j, c);
                dSum += aWy[j] * dRow;
            }
            double r = floor(dSum + 0.5);
            pPixel[c] = (BYTE)(r < 0.0 ? 0 : r > 255.0 ? 255 : (int32_t)r);
        }
    }
}

// TurnedSide: the side of the image that holds a turned a x b one: a |cos| + b |sin| rounded
// up, a hair's breadth of rounding error allowed.
int64_t
TurnedSide(double a, double b, double dCos, double dSin)
{
    double d = a * fabs(dCos) + b * fabs(dSin);
    int64_t n = (int64_t)ceil(d - 1e-6);
    return n < 1 ? 1 : n;
}

// TurnedShape: the result's kind and size for src turned by nHundredths (1 ... 35999, not a
// quarter turn) with background crBackground: a grey 8-bit result for a grey 8-bit source on a
// grey background, else 24-bit. false when no block can hold it.
bool
TurnedShape(const DIBVIEW &src, int32_t nHundredths, COLORREF crBackground, TURN *pTurn,
            int64_t *pStride)
{
    BYTE r = GetRValue(crBackground), g = GetGValue(crBackground), b = GetBValue(crBackground);
    bool bGrey = src.nBitCount == 8 && IsGrayImage(src.pBlock) && r == g && g == b;
    pTurn->nBpp = bGrey ? 1 : 3;
    double dTurns = nHundredths / 18000.0; // in half turns
    pTurn->dSin = SinPi(dTurns);
    pTurn->dCos = SinPi(dTurns + 0.5);
    int64_t W = TurnedSide(src.nWidth, src.nHeight, pTurn->dCos, pTurn->dSin);
    int64_t H = TurnedSide(src.nHeight, src.nWidth, pTurn->dCos, pTurn->dSin);
    if (W > 0x7FFFFFFF / 4 || H > 0x7FFFFFFF)
        return false;
    *pStride = DibStride64(pTurn->nBpp * 8, (int32_t)W);
    if (*pStride > (DIB_MAX_BYTES - DIB_HEADER_BYTES - 1024) / H)
        return false;
    pTurn->W = (int32_t)W;
    pTurn->H = (int32_t)H;
    return true;
}

// AcceptTurn: the depths with kernels, and a turned image that a block can hold (refused before
// the dialog opens).
FRAMESTATUS
AcceptTurn(const DIBVIEW &src, int32_t nHundredths, COLORREF crBackground)
{
    if (src.nBitCount != 1 && src.nBitCount != 4 && src.nBitCount != 8 && src.nBitCount != 24)
        return FRAME_DEPTH;
    TURN turn = {};
    int64_t nStride;
    if (nHundredths % 9000 != 0 && !TurnedShape(src, nHundredths, crBackground, &turn, &nStride))
        return FRAME_ARGUMENT;
    return FRAME_OK;
}

// TurnWork: src turned by nHundredths (0 ... 35999) into a new block in *phResult.
FRAMESTATUS
TurnWork(const DIBVIEW &src, int32_t nHundredths, COLORREF crBackground, int32_t nFilter,
         HGLOBAL *phResult)
{
    if (nHundredths % 9000 == 0 && nHundredths != 0)
        return RotateWork(src,
                          nHundredths == 9000    ? ROTATE_90_CCW
                          : nHundredths == 18000 ? ROTATE_180
                                                 : ROTATE_90_CW,
                          phResult);
    WORKBLOCK result;
    if (nHundredths == 0)
    {
        // A whole turn: the image as it is.
        if (!result.AllocRaw((int64_t)src.nHeaderBytes + src.nImageBytes))
            return FRAME_MEMORY;
        memcpy(result.pMem, src.pBlock, (size_t)(src.nHeaderBytes + src.nImageBytes));
        PercentDlgProcess(100);
        *phResult = result.Release();
        return FRAME_OK;
    }
    TURN turn = {};
    int64_t nStride;
    if (!TurnedShape(src, nHundredths, crBackground, &turn, &nStride))
        return FRAME_ARGUMENT;
    bool bGrey = turn.nBpp == 1;
    turn.pSrc = &src;
    turn.bDirect = src.nBitCount == 24 || (bGrey && IsGreyRampImage(src));
    RGBQUAD aTable[256];
    LoadColorTable(&src, aTable);
    for (int32_t i = 0; i < 256; i++)
    {
        turn.aLevels[i][0] = aTable[i].rgbBlue;
        turn.aLevels[i][1] = aTable[i].rgbGreen;
        turn.aLevels[i][2] = aTable[i].rgbRed;
    }
    turn.aBackground[0] = GetBValue(crBackground);
    turn.aBackground[1] = GetGValue(crBackground);
    turn.aBackground[2] = GetRValue(crBackground);
    turn.nFilter = nFilter;
    int32_t nTableBytes = bGrey ? 1024 : 0;
    int64_t H = turn.H;
    turn.nDstStride = (int32_t)nStride;
    int32_t nHeaderBytes = DIB_HEADER_BYTES + nTableBytes;
    if (!result.AllocRaw(nHeaderBytes + nStride * H))
        return FRAME_MEMORY;
    turn.pDst = result.pMem + nHeaderBytes;
    int32_t nRowBytes = turn.W * turn.nBpp;
    int32_t nThreads = PlanLoopThreads(turn.H, 1, (int64_t)nRowBytes * turn.H * 16);
    if (ForEachBand(
            turn.H, 1, nThreads,
            [&](int32_t nBegin, int32_t nEnd, int32_t)
            {
                for (int32_t t = nBegin; t < nEnd; t++)
                {
                    BYTE *pRow = turn.pDst + (ptrdiff_t)(turn.H - 1 - t) * nStride;
                    TurnRow(&turn, t, pRow);
                    memset(pRow + nRowBytes, 0, (size_t)(nStride - nRowBytes));
                }
                return true;
            },
            ProgressOfRow(turn.H)) != LOOP_DONE)
        return FRAME_CANCELLED;
    PercentDlgProcess(100);
    WriteFilteredHeader(result.pMem, src, turn.W, turn.H, turn.nBpp, nStride * H);
    *phResult = result.Release();
    return FRAME_OK;
}

} // namespace

// LumoRotateAngle: hDib turned by nHundredths / 100 degrees (anticlockwise as seen for positive
// angles) in a new block, hDib freed; on refusal, failure and cancel hDib, unchanged.
HGLOBAL LUMOFX_CALL
LumoRotateAngle(HGLOBAL hDib, LUMOPROGARG nProg1, LUMOPROGARG nProg2, int32_t nHundredths,
                COLORREF crBackground, int32_t nFilter)
{
    bool bArguments = nFilter == LUMO_RESAMPLE_TRIANGLE || nFilter == LUMO_RESAMPLE_CATMULLROM;
    FRAMEPLAN plan = {FRAME_CHECK_THEN_DIALOG, true, bArguments ? FRAME_OK : FRAME_ARGUMENT,
                      "1-, 4-, 8- and 24-bit",
                      "nFilter must be LUMO_RESAMPLE_TRIANGLE (2) or LUMO_RESAMPLE_CATMULLROM (3), "
                      "and the turned image must fit 2147483647 bytes"};
    int32_t nAngle = (int32_t)(((int64_t)nHundredths % 36000 + 36000) % 36000);
    return RunReplacing(
        plan, hDib, nProg1, nProg2,
        [=](const DIBVIEW &src) { return AcceptTurn(src, nAngle, crBackground); },
        [=](const DIBVIEW &src, HGLOBAL *phResult)
        { return TurnWork(src, nAngle, crBackground, nFilter, phResult); });
}
