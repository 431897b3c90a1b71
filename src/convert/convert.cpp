// Colour-depth conversion: LumoBit24To8, LumoBit8To4, LumoConvertColor.
// Not built yet: the export returns its failure result and leaves the image alone.

#include "dib.h"

HGLOBAL LUMOFX_CALL
LumoBit24To8(HGLOBAL hDib, int32_t, int32_t)
{
    return hDib;
}

HGLOBAL LUMOFX_CALL
LumoBit8To4(HGLOBAL hDib, int32_t, int32_t)
{
    return hDib;
}

HGLOBAL LUMOFX_CALL
LumoConvertColor(HGLOBAL hDib, int32_t, int32_t, int32_t, int32_t, int32_t)
{
    return hDib;
}
