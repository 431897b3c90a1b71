// LumoBright: brightness curve.
// Not built yet: the export returns its failure result and leaves the image alone.

#include "dib.h"

int32_t LUMOFX_CALL
LumoBright(HGLOBAL, int32_t, int32_t, double)
{
    return 0;
}
