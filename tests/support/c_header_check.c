/* Compiles the public headers as C and links one call of each library. */
#include "lumobase.h"
#include "lumofx.h"
#include "lumoplatform.h"

#include <stdio.h>

int
main(void)
{
    LumoImageInfoRec info;
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 16);
    int ok = h != 0 && LumoImageInfo(0, &info) == 0 && PercentDlgProcess(50) == 1;
    GlobalFree(h);
    LumoFxSetLastError(LUMO_ERR_DEVICE, "from C");
    ok = ok && LumoFxLastError(NULL, 0) == LUMO_ERR_DEVICE;
    if (!ok || LumoGlobalLiveBlocks() != 0)
    {
        fprintf(stderr, "public headers: unexpected result\n");
        return 1;
    }
    return 0;
}
