// Test model of the packed-DIB rules: stride, colour-table length and mask bytes, written from
// the format's definition and kept apart from the library's own (src/rules/dibrules.h), so that
// the tests check the library instead of repeating it.
#ifndef LUMOFX_TESTS_DIBMODEL_H
#define LUMOFX_TESTS_DIBMODEL_H

#include <cstdint>

// ModelStride: bytes per row of nBits bits per pixel and nWidth pixels, padded to 4 bytes.
inline int32_t
ModelStride(int32_t nBits, int32_t nWidth)
{
    return (int32_t)((((int64_t)nBits * nWidth + 31) / 32) * 4);
}

// ModelTableEntries: biClrUsed when not 0, else the full table of 1, 4 and 8 bits, else none.
inline int32_t
ModelTableEntries(int32_t nBits, uint32_t nClrUsed)
{
    if (nClrUsed != 0)
        return (int32_t)nClrUsed;
    return nBits <= 8 && nBits >= 1 ? 1 << nBits : 0;
}

// ModelMaskBytes: the three colour masks after the header of a 16- or 32-bit BI_BITFIELDS image.
inline int32_t
ModelMaskBytes(int32_t nBits, uint32_t nCompression)
{
    return (nBits == 16 || nBits == 32) && nCompression == 3 ? 12 : 0;
}

#endif // LUMOFX_TESTS_DIBMODEL_H
