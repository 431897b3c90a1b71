// What the tests of liblumoio's public functions share: a 24-bit BMP of hashed pixels, the
// thread's last error, and a PNG that carries an alpha channel and every kind of metadata.
#ifndef LUMOFX_TESTS_IO_LUMOIOCALLS_H
#define LUMOFX_TESTS_IO_LUMOIOCALLS_H

#include "toolfixture.h"

#include "lumoio.h"

#include <string>
#include <utility>

namespace lumoiocalls
{

using namespace toolfixture;

// Colour24: a w x h 24-bit BMP of hashed pixels.
inline BMPFILESPEC
Colour24(int32_t w, int32_t h)
{
    BMPFILESPEC s;
    s.nWidth = w;
    s.nHeight = h;
    s.pixel = [](int32_t x, int32_t y) { return (uint32_t)(x * 2654435761u + y * 40503u) >> 8; };
    return s;
}

// LastError: the thread's last error code and message.
inline std::pair<int32_t, std::string>
LastError()
{
    char sz[256];
    int32_t nCode = LumoFxLastError(sz, sizeof(sz));
    return {nCode, sz};
}

// PngWithEverything: a 5 x 3 RGBA PNG (interlaced or not) with an ICC profile, EXIF and two
// text entries.
inline Bytes
PngWithEverything(bool bInterlace, const Bytes &icc, const Bytes &exif)
{
    PNGSPEC spec;
    spec.nWidth = 5;
    spec.nHeight = 3;
    spec.nColorType = PNG_COLOR_TYPE_RGB_ALPHA;
    spec.bInterlace = bInterlace;
    spec.samples = [](int x, int y) -> std::vector<uint16_t>
    {
        return {(uint8_t)(x * 50), (uint8_t)(y * 100), (uint8_t)(x * 7 + y),
                (uint8_t)(x * 60 + y * 5)};
    };
    spec.icc = icc;
    spec.exif = exif;
    spec.texts = {{"Title", "a small picture", false},
                  {"Comment", "compressed words, compressed words, compressed words", true}};
    return MakePngFile(spec);
}

} // namespace lumoiocalls

#endif
