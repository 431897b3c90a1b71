// LumoColorReverse: the negative of an image, in place. 24-bit images have their pixel bytes
// complemented, palette images their colour table; on cancel the work done is complemented back.

#include "adjust.h"

namespace
{

// ComplementBytes: p[i] = ~p[i] for nBytes bytes, eight at a time.
void
ComplementBytes(BYTE *p, size_t nBytes)
{
    size_t i = 0;
    for (; i + 8 <= nBytes; i += 8)
    {
        uint64_t v;
        memcpy(&v, p + i, 8);
        v = ~v;
        memcpy(p + i, &v, 8);
    }
    for (; i < nBytes; i++)
        p[i] = (BYTE)~p[i];
}

// InvertRows: complements the 3 x nWidth pixel bytes of each row, reporting after each; the rows
// go in bands to the threads in force. Returns 1 when done, 0 on cancel after restoring every row
// already complemented (by any thread).
int32_t
InvertRows(BYTE *pBits, int32_t nWidth, int32_t nHeight, int32_t nStride)
{
    size_t nPixelBytes = 3 * (size_t)nWidth;
    auto complement = [&](int32_t nBegin, int32_t nEnd, int32_t)
    {
        for (int32_t r = nBegin; r < nEnd; r++)
            ComplementBytes(pBits + (size_t)r * nStride, nPixelBytes);
        return true;
    };
    int32_t nThreads = PlanLoopThreads(nHeight, 1, (int64_t)nHeight * (int64_t)nPixelBytes);
    if (ForEachBand(nHeight, 1, nThreads, complement, ProgressOfRow(nHeight), complement) !=
        LOOP_DONE)
        return 0;
    PercentDlgProcess(100);
    return 1;
}

// ComplementEntry: complements blue, green and red of one table entry; rgbReserved stays.
void
ComplementEntry(RGBQUAD *pEntry)
{
    pEntry->rgbBlue = (BYTE)~pEntry->rgbBlue;
    pEntry->rgbGreen = (BYTE)~pEntry->rgbGreen;
    pEntry->rgbRed = (BYTE)~pEntry->rgbRed;
}

// InvertColorTable: complements each of the nColors entries, reporting after each. Returns 1
// when done, 0 on cancel after restoring the entries already complemented.
int32_t
InvertColorTable(RGBQUAD *pColors, int32_t nColors)
{
    for (int32_t i = 0; i < nColors; i++)
    {
        ComplementEntry(&pColors[i]);
        if (!PercentDlgProcess(ProgressPercent(i, nColors)))
        {
            for (int32_t k = 0; k <= i; k++)
                ComplementEntry(&pColors[k]);
            return 0;
        }
    }
    PercentDlgProcess(100);
    return 1;
}

// ReverseWork: the image dib inverted in place; on cancel it is as before.
FRAMESTATUS
ReverseWork(DIBVIEW &dib)
{
    return ToneByDepth(
        dib.nBitCount, [&] { return InvertColorTable(dib.pColors, dib.nColors); },
        [&] { return InvertRows(dib.pBits, dib.nWidth, dib.nHeight, dib.nStride); });
}

} // namespace

// LumoColorReverse: inverts hDib in place; 1 when done, 0 on refusal, failure or cancel (the
// image then as before).
int32_t LUMOFX_CALL
LumoColorReverse(HGLOBAL hDib, LUMOPROGARG nProg1, LUMOPROGARG nProg2)
{
    FRAMEPLAN plan = {FRAME_CHECK_THEN_DIALOG, true, FRAME_OK, "1-, 4-, 8- and 24-bit"};
    return RunInPlace(plan, hDib, nProg1, nProg2, AcceptAny, ReverseWork);
}
