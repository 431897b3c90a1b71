// Device-assisted conversion of 16- and 32-bit images to 24 bits.
#ifndef LUMOFX_DEVICE_DEVICE_H
#define LUMOFX_DEVICE_DEVICE_H

#include "dib.h"

// DeviceConvertDib: a new 24-bit image made from the 16- or 32-bit image hDib by the graphics
// device; hDib is freed on success. Returns 0, hDib unchanged and still the caller's, on failure.
HGLOBAL DeviceConvertDib(HGLOBAL hDib);

#endif // LUMOFX_DEVICE_DEVICE_H
