// The BMP reader on its own: every header kind and pixel format read to the colours written,
// RLE decoded, malformed files refused with a reason (never read outside the file), and the
// public BMP corpus where it is present.

#include "iobytes.h"
#include "toolfixture.h"

#include <gtest/gtest.h>

#include <set>

using namespace toolfixture;

namespace
{

// Decode: DecodeBmp on an exact-size heap copy, so that a read past the end is caught by the
// sanitizer build.
bool
Decode(const Bytes &file, DECODEDDIB *pOut)
{
    Bytes exact(file);
    exact.shrink_to_fit();
    return DecodeBmp(exact.data(), exact.size(), pOut);
}

std::vector<uint32_t>
Palette(int n)
{
    std::vector<uint32_t> p;
    for (int i = 0; i < n; i++)
        p.push_back((uint32_t)((i * 53 + 7) % 256) << 16 | (uint32_t)((i * 101 + 3) % 256) << 8 |
                    (uint32_t)((i * 29 + 200) % 256));
    return p;
}

// ChannelDistance: the largest difference between the channels of two 0xRRGGBB colours.
int
ChannelDistance(uint32_t a, uint32_t b)
{
    int nMax = 0;
    for (int nShift = 0; nShift < 24; nShift += 8)
        nMax = std::max(nMax, std::abs((int)((a >> nShift) & 255) - (int)((b >> nShift) & 255)));
    return nMax;
}

// ExpectColours: every pixel of the decoded DIB has the colour expected(x, y).
void
ExpectColours(const DECODEDDIB &decoded, int32_t w, int32_t h,
              const std::function<uint32_t(int32_t, int32_t)> &expected)
{
    ASSERT_TRUE(decoded.sError.empty()) << decoded.sError;
    DIBGEOMETRY g = GeometryOf(decoded.dib);
    ASSERT_EQ(Get32(decoded.dib, 0), 40u);
    ASSERT_EQ(g.w, w);
    ASSERT_EQ(g.h, h);
    ASSERT_EQ(decoded.dib.size(), g.nBits + g.nStride * h);
    for (int32_t y = 0; y < h; y++)
        for (int32_t x = 0; x < w; x++)
            ASSERT_EQ(RgbAt(decoded.dib, x, y), expected(x, y)) << "pixel " << x << "," << y;
}

struct VARIANT
{
    const char *pszName;
    int32_t nHeaderBytes;
    int32_t nBits;
    uint32_t nCompression;
    std::vector<uint32_t> masks;
    bool bTopDown;
    int32_t nOutBits;
};

} // namespace

// Every uncompressed variant: the colours read are the colours written, rows in picture order.
TEST(BmpRead, EveryHeaderAndDepthReadsTheColoursWritten)
{
    const VARIANT aVariants[] = {
        {"core 1 bit", 12, 1, 0, {}, false, 1},
        {"core 4 bits", 12, 4, 0, {}, false, 4},
        {"core 8 bits", 12, 8, 0, {}, false, 8},
        {"core 24 bits", 12, 24, 0, {}, false, 24},
        {"os2v2 16-byte 8 bits", 16, 8, 0, {}, false, 8},
        {"os2v2 64-byte 4 bits", 64, 4, 0, {}, false, 4},
        {"info 1 bit", 40, 1, 0, {}, false, 1},
        {"info 2 bits widened", 40, 2, 0, {}, false, 4},
        {"info 4 bits", 40, 4, 0, {}, false, 4},
        {"info 8 bits top-down", 40, 8, 0, {}, true, 8},
        {"info 16 bits 555", 40, 16, 0, {}, false, 16},
        {"info 24 bits", 40, 24, 0, {}, false, 24},
        {"info 24 bits top-down", 40, 24, 0, {}, true, 24},
        {"info 32 bits", 40, 32, 0, {}, false, 24},
        {"info bitfields 565", 40, 16, 3, {0xF800, 0x07E0, 0x001F}, false, 16},
        {"info bitfields 32 xbgr", 40, 32, 3, {0xFF000000, 0xFF0000, 0xFF00}, true, 24},
        {"info alpha bitfields", 40, 32, 6, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, false, 24},
        {"v2 52-byte bitfields", 52, 16, 3, {0x7C00, 0x03E0, 0x001F}, false, 16},
        {"v3 56-byte bitfields", 56, 32, 3, {0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000}, false, 24},
        {"v4 8 bits", 108, 8, 0, {}, false, 8},
        {"v4 bitfields 4444", 108, 16, 3, {0xF00, 0xF0, 0xF, 0xF000}, false, 16},
        {"v5 24 bits top-down", 124, 24, 0, {}, true, 24},
        {"v5 bitfields 32", 124, 32, 3, {0xFF0000, 0xFF00, 0xFF, 0}, false, 24},
    };
    for (const VARIANT &v : aVariants)
    {
        SCOPED_TRACE(v.pszName);
        BMPFILESPEC spec;
        spec.nHeaderBytes = v.nHeaderBytes;
        spec.nWidth = 7;
        spec.nHeight = v.bTopDown ? -5 : 5;
        spec.nBits = v.nBits;
        spec.nCompression = v.nCompression;
        spec.masks = v.masks;
        if (v.nBits <= 8)
            spec.palette = Palette(1 << v.nBits);
        uint32_t nMax = v.nBits >= 32 ? 0xFFFFFFFFu : (1u << v.nBits) - 1;
        spec.pixel = [&](int32_t x, int32_t y)
        { return (uint32_t)((x * 2654435761u + y * 40503u + 12345u) & nMax); };
        Bytes file = MakeBmpFile(spec);
        DECODEDDIB decoded;
        // The alpha plane is kept, so that the colours are the file's, unflattened.
        LUMOIOOPTIONS keep = {};
        keep.fFlags = LUMOIO_KEEP_ALPHA;
        ASSERT_TRUE(DecodeWith(ReadBmp, file.data(), file.size(), keep, &decoded))
            << decoded.sError;
        DIBGEOMETRY g = GeometryOf(decoded.dib);
        EXPECT_EQ(g.bits, v.nOutBits);
        // Masks stay with 16-bit images; 32-bit ones become plain 24-bit colour.
        uint32_t nCompression = Get32(decoded.dib, 16);
        EXPECT_EQ(nCompression, v.nCompression == 0 || v.nBits == 32 ? 0u : 3u);
        // A 32-bit image with an alpha mask gives its channel as the plane; others none.
        uint32_t nAlphaMask = v.nBits == 32 && v.masks.size() > 3 ? v.masks[3] : 0;
        ASSERT_EQ(decoded.alpha.empty(), nAlphaMask == 0);
        if (nAlphaMask)
        {
            DIBGEOMETRY ga = GeometryOf(decoded.alpha);
            ASSERT_EQ(ga.bits, 8);
            ASSERT_EQ(ga.w, 7);
            ASSERT_EQ(ga.h, 5);
            for (int32_t y = 0; y < 5; y++)
                for (int32_t x = 0; x < 7; x++)
                    ASSERT_EQ(IndexAt(decoded.alpha, x, y), Expand(spec.pixel(x, y), nAlphaMask))
                        << "alpha " << x << "," << y;
        }
        std::vector<uint32_t> palette = spec.palette;
        std::vector<uint32_t> masks = v.masks;
        if (masks.empty())
            masks = v.nBits == 16 ? std::vector<uint32_t>{0x7C00, 0x3E0, 0x1F}
                                  : std::vector<uint32_t>{0xFF0000, 0xFF00, 0xFF};
        ExpectColours(decoded, 7, 5,
                      [&](int32_t x, int32_t y)
                      {
                          uint32_t p = spec.pixel(x, y);
                          if (v.nBits <= 8)
                              return palette[p];
                          if (v.nBits == 24)
                              return p;
                          return Expand(p, masks[0]) << 16 | Expand(p, masks[1]) << 8 |
                                 Expand(p, masks[2]);
                      });
    }
}

// RLE8 and RLE4 with encoded runs, odd literal runs (padded), a move, ends of line and the end
// of the bitmap; the pixels the data skips are index 0.
TEST(BmpRead, RleEscapesDecodeToTheirPixels)
{
    struct CASE
    {
        const char *pszName;
        int32_t nBits;
        Bytes rle;
        std::vector<std::string> rows; // picture rows from the top, one hex digit per index
    };
    const CASE aCases[] = {
        {"rle8",
         8,
         {3, 1, 0, 3, 2, 3, 4, 0, 0, 0, /* bottom row */ 6, 5, 0, 0, /* next */
          0, 2, 5, 0, 1, 7, 0, 1 /* move to x 5, one pixel, end */},
         {"000000", "000007", "555555", "111234"}},
        {"rle4",
         4,
         {5,    0x12, 0,    0, /* bottom row */ 0,
          3,    0x34, 0x50, 3, 0x67,
          0,    0, /* next */
          0,    2,    3,    1, 2,
          0xAB, 0,    1 /* move up and right, two pixels, end */},
         {"000AB0", "000000", "345676", "121210"}},
        // Whole stored rows encoded, as other writers do: runs reach into the row's padding
        // (6 pixels stored in 8), whose pixels are dropped.
        {"rle8 into the padding",
         8,
         {6, 1, 2, 2, 0, 0, /* next */ 0, 3, 3, 4, 5, 0, 5, 6, 0, 0, /* next */ 8, 7, 0, 1},
         {"000000", "777777", "345666", "111111"}},
        {"rle4 into the padding",
         4,
         {8, 0x12, 0, 0, /* next */ 0, 8, 0x34, 0x56, 0x78, 0x9A, 0, 1},
         {"000000", "000000", "345678", "121212"}},
    };
    for (const CASE &c : aCases)
    {
        SCOPED_TRACE(c.pszName);
        BMPFILESPEC spec;
        spec.nWidth = 6;
        spec.nHeight = 4;
        spec.nBits = c.nBits;
        spec.nCompression = c.nBits == 8 ? 1 : 2;
        spec.palette = Palette(16);
        spec.rle = c.rle;
        DECODEDDIB decoded;
        ASSERT_TRUE(Decode(MakeBmpFile(spec), &decoded)) << decoded.sError;
        ASSERT_EQ(GeometryOf(decoded.dib).bits, c.nBits);
        EXPECT_EQ(Get32(decoded.dib, 16), 0u);
        for (int32_t y = 0; y < 4; y++)
            for (int32_t x = 0; x < 6; x++)
                EXPECT_EQ(IndexAt(decoded.dib, x, y),
                          (uint32_t)std::stoul(std::string(1, c.rows[y][x]), nullptr, 16))
                    << x << "," << y;
        for (int32_t y = 0; y < 4; y++) // the row padding stays clear
            for (int32_t x = 6; x < 8; x++)
                EXPECT_EQ(IndexAt(decoded.dib, x, y), 0u) << x << "," << y;
        EXPECT_FALSE(decoded.notices.empty()); // skipped pixels are reported
    }
}

// Malformed files are refused with a reason; none is read past its end.
TEST(BmpRead, MalformedFilesAreRefusedWithAReason)
{
    BMPFILESPEC base;
    base.nBits = 8;
    base.palette = Palette(4);
    base.pixel = [](int32_t x, int32_t y) { return (uint32_t)((x + y) % 4); };
    Bytes good = MakeBmpFile(base);
    struct CASE
    {
        const char *pszName;
        std::function<Bytes()> make;
        const char *pszReason;
    };
    auto Patched = [&](size_t nAt, uint32_t v, int nBytes)
    {
        Bytes b = good;
        if (nBytes == 2)
            Put16(b, nAt, v);
        else
            Put32(b, nAt, v);
        return b;
    };
    auto Rle = [&](int32_t nBits, Bytes rle, int32_t nHeight)
    {
        BMPFILESPEC s = base;
        s.nWidth = 4;
        s.nHeight = nHeight;
        s.nBits = nBits;
        s.nCompression = nBits == 8 ? 1 : 2;
        s.rle = rle;
        return MakeBmpFile(s);
    };
    auto Masks = [&](std::vector<uint32_t> masks)
    {
        BMPFILESPEC s = base;
        s.nBits = 16;
        s.palette.clear();
        s.nCompression = 3;
        s.masks = masks;
        return MakeBmpFile(s);
    };
    const CASE aCases[] = {
        {"not a bmp",
         [&] { return Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; },
         "not a BMP"},
        {"cut in the file header", [&] { return Bytes(good.begin(), good.begin() + 10); },
         "truncated"},
        {"cut in the info header", [&] { return Bytes(good.begin(), good.begin() + 30); },
         "truncated"},
        {"unknown header size", [&] { return Patched(14, 66, 4); }, "header"},
        {"two planes", [&] { return Patched(26, 2, 2); }, "plane"},
        {"3 bits", [&] { return Patched(28, 3, 2); }, "bits per pixel"},
        {"width 0", [&] { return Patched(18, 0, 4); }, "width"},
        {"negative width", [&] { return Patched(18, (uint32_t)-5, 4); }, "width"},
        {"height 0", [&] { return Patched(22, 0, 4); }, "height"},
        {"absurd size", [&] { return Patched(18, 5000000, 4); }, "too large"},
        {"too many bytes",
         [&]
         {
             Bytes b = Patched(18, 1000000, 4);
             Put32(b, 22, 1000000);
             Put16(b, 28, 24);
             return b;
         },
         "more than"},
        {"rows missing", [&] { return Bytes(good.begin(), good.end() - 9); }, "truncated"},
        {"jpeg inside", [&] { return Patched(30, 4, 4); }, "JPEG"},
        {"png inside", [&] { return Patched(30, 5, 4); }, "PNG"},
        {"unknown compression", [&] { return Patched(30, 9, 4); }, "compressed"},
        {"rle8 at 4 bits",
         [&]
         {
             Bytes b = Patched(30, 1, 4);
             Put16(b, 28, 4);
             return b;
         },
         "RLE8"},
        {"huge colour table", [&] { return Patched(46, 0x12345678, 4); }, "colour table"},
        {"rle run past the row",
         [&] {
             return Rle(8, {5, 1, 0, 1}, 2);
         },
         "past"},
        {"rle literal past the row",
         [&] {
             return Rle(8, {0, 5, 1, 2, 3, 4, 5, 0, 0, 1}, 2);
         },
         "past"},
        {"rle move past the image",
         [&] {
             return Rle(4, {0, 2, 9, 0, 0, 1}, 2);
         },
         "past"},
        {"rle rows past the image",
         [&] {
             return Rle(8, {0, 0, 0, 0, 0, 0, 1, 1, 0, 1}, 2);
         },
         "rows"},
        {"rle without end",
         [&] {
             return Rle(8, {2, 1, 0, 0}, 2);
         },
         "ends"},
        {"rle literal cut",
         [&] {
             return Rle(8, {0, 4, 1, 2}, 2);
         },
         "ends"},
        {"rle top-down",
         [&] {
             return Rle(8, {0, 1}, -2);
         },
         "top-down"},
        {"empty mask",
         [&] {
             return Masks({0xF800, 0x07E0, 0});
         },
         "mask is empty"},
        {"split mask",
         [&] {
             return Masks({0xF801, 0x07E0, 0x1E});
         },
         "one run"},
        {"overlapping masks",
         [&] {
             return Masks({0xF800, 0x0FE0, 0x1F});
         },
         "overlap"},
        {"mask past 16 bits",
         [&] {
             return Masks({0x1F0000, 0x07E0, 0x1F});
         },
         "one run"},
    };
    for (const CASE &c : aCases)
    {
        SCOPED_TRACE(c.pszName);
        DECODEDDIB decoded;
        EXPECT_FALSE(Decode(c.make(), &decoded));
        EXPECT_NE(decoded.sError.find(c.pszReason), std::string::npos) << decoded.sError;
        EXPECT_TRUE(decoded.dib.empty());
    }
}

// Faults that hurt nothing are read, with a notice that says what was off.
TEST(BmpRead, HarmlessFaultsAreReadWithANotice)
{
    BMPFILESPEC base;
    base.nBits = 8;
    base.palette = Palette(4);
    base.nClrUsed = 4;
    base.pixel = [](int32_t x, int32_t y) { return (uint32_t)((x * y) % 4); };
    struct CASE
    {
        const char *pszName;
        std::function<Bytes()> make;
        const char *pszNotice;
    };
    const CASE aCases[] = {
        {"wrong file size",
         [&]
         {
             Bytes b = MakeBmpFile(base);
             Put32(b, 2, 99999);
             return b;
         },
         "size"},
        {"wrong image size",
         [&]
         {
             Bytes b = MakeBmpFile(base);
             Put32(b, 34, 7);
             return b;
         },
         "image size"},
        {"absurd density",
         [&]
         {
             Bytes b = MakeBmpFile(base);
             Put32(b, 38, 30000000);
             return b;
         },
         "density"},
        {"index past the table",
         [&]
         {
             BMPFILESPEC s = base;
             s.nClrUsed = 2;
             s.palette.resize(2);
             return MakeBmpFile(s);
         },
         "past"},
        {"table longer than the depth",
         [&]
         {
             BMPFILESPEC s = base;
             s.nBits = 1;
             s.nClrUsed = 4;
             return MakeBmpFile(s);
         },
         "first 2"},
        {"short table before the pixels",
         [&]
         {
             BMPFILESPEC s = base;
             s.nClrUsed = 0;
             return MakeBmpFile(s);
         },
         "cut short"},
        {"pixel offset inside the header",
         [&]
         {
             Bytes b = MakeBmpFile(base);
             Put32(b, 10, 3);
             return b;
         },
         "pixel offset"},
    };
    for (const CASE &c : aCases)
    {
        SCOPED_TRACE(c.pszName);
        DECODEDDIB decoded;
        ASSERT_TRUE(Decode(c.make(), &decoded)) << decoded.sError;
        bool bFound = false;
        for (const std::string &s : decoded.notices)
            bFound = bFound || s.find(c.pszNotice) != std::string::npos;
        EXPECT_TRUE(bFound) << (decoded.notices.empty() ? "no notice" : decoded.notices[0]);
    }
    // The colours of a short table, and black past it.
    BMPFILESPEC s = base;
    s.nClrUsed = 2;
    s.palette.resize(2);
    DECODEDDIB decoded;
    ASSERT_TRUE(Decode(MakeBmpFile(s), &decoded));
    ExpectColours(decoded, 5, 3,
                  [&](int32_t x, int32_t y)
                  {
                      uint32_t i = base.pixel(x, y);
                      return i < 2 ? base.palette[i] : 0u;
                  });
}

// Every prefix of valid files of each kind is refused or read, never read past its end.
TEST(BmpRead, EveryTruncationIsRefusedCleanly)
{
    std::vector<Bytes> files;
    BMPFILESPEC s;
    s.nWidth = 9;
    s.nHeight = 4;
    s.pixel = [](int32_t x, int32_t y) { return (uint32_t)(x * 31 + y * 7) & 0xFFFFFF; };
    files.push_back(MakeBmpFile(s));
    s.nHeaderBytes = 124;
    s.nBits = 16;
    s.nCompression = 3;
    s.masks = {0xF800, 0x7E0, 0x1F, 0};
    files.push_back(MakeBmpFile(s));
    BMPFILESPEC rle;
    rle.nWidth = 6;
    rle.nHeight = 4;
    rle.nBits = 4;
    rle.nCompression = 2;
    rle.palette = Palette(16);
    rle.rle = {5, 0x12, 0, 0, 0, 3, 0x34, 0x50, 3, 0x67, 0, 0, 0, 2, 3, 1, 2, 0xAB, 0, 1};
    files.push_back(MakeBmpFile(rle));
    BMPFILESPEC core;
    core.nHeaderBytes = 12;
    core.nBits = 8;
    core.palette = Palette(256);
    core.pixel = [](int32_t x, int32_t y) { return (uint32_t)(x + 16 * y); };
    files.push_back(MakeBmpFile(core));
    for (const Bytes &file : files)
    {
        for (size_t n = 0; n < file.size(); n++)
        {
            DECODEDDIB decoded;
            bool bRead = Decode(Bytes(file.begin(), file.begin() + (long)n), &decoded);
            EXPECT_TRUE(bRead || !decoded.sError.empty()) << "prefix " << n;
            // Only the padding of the last row may be missing.
            if (n + 3 < file.size())
            {
                EXPECT_FALSE(bRead) << "prefix " << n;
            }
        }
        DECODEDDIB whole;
        EXPECT_TRUE(Decode(file, &whole)) << whole.sError;
    }
}

// Which 32-bit files have an alpha channel: only those whose header declares an alpha mask (the
// fourth mask of BI_ALPHABITFIELDS or of a 56-byte or longer header); the unused byte of BI_RGB
// and of three masks is ignored, as other programs ignore it. A declared alpha of 0 everywhere
// reads as opaque with a notice. Kept as a plane on request, else flattened with a notice.
TEST(BmpRead, ThirtyTwoBitAlphaIsTheChannelTheHeaderDeclares)
{
    struct CASE
    {
        const char *pszName;
        int32_t nHeaderBytes;
        uint32_t nCompression;
        std::vector<uint32_t> masks;
        uint32_t nTopByte; // what the pixels hold in their top byte: 0xFF x-dependent
        bool bPlane;
        const char *pszNotice; // part of the notice expected, or NULL for none
    };
    const uint32_t VARIES = 0xFFFFFFFFu;
    const CASE aCases[] = {
        {"BI_RGB, top byte set", 40, 0, {}, VARIES, false, nullptr},
        {"BI_RGB, 124-byte header with an alpha mask",
         124,
         0,
         {0xFF0000, 0xFF00, 0xFF, 0xFF000000},
         VARIES,
         false,
         nullptr},
        {"three masks after a 40-byte header",
         40,
         3,
         {0xFF0000, 0xFF00, 0xFF},
         VARIES,
         false,
         nullptr},
        {"52-byte header", 52, 3, {0xFF0000, 0xFF00, 0xFF}, VARIES, false, nullptr},
        {"BI_ALPHABITFIELDS", 40, 6, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, VARIES, true, nullptr},
        {"108-byte header", 108, 3, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, VARIES, true, nullptr},
        {"124-byte header, masks moved",
         124,
         3,
         {0xFF, 0xFF00, 0xFF0000, 0xFF000000},
         VARIES,
         true,
         nullptr},
        {"124-byte header, alpha mask 0",
         124,
         3,
         {0xFF0000, 0xFF00, 0xFF, 0},
         VARIES,
         false,
         nullptr},
        {"alpha 0 everywhere",
         124,
         3,
         {0xFF0000, 0xFF00, 0xFF, 0xFF000000},
         0,
         false,
         "0 everywhere"},
        {"alpha mask over green",
         124,
         3,
         {0xFF0000, 0xFF00, 0xFF, 0xFFFF0000},
         VARIES,
         false,
         "alpha channel is ignored"},
    };
    const int32_t w = 5, h = 3;
    for (const CASE &c : aCases)
    {
        SCOPED_TRACE(c.pszName);
        BMPFILESPEC spec;
        spec.nHeaderBytes = c.nHeaderBytes;
        spec.nWidth = w;
        spec.nHeight = h;
        spec.nBits = 32;
        spec.nCompression = c.nCompression;
        spec.masks = c.masks;
        uint32_t aTop[] = {0, 40, 128, 200, 255};
        std::vector<uint32_t> masks =
            c.masks.empty() ? std::vector<uint32_t>{0xFF0000, 0xFF00, 0xFF} : c.masks;
        // Colour channels from (x, y); the top byte from x.
        auto Colour = [](int32_t x, int32_t y)
        {
            return (uint32_t)((x * 61 + y * 17) & 255) << 16 | (uint32_t)((x * 7 + 90) & 255) << 8 |
                   (uint32_t)((y * 101 + 3) & 255);
        };
        spec.pixel = [&](int32_t x, int32_t y)
        {
            uint32_t rgb = Colour(x, y);
            uint32_t v = c.nTopByte == VARIES ? aTop[x] << 24 : 0;
            for (int i = 0; i < 3; i++)
            {
                uint32_t nMask = masks[i];
                v |= (rgb >> (16 - 8 * i) & 255) << std::countr_zero(nMask) & nMask;
            }
            return v;
        };
        Bytes file = MakeBmpFile(spec);
        for (bool bKeep : {true, false})
        {
            SCOPED_TRACE(bKeep ? "kept" : "flattened onto 10,20,30");
            LUMOIOOPTIONS options = {};
            options.fFlags = bKeep ? LUMOIO_KEEP_ALPHA : 0;
            options.bBackground = 1;
            options.nRed = 10;
            options.nGreen = 20;
            options.nBlue = 30;
            DECODEDDIB decoded;
            ASSERT_TRUE(DecodeWith(ReadBmp, file.data(), file.size(), options, &decoded))
                << decoded.sError;
            DIBGEOMETRY g = GeometryOf(decoded.dib);
            ASSERT_EQ(g.bits, 24);
            EXPECT_EQ(!decoded.alpha.empty(), c.bPlane && bKeep);
            std::string sNotices;
            for (const std::string &sNotice : decoded.notices)
                sNotices += sNotice + "\n";
            if (c.pszNotice)
            {
                EXPECT_NE(sNotices.find(c.pszNotice), std::string::npos) << sNotices;
            }
            bool bFlattened = c.bPlane && !bKeep;
            EXPECT_EQ(sNotices.find("flattened onto 10,20,30") != std::string::npos, bFlattened)
                << sNotices;
            if (!c.pszNotice && !bFlattened)
            {
                EXPECT_TRUE(sNotices.empty()) << sNotices;
            }
            for (int32_t y = 0; y < h; y++)
                for (int32_t x = 0; x < w; x++)
                {
                    uint32_t rgb = Colour(x, y), a = aTop[x];
                    if (bFlattened)
                    {
                        uint32_t aBack[3] = {10, 20, 30};
                        uint32_t nMixed = 0;
                        for (int i = 0; i < 3; i++)
                        {
                            uint32_t v = rgb >> (16 - 8 * i) & 255;
                            nMixed = nMixed << 8 | (v * a + aBack[i] * (255 - a) + 127) / 255;
                        }
                        rgb = nMixed;
                    }
                    ASSERT_EQ(RgbAt(decoded.dib, x, y), rgb) << x << "," << y;
                    if (!decoded.alpha.empty())
                    {
                        ASSERT_EQ(IndexAt(decoded.alpha, x, y), a) << x << "," << y;
                    }
                }
        }
    }
}

// An image written with an alpha plane becomes a 32-bit file with a 124-byte header and an
// alpha mask, whatever the image's depth; read back, it gives the colours and the plane.
TEST(BmpWrite, AnAlphaPlaneIsWrittenAs32BitsWithAnAlphaMask)
{
    const int32_t w = 5, h = 3;
    BMPFILESPEC grey;
    grey.nWidth = w;
    grey.nHeight = h;
    grey.nBits = 8;
    for (uint32_t i = 0; i < 256; i++)
        grey.palette.push_back(i * 0x010101);
    grey.pixel = [](int32_t x, int32_t y) { return (uint32_t)(x * 50 + y * 3); };
    Bytes alpha = DibOfBmpFile(MakeBmpFile(grey));

    BMPFILESPEC colour;
    colour.nWidth = w;
    colour.nHeight = h;
    colour.pixel = [](int32_t x, int32_t y)
    { return (uint32_t)(x * 0x251F07 + y * 0x0B3D11) & 0xFFFFFF; };
    BMPFILESPEC palette;
    palette.nWidth = w;
    palette.nHeight = h;
    palette.nBits = 4;
    palette.palette = Palette(16);
    palette.pixel = [](int32_t x, int32_t y) { return (uint32_t)((x + 3 * y) % 16); };

    for (const BMPFILESPEC *pSpec : {&colour, &palette})
    {
        SCOPED_TRACE(pSpec->nBits);
        Bytes dib = DibOfBmpFile(MakeBmpFile(*pSpec));
        IOWRITEJOB job = {};
        std::string sWhy;
        job.pDib = dib.data();
        ASSERT_TRUE(DescribeDibBytes(dib.data(), dib.size(), &job.shape, &sWhy)) << sWhy;
        job.pAlpha = alpha.data();
        ASSERT_TRUE(DescribeDibBytes(alpha.data(), alpha.size(), &job.alphaShape, &sWhy)) << sWhy;
        Bytes file;
        IOSINK sink;
        sink.pBytes = &file;
        ASSERT_TRUE(WriteBmp(&sink, job)) << sink.sError;

        ASSERT_EQ(file.size(), 14u + 124 + 4 * w * h);
        EXPECT_EQ(Get32(file, 2), file.size());
        EXPECT_EQ(Get32(file, 10), 138u);
        Bytes header = DibOfBmpFile(file);
        EXPECT_EQ(Get32(header, 0), 124u);
        EXPECT_EQ(GeometryOf(header).bits, 32);
        EXPECT_EQ(Get32(header, 16), 3u); // BI_BITFIELDS
        EXPECT_EQ(Get32(header, 40), 0xFF0000u);
        EXPECT_EQ(Get32(header, 44), 0xFF00u);
        EXPECT_EQ(Get32(header, 48), 0xFFu);
        EXPECT_EQ(Get32(header, 52), 0xFF000000u);
        for (int32_t y = 0; y < h; y++)
            for (int32_t x = 0; x < w; x++)
            {
                ASSERT_EQ(RgbAt(header, x, y), RgbAt(dib, x, y)) << x << "," << y;
                ASSERT_EQ(AlphaAt(header, x, y), IndexAt(alpha, x, y)) << x << "," << y;
            }

        LUMOIOOPTIONS keep = {};
        keep.fFlags = LUMOIO_KEEP_ALPHA;
        DECODEDDIB back;
        ASSERT_TRUE(DecodeWith(ReadBmp, file.data(), file.size(), keep, &back)) << back.sError;
        EXPECT_TRUE(back.notices.empty()) << back.notices[0];
        ASSERT_FALSE(back.alpha.empty());
        for (int32_t y = 0; y < h; y++)
            for (int32_t x = 0; x < w; x++)
            {
                ASSERT_EQ(RgbAt(back.dib, x, y), RgbAt(dib, x, y)) << x << "," << y;
                ASSERT_EQ(IndexAt(back.alpha, x, y), IndexAt(alpha, x, y)) << x << "," << y;
            }
    }
}

// ---- the public corpus --------------------------------------------------------------------

namespace
{

bool
DecodeSuite(const std::string &sPath, DECODEDDIB *pOut)
{
    return Decode(ReadFile(sPath), pOut);
}

} // namespace

// Every good file reads, and reads as the reference picture where the suite gives the same
// picture in several forms: palette, RLE, top-down, other headers, 24 and 32 bits.
TEST(BmpSuite, GoodFilesReadAsTheirReferencePicture)
{
    if (BmpSuite().empty())
        GTEST_SKIP() << "the BMP corpus (../shared/bmpsuite) is not present";
    DECODEDDIB reference;
    ASSERT_TRUE(DecodeSuite(BmpSuite() + "/g/rgb24.bmp", &reference)) << reference.sError;
    // Known pixels of the reference, read with an independent parser.
    EXPECT_EQ(RgbAt(reference.dib, 0, 0), 0xFF0000u);
    EXPECT_EQ(RgbAt(reference.dib, 126, 0), 0x9F9FBDu);
    EXPECT_EQ(RgbAt(reference.dib, 126, 63), 0x60607Eu);
    EXPECT_EQ(RgbAt(reference.dib, 10, 10), 0xD75252u);
    EXPECT_EQ(RgbAt(reference.dib, 64, 32), 0xFFFFFFu);

    DECODEDDIB pal8;
    ASSERT_TRUE(DecodeSuite(BmpSuite() + "/g/pal8.bmp", &pal8)) << pal8.sError;
    EXPECT_EQ(RgbAt(pal8.dib, 0, 0), 0xFF0000u);
    EXPECT_EQ(RgbAt(pal8.dib, 126, 0), 0x99AACCu);
    EXPECT_EQ(RgbAt(pal8.dib, 10, 10), 0xFF5566u);
    EXPECT_EQ(RgbAt(pal8.dib, 126, 63), 0x665566u);

    // Files that hold the picture of rgb24.bmp, and those that hold the 8-bit one of pal8.bmp.
    const std::set<std::string> exact24 = {"rgb24pal.bmp", "rgb32.bmp", "rgb32bf.bmp",
                                           "rgb32bfdef.bmp"};
    const std::set<std::string> exact8 = {"pal8-0.bmp",      "pal8os2.bmp", "pal8rle.bmp",
                                          "pal8topdown.bmp", "pal8v4.bmp",  "pal8v5.bmp"};
    const std::set<std::string> sixteen = {"rgb16.bmp", "rgb16bfdef.bmp", "rgb16-565.bmp",
                                           "rgb16-565pal.bmp"};
    for (const std::string &sPath : SuiteFiles("g"))
    {
        std::string sName = std::filesystem::path(sPath).filename().string();
        SCOPED_TRACE(sName);
        DECODEDDIB decoded;
        ASSERT_TRUE(DecodeSuite(sPath, &decoded)) << decoded.sError;
        EXPECT_TRUE(decoded.notices.empty()) << decoded.notices[0];
        DIBGEOMETRY g = GeometryOf(decoded.dib);
        if (exact24.count(sName) || exact8.count(sName))
        {
            const Bytes &expected = exact24.count(sName) ? reference.dib : pal8.dib;
            ExpectColours(decoded, 127, 64,
                          [&](int32_t x, int32_t y) { return RgbAt(expected, x, y); });
        }
        if (sixteen.count(sName))
        {
            // Each channel within one step of its 5- or 6-bit value.
            for (int32_t y = 0; y < 64; y++)
                for (int32_t x = 0; x < 127; x++)
                    ASSERT_LE(ChannelDistance(RgbAt(decoded.dib, x, y), RgbAt(reference.dib, x, y)),
                              8)
                        << x << "," << y;
        }
        if (sName.rfind("pal8w", 0) == 0)
        {
            EXPECT_EQ(g.w, std::stoi(sName.substr(5, 3)));
        }
        if (sName == "pal8nonsquare.bmp")
        {
            EXPECT_EQ(g.h, 32);
        }
        for (size_t i = 0; (sName == "pal8gs.bmp" || sName == "pal4gs.bmp") && i < g.nColors; i++)
        {
            const uint8_t *q = &decoded.dib[g.nTable + 4 * i];
            EXPECT_TRUE(q[0] == q[1] && q[1] == q[2]) << "entry " << i;
        }
    }

    // The 4-bit files show one picture; so do the 1-bit ones, whatever their palette order.
    DECODEDDIB pal4, pal4rle, pal1, pal1wb;
    ASSERT_TRUE(DecodeSuite(BmpSuite() + "/g/pal4.bmp", &pal4));
    ASSERT_TRUE(DecodeSuite(BmpSuite() + "/g/pal4rle.bmp", &pal4rle));
    ASSERT_TRUE(DecodeSuite(BmpSuite() + "/g/pal1.bmp", &pal1));
    ASSERT_TRUE(DecodeSuite(BmpSuite() + "/g/pal1wb.bmp", &pal1wb));
    ExpectColours(pal4rle, 127, 64, [&](int32_t x, int32_t y) { return RgbAt(pal4.dib, x, y); });
    ExpectColours(pal1wb, 127, 64, [&](int32_t x, int32_t y) { return RgbAt(pal1.dib, x, y); });
    EXPECT_EQ(RgbAt(pal1.dib, 0, 32), 0xFFFFFFu);
    EXPECT_EQ(RgbAt(pal1.dib, 1, 32), 0u);
}

// Questionable files read (as the reference picture, where they show it) or are refused with a
// reason.
TEST(BmpSuite, QuestionableFilesReadOrAreRefusedWithAReason)
{
    if (BmpSuite().empty())
        GTEST_SKIP() << "the BMP corpus (../shared/bmpsuite) is not present";
    DECODEDDIB reference;
    ASSERT_TRUE(DecodeSuite(BmpSuite() + "/g/rgb24.bmp", &reference));
    DECODEDDIB pal8;
    ASSERT_TRUE(DecodeSuite(BmpSuite() + "/g/pal8.bmp", &pal8));
    const std::set<std::string> same24 = {
        "rgb24largepal.bmp",  "rgb24lprof.bmp", "rgb24prof.bmp",   "rgb32-xbgr.bmp",
        "rgb32fakealpha.bmp", "rgb32h52.bmp",   "rgb32-111110.bmp"};
    const std::set<std::string> same8 = {
        "pal8offs.bmp",     "pal8os2-hs.bmp",     "pal8os2-sz.bmp",   "pal8os2v2.bmp",
        "pal8os2v2-16.bmp", "pal8os2v2-40sz.bmp", "pal8os2v2-sz.bmp", "pal8oversizepal.bmp"};
    const std::set<std::string> refused = {"pal1huffmsb.bmp", "rgb24jpeg.bmp", "rgb24png.bmp",
                                           "rgb24rle24.bmp", "rgba64.bmp"};
    for (const std::string &sPath : SuiteFiles("q"))
    {
        std::string sName = std::filesystem::path(sPath).filename().string();
        SCOPED_TRACE(sName);
        DECODEDDIB decoded;
        bool bRead = DecodeSuite(sPath, &decoded);
        EXPECT_EQ(bRead, !refused.count(sName)) << decoded.sError;
        if (!bRead)
        {
            EXPECT_FALSE(decoded.sError.empty());
            continue;
        }
        DIBGEOMETRY g = GeometryOf(decoded.dib);
        EXPECT_EQ(g.w, 127);
        EXPECT_EQ(g.h, 64);
        if (same24.count(sName) || same8.count(sName))
        {
            // 10- and 11-bit channels scale to within 1 of the 8-bit picture.
            const Bytes &expected = same24.count(sName) ? reference.dib : pal8.dib;
            int nTolerance = sName == "rgb32-111110.bmp" ? 1 : 0;
            for (int32_t y = 0; y < 64; y++)
                for (int32_t x = 0; x < 127; x++)
                    ASSERT_LE(ChannelDistance(RgbAt(decoded.dib, x, y), RgbAt(expected, x, y)),
                              nTolerance)
                        << x << "," << y;
        }
    }
}

// The suite's 32-bit files with an alpha mask read as one picture with one alpha plane, whatever
// their header, masks and channel widths; the unused byte of the others gives no plane.
TEST(BmpSuite, AlphaFilesReadAsOnePictureAndOnePlane)
{
    if (BmpSuite().empty())
        GTEST_SKIP() << "the BMP corpus (../shared/bmpsuite) is not present";
    LUMOIOOPTIONS keep = {};
    keep.fFlags = LUMOIO_KEEP_ALPHA;
    auto Read = [&](const std::string &sName, DECODEDDIB *pOut)
    {
        Bytes file = ReadFile(BmpSuite() + "/" + sName);
        return DecodeWith(ReadBmp, file.data(), file.size(), keep, pOut);
    };
    DECODEDDIB reference;
    ASSERT_TRUE(Read("q/rgba32-1.bmp", &reference)) << reference.sError;
    ASSERT_FALSE(reference.alpha.empty());
    // Some pixels transparent, some opaque, some between.
    std::set<uint32_t> levels;
    for (int32_t y = 0; y < 64; y++)
        for (int32_t x = 0; x < 127; x++)
            levels.insert(IndexAt(reference.alpha, x, y));
    EXPECT_TRUE(levels.count(0) && levels.count(255) && levels.size() > 2);

    struct CASE
    {
        const char *pszName;
        int nColourTolerance, nAlphaTolerance; // narrower channels scale to near the 8-bit values
    };
    const CASE aCases[] = {{"q/rgba32-2.bmp", 0, 0},     {"q/rgba32abf.bmp", 0, 0},
                           {"q/rgba32h56.bmp", 0, 0},    {"q/rgba32-61754.bmp", 4, 8},
                           {"q/rgba32-81284.bmp", 0, 8}, {"q/rgba32-1010102.bmp", 0, 85}};
    for (const CASE &c : aCases)
    {
        SCOPED_TRACE(c.pszName);
        DECODEDDIB decoded;
        ASSERT_TRUE(Read(c.pszName, &decoded)) << decoded.sError;
        ASSERT_FALSE(decoded.alpha.empty());
        for (int32_t y = 0; y < 64; y++)
            for (int32_t x = 0; x < 127; x++)
            {
                ASSERT_LE(ChannelDistance(RgbAt(decoded.dib, x, y), RgbAt(reference.dib, x, y)),
                          c.nColourTolerance)
                    << x << "," << y;
                ASSERT_LE(std::abs((int)IndexAt(decoded.alpha, x, y) -
                                   (int)IndexAt(reference.alpha, x, y)),
                          c.nAlphaTolerance)
                    << x << "," << y;
            }
    }
    for (const char *pszName : {"g/rgb32.bmp", "g/rgb32bf.bmp", "q/rgb32fakealpha.bmp",
                                "q/rgb32h52.bmp", "q/rgb32-xbgr.bmp"})
    {
        DECODEDDIB decoded;
        ASSERT_TRUE(Read(pszName, &decoded)) << decoded.sError;
        EXPECT_TRUE(decoded.alpha.empty()) << pszName;
        EXPECT_EQ(GeometryOf(decoded.dib).bits, 24) << pszName;
    }
}

// Bad files never crash the reader and never make it read outside the file: each is refused
// with a reason, or read with a notice that says what was wrong.
TEST(BmpSuite, BadFilesAreRefusedOrReadWithANotice)
{
    if (BmpSuite().empty())
        GTEST_SKIP() << "the BMP corpus (../shared/bmpsuite) is not present";
    for (const std::string &sPath : SuiteFiles("b"))
    {
        SCOPED_TRACE(sPath);
        DECODEDDIB decoded;
        bool bRead = DecodeSuite(sPath, &decoded);
        EXPECT_TRUE(bRead ? !decoded.notices.empty() : !decoded.sError.empty());
        // Cut short at several points, none reads outside what is left.
        Bytes file = ReadFile(sPath);
        for (size_t n = 0; n < file.size(); n += 1 + file.size() / 37)
        {
            DECODEDDIB cut;
            bool bCut = Decode(Bytes(file.begin(), file.begin() + (long)n), &cut);
            EXPECT_TRUE(bCut || !cut.sError.empty());
        }
    }
}
