// LumoColor24And8: lightening and darkening by a grey map.
// Not built yet: the export returns its failure result and leaves the image alone.

#include "dib.h"

HGLOBAL LUMOFX_CALL
LumoColor24And8(HGLOBAL hColor, HGLOBAL, int32_t, int32_t)
{
    return hColor;
}
