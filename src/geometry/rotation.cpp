// LumoRotation: half and quarter turns and mirrors.
// Not built yet: the export returns its failure result and leaves the image alone.

#include "dib.h"

HGLOBAL LUMOFX_CALL
LumoRotation(HGLOBAL hDib, int32_t, int32_t, int32_t)
{
    return hDib;
}
