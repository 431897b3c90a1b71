// LumoSetGray: greyscale.
// Not built yet: the export returns its failure result and leaves the image alone.

#include "dib.h"

HGLOBAL LUMOFX_CALL
LumoSetGray(HGLOBAL hDib, int32_t, int32_t)
{
    return hDib;
}
