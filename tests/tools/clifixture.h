// The lumofx command's end-to-end tests (cli_test.cpp, cli_io_test.cpp): the test folder with the
// files written to it and read back (Lumofx), and the images they are made from.
#ifndef LUMOFX_TESTS_CLIFIXTURE_H
#define LUMOFX_TESTS_CLIFIXTURE_H

#include "iobytes.h"
#include "toolfixture.h"

#include <gtest/gtest.h>

namespace toolfixture
{

class Lumofx : public ::testing::Test
{
protected:
    TEMPDIR dir;

    std::string Path(const std::string &sName)
    {
        return dir / sName;
    }

    // Write: a BMP file of the image the DIBSPEC describes, in the test directory; returns its
    // path.
    std::string Write(const std::string &sName, const BMPFILESPEC &spec)
    {
        WriteFile(Path(sName), MakeBmpFile(spec));
        return Path(sName);
    }

    // Dib: the packed DIB of an output file, BMP or PNG.
    Bytes Dib(const std::string &sName)
    {
        Bytes file = ReadFile(Path(sName));
        if (file.size() > 2 && file[0] == 'B' && file[1] == 'M')
            return DibOfBmpFile(file);
        DECODEDDIB decoded;
        EXPECT_TRUE(DecodePng(file.data(), file.size(), BACKGROUND{}, &decoded))
            << sName << ": " << decoded.sError;
        return decoded.dib;
    }

    RUNRESULT Run(const std::vector<std::string> &args, const std::string &sStdin = "")
    {
        return RunTool(args, sStdin);
    }
};

// Uniform24: a 24-bit image of one colour.
inline BMPFILESPEC
Uniform24(int32_t w, int32_t h, uint32_t nColour)
{
    BMPFILESPEC s;
    s.nWidth = w;
    s.nHeight = h;
    s.pixel = [nColour](int32_t, int32_t) { return nColour; };
    return s;
}

// Palette: a palette image of nBits with a colourful table of nColors entries.
inline BMPFILESPEC
Palette(int32_t nBits, int32_t nColors, int32_t w, int32_t h)
{
    BMPFILESPEC s;
    s.nWidth = w;
    s.nHeight = h;
    s.nBits = nBits;
    for (int32_t i = 0; i < nColors; i++)
        s.palette.push_back((uint32_t)((i * 0x3B1F07 + 0x102030) & 0xFFFFFF));
    s.nClrUsed = nColors == (1 << nBits) ? 0 : (uint32_t)nColors;
    s.pixel = [nColors](int32_t x, int32_t y) { return (uint32_t)((x * 3 + y * 5) % nColors); };
    return s;
}

// Pixels: every colour of an image, picture order.
inline std::vector<uint32_t>
Pixels(const Bytes &dib)
{
    DIBGEOMETRY g = GeometryOf(dib);
    std::vector<uint32_t> v;
    for (int32_t y = 0; y < g.h; y++)
        for (int32_t x = 0; x < g.w; x++)
            v.push_back(RgbAt(dib, x, y));
    return v;
}

} // namespace toolfixture

#endif // LUMOFX_TESTS_CLIFIXTURE_H
