// Dithered reduction to black and white against the plain path, on the shapes where the row loop
// and its four- and eight-pixel passes have edges: one pixel, widths around multiples of 4 and 8,
// the last partial byte of a row, and colours whose errors push the channels past 0 and 255.
// The whole suite also runs with LUMO_CPU_MASK=0, so each case covers the plain kernel as well.

#include "convertmodel.h"
#include "fixture.h"

#include <gtest/gtest.h>

#include <random>

namespace
{

uint32_t
Rgb(int32_t r, int32_t g, int32_t b)
{
    return (uint32_t)(b | (g << 8) | (r << 16));
}

// Pixel kinds: what each one exercises in the diffusion.
enum MONOKIND
{
    KIND_RANDOM,    // any colour
    KIND_SATURATED, // each channel 0 or 255: the largest errors, pushing neighbours past the clamps
    KIND_THRESHOLD, // each channel 127 or 128: sums at 381 to 384, either side of the white test
    KIND_PRIMARIES, // pure red, green, blue, cyan, magenta, yellow: one or two channels clamp
    KIND_DARK,      // channels 0 to 15 and 240 to 255: long runs of clamping at both ends
};

const char *const KIND_NAMES[] = {"random", "saturated", "threshold", "primaries", "dark"};

// MonoSpec: an image of the given kind at nBits (24, or 8 and 4 with a table of that kind).
DIBSPEC
MonoSpec(int32_t nBits, int32_t w, int32_t h, MONOKIND nKind, uint32_t nSeed)
{
    auto rng = std::make_shared<std::mt19937>(nSeed);
    auto channel = [rng, nKind]() -> int32_t
    {
        uint32_t n = (*rng)();
        switch (nKind)
        {
        case KIND_SATURATED:
            return (n & 1) ? 255 : 0;
        case KIND_THRESHOLD:
            return (n & 1) ? 128 : 127;
        case KIND_DARK:
            return (n & 16) ? 240 + (int32_t)(n & 15) : (int32_t)(n & 15);
        default:
            return (int32_t)(n & 255);
        }
    };
    auto color = [rng, nKind, channel]() -> uint32_t
    {
        if (nKind == KIND_PRIMARIES)
        {
            const uint32_t aPrimary[] = {Rgb(255, 0, 0),   Rgb(0, 255, 0),   Rgb(0, 0, 255),
                                         Rgb(0, 255, 255), Rgb(255, 0, 255), Rgb(255, 255, 0)};
            return aPrimary[(*rng)() % 6];
        }
        int32_t r = channel(), g = channel(), b = channel();
        return Rgb(r, g, b);
    };
    DIBSPEC spec = RandomSpec(nBits, w, h, nSeed);
    if (nBits == 24)
        spec.pixel = [color](int32_t, int32_t) { return color(); };
    else
    {
        int32_t nEntries = 1 << nBits;
        for (int32_t i = 0; i < nEntries; i++)
        {
            uint32_t c = color();
            spec.colors.push_back(RGBQUAD{(BYTE)c, (BYTE)(c >> 8), (BYTE)(c >> 16), 0});
        }
        spec.pixel = [rng, nEntries](int32_t, int32_t) { return (*rng)() % (uint32_t)nEntries; };
    }
    return spec;
}

// Converts src to 1 bit with dithering; expects the plain path's bytes and reports.
void
ExpectMatchesPlainPath(const std::vector<uint8_t> &src)
{
    convertmodel::RESULT want = convertmodel::Convert(src, 1, true, true);
    ProgressRecorder rec;
    HGLOBAL h = BlockFromBytes(src);
    HGLOBAL hNew = LumoConvertColor(h, 1, 1, 1, 0, 0);
    ASSERT_NE(hNew, h) << "conversion refused or failed";
    ASSERT_NE(hNew, nullptr);
    std::vector<uint8_t> got = BlockBytes(hNew);
    GlobalFree(hNew);
    EXPECT_EQ(got, want.dib);
    EXPECT_EQ(rec.reports, want.reports);
    EXPECT_EQ(LumoGlobalLockedBlocks(), 0u);
}

TEST(ConvertMonoDither, EdgeWidthsAndClampingColoursMatchThePlainPath)
{
    // Widths: one pixel, around 4 (the passes' groups), around 8 (a byte of bits) and the
    // six-pixel reach of the colour loads, and longer rows with every remainder.
    const int32_t aWidths[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                               11, 12, 13, 15, 16, 17, 23, 31, 33, 61};
    const MONOKIND aKinds[] = {KIND_RANDOM, KIND_SATURATED, KIND_THRESHOLD, KIND_PRIMARIES,
                               KIND_DARK};
    uint32_t nSeed = 500;
    for (int32_t nBits : {24, 8, 4})
        for (int32_t w : aWidths)
            for (MONOKIND nKind : aKinds)
            {
                // Odd and even heights, so that the last row runs either way.
                int32_t h = 3 + (w & 1);
                SCOPED_TRACE(testing::Message()
                             << nBits << " bits, " << w << "x" << h << ", " << KIND_NAMES[nKind]);
                ExpectMatchesPlainPath(MakeDibBytes(MonoSpec(nBits, w, h, nKind, nSeed++)));
                if (HasFatalFailure())
                    return;
            }
}

// Rows long enough for the passes' main loops, over many rows, so that errors build up through
// both directions and every kind of colour meets every kind of neighbour.
TEST(ConvertMonoDither, LongRowsMatchThePlainPath)
{
    const MONOKIND aKinds[] = {KIND_RANDOM, KIND_SATURATED, KIND_THRESHOLD, KIND_DARK};
    uint32_t nSeed = 900;
    for (int32_t w : {1000, 1003})
        for (MONOKIND nKind : aKinds)
        {
            SCOPED_TRACE(testing::Message() << "width " << w << ", " << KIND_NAMES[nKind]);
            ExpectMatchesPlainPath(MakeDibBytes(MonoSpec(24, w, 9, nKind, nSeed++)));
        }
}

// Uniform images whose diffused values sit at the ends of their range: white and black (errors
// of 0 with the value at a clamp), and greys just either side of the white test.
TEST(ConvertMonoDither, UniformImagesMatchThePlainPath)
{
    const uint32_t aColors[] = {Rgb(255, 255, 255), 0,
                                Rgb(127, 128, 128), Rgb(128, 127, 127),
                                Rgb(255, 255, 0),   Rgb(0, 0, 1),
                                Rgb(254, 255, 255)};
    for (uint32_t c : aColors)
        for (int32_t w : {1, 7, 9, 40})
        {
            SCOPED_TRACE(testing::Message()
                         << std::hex << "colour " << c << std::dec << " width " << w);
            DIBSPEC spec;
            spec.nBitCount = 24;
            spec.nWidth = w;
            spec.nHeight = 6;
            spec.pixel = [c](int32_t, int32_t) { return c; };
            ExpectMatchesPlainPath(MakeDibBytes(spec));
        }
}

} // namespace
