// LumoLevels: input black and white points and a gamma, in place, through one 256-entry table
// applied as LumoBright applies its own: to every pixel byte of a 24-bit image, to the colour table
// of a 1-, 4- or 8-bit one.

#include "adjust.h"

#include <math.h>

namespace
{

const int32_t GAMMA_MAX_HUNDREDTHS = 100000;

// FillLevelsTable: entry v = 255 x t^(1 / gamma) rounded (halves up), t = (v - black) /
// (white - black) held to 0 ... 1: black and below give 0, white and above 255, and a gamma above
// 1 lifts the middle tones.
void
FillLevelsTable(BYTE *pTable, int32_t nBlack, int32_t nWhite, double dGamma)
{
    for (int32_t v = 0; v < 256; v++)
    {
        double t = (double)(v - nBlack) / (double)(nWhite - nBlack);
        if (t <= 0.0)
            pTable[v] = 0;
        else if (t >= 1.0)
            pTable[v] = 255;
        else
            pTable[v] = (BYTE)(int32_t)floor(255.0 * pow(t, 1.0 / dGamma) + 0.5);
    }
}

} // namespace

// LumoLevels: maps the levels nBlack ... nWhite (0 <= nBlack < nWhite <= 255) of hDib onto
// 0 ... 255 with the gamma nGammaHundredths / 100 (1 ... 100000), in place. 1 when done; 0 on
// refusal, failure or cancel, the image then as before.
int32_t LUMOFX_CALL
LumoLevels(HGLOBAL hDib, LUMOPROGARG nProg1, LUMOPROGARG nProg2, int32_t nBlack, int32_t nWhite,
           int32_t nGammaHundredths)
{
    bool bArguments = nBlack >= 0 && nBlack < nWhite && nWhite <= 255 && nGammaHundredths >= 1 &&
                      nGammaHundredths <= GAMMA_MAX_HUNDREDTHS;
    FRAMEPLAN plan = {FRAME_CHECK_THEN_DIALOG, true, bArguments ? FRAME_OK : FRAME_ARGUMENT,
                      "1-, 4-, 8- and 24-bit",
                      "nBlack and nWhite must satisfy 0 <= nBlack < nWhite <= 255, and "
                      "nGammaHundredths must be 1 to 100000"};
    double dGamma = nGammaHundredths / 100.0;
    return RunInPlaceWithRawCopy(
        plan, hDib, nProg1, nProg2, AcceptAny, ToneWorkBytes,
        [=](const DIBVIEW &dib, BYTE *pWork)
        {
            WORKBLOCK table;
            if (!table.Alloc(256))
                return FRAME_MEMORY;
            FillLevelsTable(table.pMem, nBlack, nWhite, dGamma);
            return ApplyToneTable(dib, pWork, table.pMem);
        },
        CommitWorkCopy);
}
