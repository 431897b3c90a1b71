// Clipboard transfer: LumoGetFromClipBrd, LumoSetToClipBrd.
// Not built yet: the export returns its failure result and leaves the image alone.

#include "dib.h"

HGLOBAL LUMOFX_CALL
LumoGetFromClipBrd(HWND)
{
    return nullptr;
}

int32_t LUMOFX_CALL
LumoSetToClipBrd(HWND, HGLOBAL)
{
    return 0;
}
