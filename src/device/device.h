// Device-assisted conversion of 16- and 32-bit images to 24 bits, and the routines of its two
// roads (visible to the tests).
#ifndef LUMOFX_DEVICE_DEVICE_H
#define LUMOFX_DEVICE_DEVICE_H

#include "callframe.h"
#include "cpu.h"

// DeviceConvertDib: a new 24-bit image made from the 16- or 32-bit image hDib by the graphics
// device; hDib is freed on success. Returns 0, hDib unchanged and still the caller's, on failure.
HGLOBAL DeviceConvertDib(HGLOBAL hDib);

// DeviceConvertLocked: the same, with image holding the lock of hDib already (or none yet).
HGLOBAL DeviceConvertLocked(IMAGELOCK &image, HGLOBAL hDib);

// ConvertViaDibSection: the BI_RGB road: the image copied into a DIB section, transferred into
// a section of nBitCount bits and copied out. A new block, or 0; hDib is never freed or written.
HGLOBAL ConvertViaDibSection(HGLOBAL hDib, DWORD nCompression, int32_t nBitCount);

// CreateBlankDib: a new unlocked, zero-filled block with the header of a nWidth x nHeight image
// of nBitCount bits and room for its rows; 0 when it cannot be made.
HGLOBAL CreateBlankDib(int32_t nWidth, int32_t nHeight, int32_t nBitCount, DWORD nCompression);

// CreateDibPalette: a logical palette for the image: its own colour entries when it has any,
// else the 256 most frequent colours of its pixels (the fixed 256-colour palette when the
// counting table cannot be had or a mask is not one run of bits). 0 when none can be made; the
// caller deletes it.
HPALETTE CreateDibPalette(HGLOBAL hDib);

// DibToDeviceBitmap: the image as a device-dependent bitmap of the screen, with hPal realized
// while it is made; the wait cursor shows meanwhile. 0 on failure; the caller deletes it.
HBITMAP DibToDeviceBitmap(HGLOBAL hDib, HPALETTE hPal);

// DeviceBitmapToDib: the bitmap read back as a new packed DIB of nBitCount bits, with hPal
// realized; 0 on failure. The bitmap and the palette stay the caller's.
HGLOBAL DeviceBitmapToDib(HBITMAP hBitmap, DWORD nCompression, int32_t nBitCount, HPALETTE hPal);

#endif // LUMOFX_DEVICE_DEVICE_H
