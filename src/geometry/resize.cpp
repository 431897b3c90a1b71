// LumoImageSize: nearest-neighbour resize.
// Not built yet: the export returns its failure result and leaves the image alone.

#include "dib.h"

HGLOBAL LUMOFX_CALL
LumoImageSize(HGLOBAL hDib, int32_t, int32_t, int32_t, int32_t)
{
    return hDib;
}
