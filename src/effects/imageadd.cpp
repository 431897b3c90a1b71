// LumoImageAdd: two images on one canvas.
// Not built yet: the export returns its failure result and leaves the image alone.

#include "dib.h"

HGLOBAL LUMOFX_CALL
LumoImageAdd(HGLOBAL hFirst, HGLOBAL, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t)
{
    return hFirst;
}
