// Device-assisted conversion of 16- and 32-bit images to 24 bits.
// Not built yet: every conversion fails and leaves the image alone.

#include "device.h"

HGLOBAL
DeviceConvertDib(HGLOBAL)
{
    return nullptr;
}
