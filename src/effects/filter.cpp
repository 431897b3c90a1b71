// LumoFilter: blur and edge filters.
// Not built yet: the export returns its failure result and leaves the image alone.

#include "dib.h"

int32_t LUMOFX_CALL
LumoFilter(HGLOBAL, int32_t, int32_t, int32_t)
{
    return 0;
}
