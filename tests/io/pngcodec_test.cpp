// The PNG codec of the lumofx command: every colour type and depth read into the DIB the
// library takes, transparency flattened onto the background, and DIBs written and read back.

#include "iobytes.h"
#include "toolfixture.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <set>

using namespace toolfixture;

namespace
{

// Decodes from a private copy whose buffer is trimmed to the file's length, so that a read past
// the last byte leaves the allocation, where a memory checker can notice it. The copy is gone on
// return, so a result in *pOut can be used afterwards only if it does not point into the encoded
// bytes.
bool
DecodePngBytes(const Bytes &file, const BACKGROUND &bg, DECODEDDIB *pOut)
{
    Bytes exact(file);
    exact.shrink_to_fit();
    return DecodePng(exact.data(), exact.size(), bg, pOut);
}

// The casts wrap at 256: entry 3 is (116, 34, 216), its green being 290 - 256. The factors 37, 91
// and 13 are odd, so no channel value repeats within 256 entries and a wrong index shows as a
// wrong colour.
std::vector<png_color>
PngPalette(int n)
{
    std::vector<png_color> p;
    for (int i = 0; i < n; i++)
        p.push_back(
            png_color{(png_byte)(i * 37 + 5), (png_byte)(i * 91 + 17), (png_byte)(255 - i * 13)});
    return p;
}

// Packs red into the high byte of 0xRRGGBB, the order in which RgbAt's results are compared.
// Nothing is masked, so each argument must already lie in 0 ... 255.
uint32_t
Rgb(int r, int g, int b)
{
    return (uint32_t)r << 16 | (uint32_t)g << 8 | (uint32_t)b;
}

// The 127 makes the division round to the nearest value: 200 at alpha 60 over 10 is (12000 + 1950
// + 127) / 255 = 55, where plain truncation gives 54. Alpha 0 gives exactly bg and alpha 255
// exactly v.
uint8_t
Over(int v, int a, int bg)
{
    return (uint8_t)((v * a + bg * (255 - a) + 127) / 255);
}

} // namespace

// Every colour type and depth becomes the DIB depth of its kind with the colours it holds.
TEST(PngRead, EveryColourTypeReadsAsItsDibDepth)
{
    struct CASE
    {
        const char *pszName;
        int nType, nDepth;
        bool bInterlace;
        int nBits;         // DIB depth
        uint32_t nClrUsed; // DIB colour-table length field
    };
    // A 2-bit palette goes into a 4-bit DIB, where its 4 colours are fewer than the 16 possible
    // and so must be counted in the header. A full table of 2, 16 or 256 entries is recorded as 0.
    // Grey of every depth is expected as 8 bits.
    const CASE aCases[] = {
        {"palette 1", PNG_COLOR_TYPE_PALETTE, 1, false, 1, 0},
        {"palette 2", PNG_COLOR_TYPE_PALETTE, 2, false, 4, 4},
        {"palette 4", PNG_COLOR_TYPE_PALETTE, 4, false, 4, 0},
        {"palette 8", PNG_COLOR_TYPE_PALETTE, 8, true, 8, 0},
        {"grey 1", PNG_COLOR_TYPE_GRAY, 1, false, 8, 0},
        {"grey 2", PNG_COLOR_TYPE_GRAY, 2, false, 8, 0},
        {"grey 4", PNG_COLOR_TYPE_GRAY, 4, false, 8, 0},
        {"grey 8", PNG_COLOR_TYPE_GRAY, 8, true, 8, 0},
        {"grey 16", PNG_COLOR_TYPE_GRAY, 16, false, 8, 0},
        {"rgb 8", PNG_COLOR_TYPE_RGB, 8, false, 24, 0},
        {"rgb 16", PNG_COLOR_TYPE_RGB, 16, true, 24, 0},
    };
    for (const CASE &c : aCases)
    {
        SCOPED_TRACE(c.pszName);
        PNGSPEC spec;
        spec.nWidth = 7;
        spec.nHeight = 5;
        spec.nColorType = c.nType;
        spec.nDepth = c.nDepth;
        spec.bInterlace = c.bInterlace;
        int nMax = (1 << c.nDepth) - 1;
        if (c.nType == PNG_COLOR_TYPE_PALETTE)
            spec.palette = PngPalette(1 << c.nDepth);
        spec.samples = [&](int x, int y)
        {
            int v = (x * 5 + y * 3) % (nMax + 1);
            // 257 stretches an 8-bit value over 16 bits (255 * 257 = 65535). The small y or x
            // added afterwards keeps many 16-bit samples off exact multiples, so the reader has to
            // scale and round: x = 2, y = 3 gives red 17993, which becomes 70.
            int k = c.nDepth == 16 ? 257 : 1;
            if (c.nType == PNG_COLOR_TYPE_RGB)
                return std::vector<uint16_t>{(uint16_t)(x * 35 * k + y), (uint16_t)(y * 60 * k),
                                             (uint16_t)((x + y) * 20 * k + x)};
            return std::vector<uint16_t>{(uint16_t)v};
        };
        DECODEDDIB decoded;
        ASSERT_TRUE(DecodePngBytes(MakePngFile(spec), BACKGROUND{}, &decoded)) << decoded.sError;
        DIBGEOMETRY g = GeometryOf(decoded.dib);
        EXPECT_EQ(g.bits, c.nBits);
        EXPECT_EQ(Get32(decoded.dib, 32), c.nClrUsed);
        // Here nBits is the number of bytes before the first pixel row, while bits is the depth.
        // The equality also forbids stray bytes after the last row.
        ASSERT_EQ(decoded.dib.size(), g.nBits + g.nStride * 5);
        for (int y = 0; y < 5; y++)
            for (int x = 0; x < 7; x++)
            {
                // The generator depends only on x and y, so calling it again gives the very
                // samples that were encoded.
                std::vector<uint16_t> s = spec.samples(x, y);
                uint32_t nExpected;
                if (c.nType == PNG_COLOR_TYPE_PALETTE)
                {
                    png_color p = spec.palette[s[0]];
                    nExpected = Rgb(p.red, p.green, p.blue);
                    // Equal colours alone would let the reader reorder the palette; the index
                    // check requires the file's own order.
                    EXPECT_EQ(IndexAt(decoded.dib, x, y), s[0]);
                }
                else if (c.nType == PNG_COLOR_TYPE_GRAY)
                {
                    // Lower depths are widened, 16 bits scaled, to 0 ... 255.
                    int v = c.nDepth == 16 ? (s[0] * 255 + 32767) / 65535 : s[0] * 255 / nMax;
                    // Below 16 bits nMax is 1, 3, 15 or 255, all divisors of 255, so widening is
                    // exact: a 2-bit 1 becomes 85. The index must equal the grey value as well,
                    // which makes the colour table a plain ramp.
                    nExpected = Rgb(v, v, v);
                    EXPECT_EQ(IndexAt(decoded.dib, x, y), (uint32_t)v);
                }
                else
                {
                    // Adding 32767, half the divisor, rounds to nearest. The product is computed
                    // as int and peaks at 65535 * 255, well within range.
                    auto Scale = [&](uint16_t v)
                    { return c.nDepth == 16 ? (v * 255 + 32767) / 65535 : v; };
                    nExpected = Rgb(Scale(s[0]), Scale(s[1]), Scale(s[2]));
                }
                EXPECT_EQ(RgbAt(decoded.dib, x, y), nExpected) << x << "," << y;
            }
        // Only the 2-bit cases may bring a notice, and they need not; the other depths must be
        // read without one.
        EXPECT_TRUE(decoded.notices.empty() || c.nDepth == 2);
    }
}

// Alpha and tRNS are flattened onto the background, with a notice.
TEST(PngRead, TransparencyIsFlattenedOntoTheBackground)
{
    // Three different channel values expose a swapped channel, and a background that is not grey
    // forces grey pixels with alpha into a 24-bit result.
    BACKGROUND bg;
    bg.nRed = 10;
    bg.nGreen = 200;
    bg.nBlue = 90;
    struct CASE
    {
        const char *pszName;
        PNGSPEC spec;
        int nBits;
        std::function<uint32_t(int, int)> expected;
    };
    std::vector<CASE> cases;
    {
        CASE c{"rgba", {}, 24, nullptr};
        c.spec.nColorType = PNG_COLOR_TYPE_RGB_ALPHA;
        c.spec.samples = [](int x, int y) {
            // The sample and the expected colour compute alpha separately, so x * 60 + y * 10 must
            // stay at or below 255 for the two to agree.
            return std::vector<uint16_t>{200, 100, 50, (uint16_t)(x * 60 + y * 10)};
        };
        c.expected = [&bg](int x, int y)
        {
            int a = x * 60 + y * 10;
            return Rgb(Over(200, a, bg.nRed), Over(100, a, bg.nGreen), Over(50, a, bg.nBlue));
        };
        cases.push_back(c);
    }
    {
        CASE c{"palette with tRNS", {}, 4, nullptr};
        c.spec.nColorType = PNG_COLOR_TYPE_PALETTE;
        c.spec.nDepth = 4;
        c.spec.palette = PngPalette(3);
        // Two alphas for three colours: PNG treats palette entries beyond the tRNS list as opaque,
        // hence the 255 for entry 2 below. The result stays at 4 bits because the table entries
        // can be blended instead of the pixels. Entry 0 becomes the background, and the red of
        // entry 1 becomes (42 * 128 + 10 * 127 + 127) / 255 = 26.
        c.spec.trnsAlpha = {0, 128};
        c.spec.samples = [](int x, int) { return std::vector<uint16_t>{(uint16_t)(x % 3)}; };
        c.expected = [&bg, &c](int x, int)
        {
            int i = x % 3, a = i == 0 ? 0 : i == 1 ? 128 : 255;
            png_color p = PngPalette(3)[i];
            return Rgb(Over(p.red, a, bg.nRed), Over(p.green, a, bg.nGreen),
                       Over(p.blue, a, bg.nBlue));
        };
        cases.push_back(c);
    }
    {
        CASE c{"grey alpha over colour", {}, 24, nullptr};
        c.spec.nColorType = PNG_COLOR_TYPE_GRAY_ALPHA;
        c.spec.samples = [](int x, int) { return std::vector<uint16_t>{120, (uint16_t)(x * 60)}; };
        c.expected = [&bg](int x, int)
        {
            int a = x * 60;
            return Rgb(Over(120, a, bg.nRed), Over(120, a, bg.nGreen), Over(120, a, bg.nBlue));
        };
        cases.push_back(c);
    }
    {
        CASE c{"rgb with tRNS colour", {}, 24, nullptr};
        c.spec.nColorType = PNG_COLOR_TYPE_RGB;
        // A tRNS colour is a key, not a degree of opacity: pixels equal to (1, 2, 3), here the odd
        // columns, become the background and the others keep their colour unblended.
        c.spec.bTrnsColor = true;
        c.spec.trnsColor.red = 1;
        c.spec.trnsColor.green = 2;
        c.spec.trnsColor.blue = 3;
        c.spec.samples = [](int x, int) {
            return x % 2 ? std::vector<uint16_t>{1, 2, 3} : std::vector<uint16_t>{50, 60, 70};
        };
        c.expected = [&bg](int x, int)
        { return x % 2 ? Rgb(bg.nRed, bg.nGreen, bg.nBlue) : Rgb(50, 60, 70); };
        cases.push_back(c);
    }
    for (const CASE &c : cases)
    {
        SCOPED_TRACE(c.pszName);
        DECODEDDIB decoded;
        ASSERT_TRUE(DecodePngBytes(MakePngFile(c.spec), bg, &decoded)) << decoded.sError;
        EXPECT_EQ(GeometryOf(decoded.dib).bits, c.nBits);
        for (int y = 0; y < c.spec.nHeight; y++)
            for (int x = 0; x < c.spec.nWidth; x++)
                EXPECT_EQ(RgbAt(decoded.dib, x, y), c.expected(x, y)) << x << "," << y;
        // This must stop the test when the list is empty, since back() on an empty vector is
        // undefined. The flattening notice has to be the last one.
        ASSERT_FALSE(decoded.notices.empty());
        EXPECT_NE(decoded.notices.back().find("flattened"), std::string::npos);
    }
    // Grey with alpha over a grey background stays an 8-bit grey image.
    PNGSPEC grey;
    grey.nColorType = PNG_COLOR_TYPE_GRAY_ALPHA;
    grey.samples = [](int x, int) { return std::vector<uint16_t>{200, (uint16_t)(x * 80)}; };
    DECODEDDIB decoded;
    ASSERT_TRUE(DecodePngBytes(MakePngFile(grey), BACKGROUND{}, &decoded));
    EXPECT_EQ(GeometryOf(decoded.dib).bits, 8);
    // The default background counts as white here, so 200 at alpha 80 gives 238 in all three
    // channels.
    EXPECT_EQ(RgbAt(decoded.dib, 1, 0),
              Rgb(Over(200, 80, 255), Over(200, 80, 255), Over(200, 80, 255)));
}

// Damaged and foreign files are refused with a reason.
TEST(PngRead, DamagedFilesAreRefused)
{
    PNGSPEC spec;
    spec.samples = [](int x, int y) { return std::vector<uint16_t>{(uint16_t)x, (uint16_t)y, 7}; };
    Bytes good = MakePngFile(spec);
    // Cuts at every third length, from the empty file through the signature and the chunks. A
    // fresh DECODEDDIB each time keeps an earlier error text from satisfying the check.
    for (size_t n = 0; n < good.size(); n += 3)
    {
        DECODEDDIB decoded;
        Bytes cut(good.begin(), good.begin() + (long)n);
        if (DecodePngBytes(cut, BACKGROUND{}, &decoded))
            continue; // the image data may be complete before the last chunk
        EXPECT_FALSE(decoded.sError.empty());
    }
    Bytes corrupt = good;
    // The middle lies past the 8-byte signature, so the inverted byte belongs to a chunk's length,
    // type, data or CRC.
    corrupt[good.size() / 2] ^= 0xFF;
    DECODEDDIB decoded;
    EXPECT_FALSE(DecodePngBytes(corrupt, BACKGROUND{}, &decoded));
    EXPECT_NE(decoded.sError.find("PNG"), std::string::npos);
    // Nine bytes are enough to hold a whole PNG signature, so the refusal does not depend on the
    // input being too short to compare.
    EXPECT_FALSE(DecodePngBytes(Bytes{'B', 'M', 0, 0, 0, 0, 0, 0, 0}, BACKGROUND{}, &decoded));
}

// A DIB written as PNG reads back to the same pixels and palette, at every depth; 16- and
// 32-bit DIBs are written as RGB through their masks.
TEST(PngWrite, DibsReadBackUnchanged)
{
    struct CASE
    {
        int nBits;
        uint32_t nCompression;
        std::vector<uint32_t> masks;
        int nColors;
    };
    // Tables of 5 and 40 colours are shorter than their depth allows. The 32-bit masks put red in
    // the top byte, so code that assumes the usual blue, green, red byte order gives wrong
    // colours.
    const CASE aCases[] = {{1, 0, {}, 2},  {4, 0, {}, 16},
                           {4, 0, {}, 5},  {8, 0, {}, 256},
                           {8, 0, {}, 40}, {24, 0, {}, 0},
                           {16, 0, {}, 0}, {16, 3, {0xF800, 0x7E0, 0x1F}, 0},
                           {32, 0, {}, 0}, {32, 3, {0xFF000000, 0xFF0000, 0xFF00}, 0}};
    for (const CASE &c : aCases)
    {
        SCOPED_TRACE(std::to_string(c.nBits) + " bits, " + std::to_string(c.nColors));
        int32_t w = 9, h = 4;
        // Rows are padded to 4 bytes: 9 pixels at 24 bits need 27 bytes and take (216 + 31) / 32 *
        // 4 = 28.
        size_t nStride = ((size_t)c.nBits * w + 31) / 32 * 4;
        // With compression 3 the three 4-byte masks sit between the 40-byte header and the colour
        // table, so every later offset must include them.
        size_t nMasks = c.nCompression == 3 ? 12 : 0;
        Bytes dib(40 + nMasks + 4 * (size_t)c.nColors + nStride * h, 0);
        Put32(dib, 0, 40);
        Put32(dib, 4, (uint32_t)w);
        Put32(dib, 8, (uint32_t)h);
        Put16(dib, 12, 1);
        Put16(dib, 14, (uint32_t)c.nBits);
        Put32(dib, 16, c.nCompression);
        // A DIB and a pHYs chunk can both count pixels per metre, so the value can return without
        // rounding.
        Put32(dib, 24, 3780);
        Put32(dib, 28, 3780);
        bool bFull = c.nBits <= 8 && c.nColors == (1 << c.nBits);
        Put32(dib, 32, bFull ? 0 : (uint32_t)c.nColors);
        for (size_t i = 0; i < c.masks.size(); i++)
            Put32(dib, 40 + 4 * i, c.masks[i]);
        // The mask clears the reserved fourth byte of each entry. The multiplier is odd, so the
        // colours stay distinct within 24 bits.
        for (int i = 0; i < c.nColors; i++)
            Put32(dib, 40 + nMasks + 4 * i, ((uint32_t)i * 0x0305070Bu) & 0xFFFFFF);
        // Row padding gets noise too, and so does the byte outside the masks at 32 bits, which
        // must not come back as alpha.
        for (size_t i = 40 + nMasks + 4 * c.nColors; i < dib.size(); i++)
            dib[i] = (uint8_t)(i * 2654435761u >> 13);
        // Keep palette indices inside the table, except at 1 bit.
        if (c.nBits == 8)
            for (size_t i = 40 + 4 * c.nColors; i < dib.size(); i++)
                dib[i] = (uint8_t)(dib[i] % c.nColors);
        // Each byte holds two pixels, so each half is reduced on its own: with 5 colours 0xE7
        // becomes 0x42. An index past the table would lengthen the palette written to the PNG and
        // break the colour count checked at the end.
        if (c.nBits == 4)
            for (size_t i = 40 + 4 * c.nColors; i < dib.size(); i++)
                dib[i] = (uint8_t)((dib[i] >> 4) % c.nColors << 4 | (dib[i] & 15) % c.nColors);
        Bytes png;
        std::string sError;
        ASSERT_TRUE(EncodePng(dib.data(), dib.size(), &png, &sError)) << sError;
        DECODEDDIB back;
        ASSERT_TRUE(DecodePngBytes(png, BACKGROUND{}, &back)) << back.sError;
        DIBGEOMETRY g = GeometryOf(back.dib);
        EXPECT_EQ(g.bits, c.nBits <= 8 ? c.nBits : 24);
        EXPECT_EQ(Get32(back.dib, 24), 3780u); // the density travels as pHYs
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
            {
                ASSERT_EQ(RgbAt(back.dib, x, y), RgbAt(dib, x, y)) << x << "," << y;
                if (c.nBits <= 8)
                {
                    ASSERT_EQ(IndexAt(back.dib, x, y), IndexAt(dib, x, y));
                }
            }
        EXPECT_EQ(g.nColors, (size_t)c.nColors);
    }
}

// Indices past a short colour table are written with black palette entries, as the library
// reads them.
TEST(PngWrite, IndicesPastTheTableBecomeBlack)
{
    // Header, two colour entries, then two rows of 2 pixels, each padded to 4 bytes.
    Bytes dib(40 + 8 + 4 * 2, 0);
    Put32(dib, 0, 40);
    Put32(dib, 4, 2);
    Put32(dib, 8, 2);
    Put16(dib, 12, 1);
    Put16(dib, 14, 8);
    Put32(dib, 32, 2);
    Put32(dib, 40, 0xFFFFFF);
    Put32(dib, 44, 0x00FF00);
    // The height is positive, so rows run bottom-up: offset 48 is y = 1 and offset 52 is y = 0.
    // Neither table entry is black, so black at (0, 0) can only come from the added entries.
    dib[48] = 0;
    dib[49] = 1;
    dib[52] = 7; // past the table
    dib[53] = 1;
    Bytes png;
    std::string sError;
    ASSERT_TRUE(EncodePng(dib.data(), dib.size(), &png, &sError)) << sError;
    DECODEDDIB back;
    ASSERT_TRUE(DecodePngBytes(png, BACKGROUND{}, &back)) << back.sError;
    EXPECT_EQ(RgbAt(back.dib, 0, 0), 0u);
    EXPECT_EQ(RgbAt(back.dib, 0, 1), 0xFFFFFFu);
    EXPECT_EQ(RgbAt(back.dib, 1, 1), 0x00FF00u);
    // The table grows just far enough to hold the highest index used, 7.
    EXPECT_EQ(GeometryOf(back.dib).nColors, 8u);
}

namespace
{

// FilterBytesOf: the filter byte of every row of a PNG that is not interlaced (its IDAT data
// inflated), or an empty list when the data does not inflate to nRows rows of nRowBytes.
std::vector<int>
FilterBytesOf(const Bytes &png, size_t nRows, size_t nRowBytes)
{
    Bytes idat;
    // Starts after the 8-byte signature. A chunk is a big-endian length, a type, n data bytes and
    // a CRC, 12 + n bytes in all. The IDAT parts are joined because one zlib stream may be split
    // across several chunks. Expects a complete, well-formed PNG.
    for (size_t at = 8; at + 12 <= png.size();)
    {
        size_t n = (size_t)png[at] << 24 | (size_t)png[at + 1] << 16 | (size_t)png[at + 2] << 8 |
                   png[at + 3];
        if (memcmp(&png[at + 4], "IDAT", 4) == 0)
            idat.insert(idat.end(), png.begin() + (long)at + 8, png.begin() + (long)(at + 8 + n));
        at += 12 + n;
    }
    // The spare byte lets data that is one byte too long inflate and then fail the length
    // comparison. nRaw goes in as the capacity and comes out as the inflated length.
    Bytes raw(nRows * (nRowBytes + 1) + 1);
    uLongf nRaw = raw.size();
    std::vector<int> filters;
    if (uncompress(raw.data(), &nRaw, idat.data(), idat.size()) != Z_OK ||
        nRaw != nRows * (nRowBytes + 1))
        return filters;
    // Each row is preceded by its filter byte, so for 61 pixels of 24 bits the rows start 184
    // bytes apart.
    for (size_t r = 0; r < nRows; r++)
        filters.push_back(raw[r * (nRowBytes + 1)]);
    return filters;
}

} // namespace

// Every compression level writes rows that read back as the image, colour, alpha and palette:
// palette rows and level 0 unfiltered, levels 1 and 2 the Up filter on every row, higher levels
// a choice per row that uses the Sub, Up, Average and Paeth filters on a picture made for them.
TEST(PngWrite, EveryLevelAndFilterReadsBackAsTheImage)
{
    const int32_t w = 61, h = 48; // rows of an odd length: the vector steps end inside them
    // Bands of rows that suit each filter: horizontal ramps (Sub), repeated rows (Up), a
    // smooth two-way ramp (Average/Paeth), then noise.
    auto Sample = [](int32_t x, int32_t y, int c) -> uint32_t
    {
        uint32_t nNoise = (uint32_t)((x * 2654435761u ^ y * 40503u ^ c * 977u) >> 11) & 255;
        switch (y / 12)
        {
        case 0:
            // The value ignores y. In the very first row, which has nothing above it, channel c
            // rises by a constant 3 + c per pixel, and Sub reduces that to small equal
            // differences.
            return (uint32_t)(x * (3 + c)) & 255;
        case 1:
            return (nNoise + (uint32_t)c * 50) & 255;
        case 2:
            return (uint32_t)(x * 5 + y * 7 + c * 30) & 255;
        default:
            return (uint32_t)(y * 3 + (nNoise & 63) + c * 9) & 255;
        }
    };
    BMPFILESPEC colour;
    colour.nWidth = w;
    colour.nHeight = h;
    // Band 1 is the same row twelve times: Up.
    auto Repeat = [](int32_t y) { return y / 12 == 1 ? 12 : y; };
    colour.pixel = [&](int32_t x, int32_t y)
    {
        int32_t yy = Repeat(y);
        return Sample(x, yy, 0) << 16 | Sample(x, yy, 1) << 8 | Sample(x, yy, 2);
    };
    BMPFILESPEC grey;
    grey.nWidth = w;
    grey.nHeight = h;
    grey.nBits = 8;
    // Index and grey level are equal, so this DIB can serve as the alpha plane, with each index
    // being the alpha of its pixel.
    for (uint32_t i = 0; i < 256; i++)
        grey.palette.push_back(i * 0x010101);
    grey.pixel = [&](int32_t x, int32_t y) { return Sample(x, y, 1); };
    Bytes alpha = DibOfBmpFile(MakeBmpFile(grey));
    BMPFILESPEC palette = grey;
    for (uint32_t i = 0; i < 256; i++)
        palette.palette[i] = i * 0x030507 & 0xFFFFFF;
    palette.pixel = [&](int32_t x, int32_t y) { return Sample(x, y, 0); };

    struct CASE
    {
        const char *pszName;
        const BMPFILESPEC *pSpec;
        bool bAlpha;
        size_t nRowBytes;
    };
    // nRowBytes is the PNG row without filter byte or padding. w has to remain a compile-time
    // constant, because braces reject a narrowing conversion of a run-time int32_t to size_t.
    const CASE aCases[] = {{"24 bits", &colour, false, 3 * w},
                           {"24 bits and alpha", &colour, true, 4 * w},
                           {"8-bit palette", &palette, false, w}};
    for (const CASE &c : aCases)
        for (int32_t nLevel = 0; nLevel <= 9; nLevel++)
        {
            SCOPED_TRACE(std::string(c.pszName) + ", level " + std::to_string(nLevel));
            Bytes dib = DibOfBmpFile(MakeBmpFile(*c.pSpec));
            // The job only points into dib and alpha, so both must stay alive and unresized until
            // WritePng returns. The shapes are derived from the same bytes and must match them.
            IOWRITEJOB job = {};
            std::string sWhy;
            job.pDib = dib.data();
            ASSERT_TRUE(DescribeDibBytes(dib.data(), dib.size(), &job.shape, &sWhy)) << sWhy;
            if (c.bAlpha)
            {
                job.pAlpha = alpha.data();
                ASSERT_TRUE(DescribeDibBytes(alpha.data(), alpha.size(), &job.alphaShape, &sWhy));
            }
            Bytes png;
            IOSINK sink;
            sink.pBytes = &png;
            // Level 0 is a real choice, so a separate flag says that a level has been set.
            sink.options.bSetCompression = 1;
            sink.options.nCompression = nLevel;
            ASSERT_TRUE(WritePng(&sink, job)) << sink.sError;

            LUMOIOOPTIONS keep = {};
            // Without this flag the reader would flatten the alpha and there would be no plane to
            // compare.
            keep.fFlags = LUMOIO_KEEP_ALPHA;
            DECODEDDIB back;
            ASSERT_TRUE(DecodeWith(ReadPng, png.data(), png.size(), keep, &back)) << back.sError;
            ASSERT_EQ(back.alpha.empty(), !c.bAlpha);
            for (int32_t y = 0; y < h; y++)
                for (int32_t x = 0; x < w; x++)
                {
                    ASSERT_EQ(RgbAt(back.dib, x, y), RgbAt(dib, x, y)) << x << "," << y;
                    if (c.bAlpha)
                    {
                        ASSERT_EQ(IndexAt(back.alpha, x, y), IndexAt(alpha, x, y));
                    }
                }

            std::vector<int> filters = FilterBytesOf(png, h, c.nRowBytes);
            // FilterBytesOf reports failure as an empty list, so the count is checked before the
            // values are judged.
            ASSERT_EQ(filters.size(), (size_t)h);
            std::set<int> used(filters.begin(), filters.end());
            // The palette case is recognised by the address of its spec. PNG numbers the filters 0
            // None, 1 Sub, 2 Up, 3 Average, 4 Paeth. Up is valid even on the first row, where the
            // row above counts as zeros. From level 3, filters 1 to 4 must each occur at least
            // once, while 0 is neither required nor forbidden.
            if (c.pSpec == &palette || nLevel == 0)
                EXPECT_EQ(used, std::set<int>{0});
            else if (nLevel <= 2)
                EXPECT_EQ(used, std::set<int>{2});
            else
                for (int f : {1, 2, 3, 4})
                    EXPECT_TRUE(used.count(f)) << "filter " << f << " never chosen";
        }
}
