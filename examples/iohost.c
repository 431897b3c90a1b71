/* iohost IN OUT: an image file made 8-bit and written as OUT's name says; 0, or the error. */
#include "lumoio.h"
int
main(int argc, char **argv)
{
    HGLOBAL h = LumoReadImageFile(argc == 3 ? argv[1] : NULL, LUMO_NORMALIZE_TO24);
    HGLOBAL h8 = h ? LumoConvertColor(h, 8, 1, 1, 0, 0) : NULL;
    if (h8 && h8 != h && LumoWriteImageFile(h8, argv[2], NULL))
        return 0;
    return LumoFxLastError(NULL, 0) ? (int)LumoFxLastError(NULL, 0) : 1;
}
